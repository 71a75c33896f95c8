// tav: the operator's command for units beside the velnor service, built on libtav's C
// interface. See man/tav.1.scd.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>

#include "tav_cli.h"

namespace tav_cli {

namespace {
// Parses the command line, runs one action and turns its outcome into the exit code. The Add
// functions register subcommands whose callbacks run inside parse and leave their action in chosen
// through Choose. main calls it after the check of refused_secret and after ApplyGlobals, so an
// action starts with the options complete. Actions report failure by throwing UsageError or
// CommandExit, which main prints to stderr and maps to a status.
Action chosen = nullptr;
std::string refused_secret;
}  // namespace

void Choose(Action action) { chosen = action; }

namespace {

// Says why the run ends, on stderr and, with --json, as the one document on stdout unless
// the command printed its own before failing.
int Finish(int status, const std::string& message, const picojson::value& record) {
  const Globals& o = Options();
  if (!message.empty() && (!o.silent || o.show_error)) std::fprintf(stderr, "tav: %s\n", message.c_str());
  if (!o.json || JsonPrinted()) return status;
  const std::string line = message.substr(0, message.find('\n'));
  picojson::object fields;
  if (record.is<picojson::object>() && record.get("error").is<picojson::object>()) {
    fields = record.get("error").get<picojson::object>();
  } else {
    fields["message"] = Str(line);
  }
  // What stderr says, in the words the command chose for it.
  fields["description"] = Str(line);
  fields["exit_status"] = picojson::value(static_cast<double>(status));
  picojson::object document;
  document["error"] = picojson::value(fields);
  PrintJson(picojson::value(document));
  return status;
}

// Defaults of the global options from the environment; options on the command line win.
void ReadEnvironmentDefaults(Globals& o) {
  if (const char* home = std::getenv("TAV_HOME")) o.home = home;
  if (const char* socket = std::getenv("TAV_SOCKET")) o.socket = socket;
  if (const char* serverless = std::getenv("TAV_SERVERLESS")) o.serverless = std::strtol(serverless, nullptr, 10) != 0;
  if (const char* json = std::getenv("TAV_JSON")) o.json = std::strtol(json, nullptr, 10) != 0;
}

// TAV_TIMEOUT, read only when --timeout is not given, so that the option wins over a bad
// value too.
void ReadTimeoutDefault(Globals& o) {
  const char* text = std::getenv("TAV_TIMEOUT");
  if (text == nullptr) return;
  const std::string value = text;
  errno = 0;
  const unsigned long long ms = std::strtoull(value.c_str(), nullptr, 10);
  if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos || errno != 0 || ms > UINT_MAX)
    throw UsageError{"TAV_TIMEOUT='" + value + "' is no time-out: give it in milliseconds, as --timeout MS"};
  o.timeout_ms = static_cast<unsigned>(ms);
}

// --json, --no-json, -s and -S, alone or among other short flags of tav ("-sS", "-qs").
void ReadReportOption(const std::string& word, Globals& o) {
  if (word == "--json") o.json = true;
  if (word == "--no-json") o.json = false;
  if (word == "--silent") o.silent = true;
  if (word == "--show-error") o.show_error = true;
  if (word.size() < 2 || word[0] != '-' || word.find_first_not_of("vqsS", 1) != std::string::npos) return;
  o.silent = o.silent || word.find('s') != std::string::npos;
  o.show_error = o.show_error || word.find('S') != std::string::npos;
}

}  // namespace

// Parsing writes into *source, so it must outlive the parse. name forms the option names, while
// source->name is the wording in the help, as with "oauth-client-secret" and "OAuth2 client
// secret".
void AddSecretOptions(CLI::App& app, const std::string& name, SecretSource* source) {
  app.add_flag("--" + name + "-stdin", source->from_stdin, "read the " + source->name + " from one line of stdin");
  app.add_option("--" + name + "-file", source->file, "read the " + source->name + " from FILE")->type_name("FILE");
  app.add_option("--" + name + "-env", source->env, "read the " + source->name + " from the variable VAR")
      ->type_name("VAR");
  // A secret on the command line shows in ps and in /proc: refuse it with a pointer to the
  // safe forms rather than as an unknown option.
  app.add_option_function<std::string>(
         "--" + name, [name](const std::string&) { refused_secret = name; }, "")
      ->group("");
}

}  // namespace tav_cli

