// Shared pieces of the tav command: global options, exit codes, output, secrets and the
// connection made on the caller's behalf.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <picojson.h>

#include "tav.h"

namespace tav_cli {

// The exit status tells a script the class of a failure, as curl's does; kExitClasses
// (exit_status.cpp) words them for --help, as tav(1) does.
enum Exit : int {
  kExitOk = 0,
  kExitError = 1,  // the rest: a failed check or verification, an error record of no class below
  kExitUsage = 2,
  kExitKeyNotFound = 3,  // config: the key names no value
  kExitFile = 4,         // a file that cannot be read or written, a configuration file that does not parse
  kExitConnection = 6,   // the service or server was not reached
  kExitTimeout = 7,      // an attempt ran out of its time-out
  kExitRefused = 8,      // authentication or credentials refused
  kExitServer = 9,       // the server answered with an error, or with a reply that cannot be used
  kExitHttpFail = 22,    // request --fail: status of 400 or more
};

struct ExitClass {
  int status;
  const char* meaning;
};
extern const ExitClass kExitClasses[];
extern const size_t kExitClassCount;
// "Exit status: 0 success; 1 ...": the table as one paragraph.
std::string ExitStatusText();

// The exit status of a failed library call, by the class of its record.
int ExitStatusOf(const tav_error_t* error);
// Whether the record reports a file the library could not read, write or lock, or a
// configuration file that does not parse.
bool IsFileFailure(const tav_error_t* error);

// Thrown by commands for a usage error found after parsing (exit 2).
struct UsageError {
  std::string message;
};
// Thrown to end a command with a message on stderr and an exit status.
struct CommandExit {
  CommandExit(int exit_status, std::string text, picojson::value record = picojson::value())
      : status(exit_status), message(std::move(text)), error(std::move(record)) {}
  int status;
  std::string message;    // printed as "tav: <message>" unless empty
  picojson::value error;  // with --json: the {"error": ...} record, when it is a library error
};

// Where a secret comes from; never argv.
struct SecretSource {
  explicit SecretSource(std::string what) : name(std::move(what)) {}
  std::string name;  // "password", "token", ...: for messages only
  bool from_stdin = false;
  std::string file;
  std::string env;
  bool given() const { return from_stdin || !file.empty() || !env.empty(); }
};

struct Globals {
  std::string home;
  std::string socket;
  std::string unit;
  bool serverless = false;
  int verbosity = 0;
  int log_level = -1;
  unsigned timeout_ms = 0;  // 0: the documented default, kDefaultTimeoutMs
  bool json = false;
  bool quiet = false;   // -q, and -s
  bool silent = false;  // -s: no error messages either, unless -S
  bool show_error = false;

