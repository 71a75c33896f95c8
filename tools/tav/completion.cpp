// tav completion bash|zsh: shell completion made from the command's own options, so that
// it names every command and option the program has.
#include <CLI/CLI.hpp>

#include "tav_cli.h"

namespace tav_cli {

namespace {

const CLI::App* root_app = nullptr;
std::string completion_shell;

struct Level {
  std::string path;                // " config get": the words below tav, each after a blank
  std::vector<std::string> words;  // subcommands, then options
};

// Options whose value names a file or directory: completed with file names.
bool TakesPath(const CLI::Option* option) {
  std::string type = option->get_type_name();
  return type == "FILE" || type == "DIR" || type == "PATH" || type == "PREFIX" || type == "TEXT|@FILE|-";
}

void Collect(const CLI::App* app, const std::string& path, std::vector<Level>* levels,
             std::vector<std::string>* path_options) {
  Level level{path, {}};
  for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; }))
    level.words.push_back(sub->get_name());
  for (const CLI::Option* option : app->get_options()) {
    if (option->get_group().empty()) continue;  // hidden: the refused secret forms
    for (const std::string& name : option->get_lnames()) {
      level.words.push_back("--" + name);
      if (TakesPath(option)) path_options->push_back("--" + name);
    }
    for (const std::string& name : option->get_snames()) {
      level.words.push_back("-" + name);
      if (TakesPath(option)) path_options->push_back("-" + name);
    }
  }
  levels->push_back(level);
  for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; }))
    Collect(sub, path + " " + sub->get_name(), levels, path_options);
}

std::string Join(const std::vector<std::string>& words, const char* separator) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : separator) + word;
  return text;
}

// The shell code both scripts share the shape of: find the command path among the words
// typed, complete a file after an option that takes one, else the words of that level.
std::string Script(bool zsh) {
  std::vector<Level> levels;
  std::vector<std::string> path_options;
  Collect(root_app, "", &levels, &path_options);
  std::sort(path_options.begin(), path_options.end());
  path_options.erase(std::unique(path_options.begin(), path_options.end()), path_options.end());
  std::vector<std::string> paths;
  for (const Level& level : levels)
    if (!level.path.empty()) paths.push_back("\"" + level.path + "\"");
  const char* open = zsh ? "(" : "";  // zsh takes "(pattern)" in case, bash "pattern)"
  std::string text;
  if (zsh) {
    text += "#compdef tav\n# zsh completion of tav, written by 'tav completion zsh'\n_tav() {\n";
    text += "  local cmdpath=\"\" word i\n  for ((i = 2; i < CURRENT; i++)); do\n    word=${words[i]}\n";
  } else {
    text += "# bash completion of tav, written by 'tav completion bash'\n_tav() {\n";
    text += "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n";
    text += "  local cmdpath=\"\" word i\n  for ((i = 1; i < COMP_CWORD; i++)); do\n    word=${COMP_WORDS[i]}\n";
  }
  text += "    case \"$cmdpath $word\" in\n      " + std::string(open) + Join(paths, "|") +
          ") cmdpath=\"$cmdpath $word\" ;;\n    esac\n  done\n";
  text += std::string("  case \"") + (zsh ? "${words[CURRENT-1]}" : "$prev") + "\" in\n    " + open +
          Join(path_options, "|") + ") " + (zsh ? "_files" : "COMPREPLY=($(compgen -f -- \"$cur\"))") +
          "; return ;;\n  esac\n";
  text += "  local candidates\n  case \"$cmdpath\" in\n";
  for (const Level& level : levels)
    text += "    " + std::string(open) + "\"" + level.path + "\") candidates=\"" + Join(level.words, " ") + "\" ;;\n";
  text += "  esac\n";
  if (zsh) {
    text += "  compadd -- ${=candidates}\n}\n_tav \"$@\"\n";
  } else {
    text += "  COMPREPLY=($(compgen -W \"$candidates\" -- \"$cur\"))\n}\ncomplete -F _tav tav\n";
  }
  return text;
}

int RunCompletion() {
  std::string script = Script(completion_shell == "zsh");
  std::fwrite(script.data(), 1, script.size(), stdout);
  return kExitOk;
}

}  // namespace

void AddCompletionCommand(CLI::App& app) {
  root_app = &app;
  CLI::App* completion = app.add_subcommand("completion", "print the shell completion script for bash or zsh");
  completion->add_option("SHELL", completion_shell, "bash or zsh")->required()->check(CLI::IsMember({"bash", "zsh"}));
  completion->callback([] { Choose(RunCompletion); });
}

}  // namespace tav_cli