int main(int argc, char** argv) {
  using namespace tav_cli;
  CLI::App app{"tav: check, inspect and use the velnor service and the management server through libtav"};
  app.name("tav");
  app.set_version_flag("--version", std::string("tav ") + tav_version());
  app.require_subcommand(1);
  app.fallthrough();
  Globals& o = Options();
  ReadEnvironmentDefaults(o);
  app.add_option("--home", o.home, "home directory of the service (default $TAV_HOME, $VELNOR_HOME or /opt/pellmar)")
      ->type_name("DIR");
  app.add_option("--socket", o.socket,
                 "the service's UNIX socket (default $TAV_SOCKET or HOME/var/run/velnor/velnor.sock)")
      ->type_name("PATH");
  app.add_option("--unit", o.unit, "unit name for unit operations")->type_name("NAME");
  app.add_flag("--serverless,!--no-serverless", o.serverless,
               "talk to the management server directly (sets VEL_SERVERLESS=1; default $TAV_SERVERLESS)");
  app.add_flag("-v", o.verbosity, "library log lines on stderr; repeat for more (-v warnings, -vvv debug)");
  app.add_option("--log-level", o.log_level, "library log level: 0 errors, 1 warnings, 2 information, 3 debug")
      ->check(CLI::Range(0, 3))
      ->type_name("N");
  CLI::Option* timeout =
      app.add_option("--timeout", o.timeout_ms,
                     "time-out of each request and budget of reconnecting, in ms (default $TAV_TIMEOUT, else 5000)")
          ->type_name("MS");
  app.add_flag("--json,!--no-json", o.json,
               "machine-readable output on stdout, one JSON document, failures included (default $TAV_JSON)");
  app.add_flag("-q,--quiet", o.quiet,
               "no progress, no confirmations (registered, wrote, reported ready) and no steps of check; errors are "
               "still reported");
  app.add_flag("-s,--silent", o.silent, "as -q, and no error messages either: the exit status tells");
  app.add_flag("-S,--show-error", o.show_error, "with -s, still report errors");
  app.add_option("--user", o.user, "connect with this user name and a password")->type_name("NAME");
  AddSecretOptions(app, "password", &o.password);
  AddSecretOptions(app, "token", &o.token);
  app.add_option("--client-id", o.client_id, "connect with OAuth2 client credentials")->type_name("ID");
  AddSecretOptions(app, "client-secret", &o.client_secret);
  app.add_option("--keypair", o.keypair, "connect with the RSA key pair PREFIX.key and PREFIX.pub")
      ->type_name("PREFIX");

  AddCheckCommand(app);
  AddClientCommands(app);
  AddRequestCommand(app);
  AddRegistrationCommands(app);
  AddConfigCommands(app);
  AddCompletionCommand(app);
  AddHelpFooters(app);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // The parse may have stopped before the options that shape the failure's report: look
    // for them among the words.
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) ReadReportOption(argv[i], o);
    bool help =
        dynamic_cast<const CLI::CallForHelp*>(&e) != nullptr || dynamic_cast<const CLI::CallForAllHelp*>(&e) != nullptr;
    bool version = dynamic_cast<const CLI::CallForVersion*>(&e) != nullptr;
    if (!help && !version) return Finish(kExitUsage, DescribeUsageError(app, e), picojson::value());
    if (!o.json) return app.exit(e, std::cout, std::cerr);
    // Even the help is one JSON document then.
    std::ostringstream text, unused;
    app.exit(e, text, unused);
    picojson::object document;
    document[help ? "help" : "version"] = Str(help ? text.str() : std::string(tav_version()));
    PrintJson(picojson::value(document));
    return kExitOk;
  }
  if (!refused_secret.empty()) {
    const std::string& name = refused_secret;
    return Finish(kExitUsage,
                  "--" + name +
                      " VALUE is refused: a secret on the command line is visible to every user in ps; use --" + name +
                      "-stdin, --" + name + "-file FILE or --" + name + "-env VAR",
                  picojson::value());
  }
  o.quiet = o.quiet || o.silent;
  try {
    if (timeout->count() == 0) ReadTimeoutDefault(o);
    ApplyGlobals();
    return chosen != nullptr ? chosen() : kExitUsage;
  } catch (const UsageError& e) {
    return Finish(kExitUsage, e.message, picojson::value());
  } catch (const CommandExit& e) {
    return Finish(e.status, e.message, e.error);
  }
}