  // Connect method: SSO unless one of these is given.
  std::string user;
  SecretSource password{"password"};
  SecretSource token{"token"};
  std::string client_id;
  SecretSource client_secret{"client secret"};
  std::string keypair;
};

// The time-out of each request and the budget of reaching the service without --timeout.
constexpr unsigned kDefaultTimeoutMs = 5000;

Globals& Options();
// --timeout, else the default.
unsigned TimeoutMs();

// Applies the global options to the library (home, socket, unit, mode, log sink and level,
// time-outs). Called once after parsing.
void ApplyGlobals();

// The socket path the library will use: --socket, else the home's default.
std::string SocketPath();
std::string HomePath();
// The configuration files by name ("velnor", ...), relative to the home directory.
constexpr size_t kConfigFileCount = 5;
extern const std::pair<const char*, const char*> kConfigFiles[kConfigFileCount];
// HOME/@p relative.
std::string HomeFile(const std::string& relative);
// The path of the configuration file @p name ("http-proxy": HOME/var/velnor/http-proxy.yaml).
std::string ConfigFilePath(const std::string& name);
bool ServerlessMode();
// "tav" with the --home, --socket and --serverless in use, then @p command: a line to
// paste that reaches the same service or files.
std::string Rerun(const std::string& command);

// Reads a secret from its source. Each secret taken from stdin is one line, read in the
// order the command asks for them. Throws UsageError when the source is unusable.
std::string ReadSecret(const SecretSource& source);
// The first line of stdin, or everything when @p whole (for request bodies).
std::string ReadStdin(bool whole);
// Prompts "What: " on stderr and reads one line from the terminal on stdin, not echoed.
std::string PromptWithoutEcho(const std::string& what);

// Owns a client handle.
struct ClientDeleter {
  void operator()(tav_client_t* client) const { tav_error_free(tav_client_destroy(client)); }
};
using ClientPtr = std::unique_ptr<tav_client_t, ClientDeleter>;

// Owns an error record.
struct ErrorDeleter {
  void operator()(tav_error_t* error) const { tav_error_free(error); }
};
using ErrorPtr = std::unique_ptr<tav_error_t, ErrorDeleter>;

// Connects with the method the global options choose. Returns the error record on failure.
ErrorPtr Connect(ClientPtr* out);
// The name of the chosen connect method, e.g. "single sign-on".
std::string ConnectMethodName();
// Connects or ends the command with the error (the exit status of its class), adding a
// hint about the socket. A socket this user may not connect to ends it at once.
ClientPtr ConnectOrExit();

// One line describing an error record: "<code name> (<code>): <message>", plus the
// server's domain and code when present. Newlines of the library's text are folded.
std::string DescribeError(const tav_error_t* error);
// Whether the record reports a certificate or host-name check that failed, and what to do.
bool IsCertificateFailure(const tav_error_t* error);
std::string CertificateFix();
// Ends the command with the error record (the exit status of its class) unless it is NULL.
void Check(tav_error_t* error);
// As Check, for a call that reads or writes @p file: a failure of the file names it, where
// the library's text names another (a lock beside it) or none.
void CheckFile(tav_error_t* error, const std::string& file);
[[noreturn]] void FailWithFile(tav_error_t* error, const std::string& file);
// The error as JSON, for --json output.
picojson::value ErrorJson(const tav_error_t* error);

// Calls a string-out export, with a first buffer large enough for every value the
// command reads (a probe that fails would be logged as an error), and once more with the
// size asked for when it was not. Hands a failure back.
template <typename Call>
ErrorPtr TryGetString(Call call, std::string* value) {
  std::vector<char> buffer(65536);
  unsigned required = 0;
  ErrorPtr error(call(buffer.data(), static_cast<unsigned>(buffer.size()), &required));
  if (error && error->code == TAV_ERROR_BUFFER_TOO_SMALL && required > buffer.size()) {
    buffer.resize(required);
    error.reset(call(buffer.data(), required, &required));
  }
  if (error) return error;
  value->assign(buffer.data());
  return nullptr;
}
// As TryGetString, but ends the command on an error.
template <typename Call>
std::string GetString(Call call) {
  std::string value;
  ErrorPtr error = TryGetString(call, &value);
  if (error) Check(error.release());
  return value;
}

// Prints one JSON document on stdout.
void PrintJson(const picojson::value& value);
// Whether a JSON document was printed: a failure after it prints no second one.
bool JsonPrinted();
// A JSON string of @p text; bytes that are not UTF-8 become U+FFFD, so that the document
// stays valid.
picojson::value Str(const std::string& text);

// The decoded header and payload of a compact JWT, by the library's rules (three parts,
// strict base64url); false when it is not one.
bool DecodeJwt(const std::string& token, picojson::value* header, picojson::value* payload);

// Describes errno as "ENOENT: No such file or directory".
std::string ErrnoText(int error);
// The name of a user, or the number where it has none.
std::string UserName(uid_t uid);

}  // namespace tav_cli

namespace tav_cli {
// Why the UNIX socket at @p path does not accept a connection (the path, the errno and, for
// a permission, the owner, group and mode that deny it) and what to do; empty when it does.
struct SocketDiagnosis {
  std::string problem;
  std::string fix;
  bool ok() const { return problem.empty(); }
};
SocketDiagnosis DiagnoseSocket(const std::string& path);
// Whether the socket at @p path, or a directory on its way, keeps this user out: a fault that
// lasts until someone changes a mode, so not one to wait out.
bool SocketDeniesThisUser(const std::string& path);
}  // namespace tav_cli

namespace CLI {
class App;
class ParseError;
}  // namespace CLI

namespace tav_cli {
// The action of the subcommand chosen on the command line; set by its parse callback.
using Action = int (*)();
void Choose(Action action);

// Adds the options of one secret: --NAME-stdin, --NAME-file FILE, --NAME-env VAR.
void AddSecretOptions(CLI::App& app, const std::string& name, SecretSource* source);

// The message, usage line and help pointer of a command line that does not parse.
std::string DescribeUsageError(const CLI::App& root, const CLI::ParseError& error);

// Sets the examples and exit codes at the end of every command's --help; called once the
// commands are added.
void AddHelpFooters(CLI::App& root);

// tav token --watch (token_watch.cpp): the options it adds to the token command, whether
// --watch was given, and the watch itself, which runs until SIGTERM or SIGINT.
void AddTokenWatchOptions(CLI::App& token);
bool TokenWatchRequested();
int RunTokenWatch(const std::string& scope, bool global);

void AddCheckCommand(CLI::App& app);
void AddClientCommands(CLI::App& app);
void AddRequestCommand(CLI::App& app);
void AddRegistrationCommands(CLI::App& app);
void AddConfigCommands(CLI::App& app);
// Added last: the scripts name the commands added before it.
void AddCompletionCommand(CLI::App& app);
}  // namespace tav_cli
