// Usage errors of the command line, worded as the command's own: what is wrong, the
// nearest valid word when one is close, and the usage line of the command concerned.
#include <CLI/CLI.hpp>
#include <algorithm>

#include "tav_cli.h"

namespace tav_cli {

namespace {

size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// "; did you mean 'X'?" for the closest candidate within a third of the word's length.
std::string Suggestion(const std::string& word, const std::vector<std::string>& candidates) {
  std::string best;
  size_t best_distance = std::max<size_t>(2, word.size() / 3) + 1;
  for (const std::string& candidate : candidates) {
    size_t distance = EditDistance(word, candidate);
    if (distance < best_distance) {
      best = candidate;
      best_distance = distance;
    }
  }
  return best.empty() ? "" : "; did you mean '" + best + "'?";
}

// The subcommand the parse had reached.
const CLI::App* Deepest(const CLI::App* app) {
  std::vector<const CLI::App*> chosen = app->get_subcommands([](const CLI::App* sub) { return sub->parsed(); });
  return chosen.empty() ? app : Deepest(chosen.back());
}

std::string CommandName(const CLI::App* app) {
  std::string name = app->get_name();
  for (const CLI::App* up = app->get_parent(); up != nullptr; up = up->get_parent()) name = up->get_name() + " " + name;
  return name;
}

std::vector<std::string> SubcommandNames(const CLI::App* app) {
  std::vector<std::string> names;
  for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; }))
    names.push_back(sub->get_name());
  return names;
}

// The long and short names of the options of @p app and of the commands above it, whose
// options may follow (the command line falls through to them).
std::vector<std::string> OptionNames(const CLI::App* app) {
  std::vector<std::string> names;
  for (; app != nullptr; app = app->get_parent()) {
    for (const CLI::Option* option : app->get_options()) {
      if (option->get_group().empty()) continue;  // hidden: the refused secret forms
      for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
      for (const std::string& name : option->get_snames()) names.push_back("-" + name);
    }
  }
  return names;
}

std::string Join(const std::vector<std::string>& words, const std::string& separator) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : separator) + word;
  return text;
}

std::string UsageLine(const CLI::App* app) {
  std::string line = "usage: " + CommandName(app);
  if (app->get_parent() == nullptr) line += " [global options]";
  std::vector<std::string> subcommands = SubcommandNames(app);
  if (!subcommands.empty()) return line + " {" + Join(subcommands, "|") + "} ...";
  std::string positionals;
  for (const CLI::Option* option : app->get_options()) {
    if (option->get_group().empty()) continue;
    if (option->get_positional()) {
      positionals += " " + (option->get_required() ? option->get_name() : "[" + option->get_name() + "]");
    } else if (option->get_required()) {
      std::string type = option->get_type_name();  // "PORT:INT in [1 - 65535]": the name only
      line += " " + option->get_name() + " " + type.substr(0, type.find(':'));
    }
  }
  return line + " [options]" + positionals;
}

std::string Explain(const CLI::App* app, const CLI::ParseError& error, const std::vector<std::string>& extras) {
  std::string what = error.what();
  if (!extras.empty()) {
    const std::string& first = extras.front();
    if (first.size() > 1 && first[0] == '-') {
      std::string name = first.substr(0, first.find('='));
      return "unknown option '" + name + "'" + Suggestion(name, OptionNames(app));
    }
    std::vector<std::string> subcommands = SubcommandNames(app);
    if (!subcommands.empty())
      return std::string(app->get_parent() == nullptr ? "unknown command '" : "unknown subcommand '") + first + "'" +
             Suggestion(first, subcommands);
    return "unexpected argument '" + first + "'";
  }
  if (what == "A subcommand is required")
    return "'" + CommandName(app) + "' needs one of: " + Join(SubcommandNames(app), ", ");
  // "--port: Value abc not in range 1 to 65535", "--scope: 1 required S missing", ...
  size_t colon = what.find(": ");
  if (what.size() > 1 && what[0] == '-' && colon != std::string::npos) {
    std::string option = what.substr(0, colon), reason = what.substr(colon + 2);
    if (reason.find("required") != std::string::npos && reason.find("missing") != std::string::npos)
      return option + " needs a value";
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return "invalid value for " + option + ": " + reason;
  }
  const std::string required = " is required";
  if (what.size() > required.size() && what.compare(what.size() - required.size(), required.size(), required) == 0)
    return "missing " + what.substr(0, what.size() - required.size());
  return what;
}

}  // namespace

std::string DescribeUsageError(const CLI::App& root, const CLI::ParseError& error) {
  const CLI::App* app = Deepest(&root);
  // CLI11 keeps the left-over words in reverse order.
  std::vector<std::string> extras = root.remaining(true);
  std::string message = Explain(app, error, extras);
  return message + "\n" + UsageLine(app) + "\nRun '" + CommandName(app) + " --help' for the options and examples.";
}

}  // namespace tav_cli
