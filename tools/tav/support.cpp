#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "codecs/base64.h"
#include "codecs/jwt_parts.h"
#include "tav_cli.h"

namespace tav_cli {

namespace {

// Library log lines on stderr, one line each: the library's own texts may hold line breaks.
void LogToStderr(const char* line, void* /*user_data*/) {
  std::string text;
  for (const char* p = line; *p != '\0'; ++p) {
    if (*p == '\n' || *p == '\r' || *p == '\t') {
      // A run of breaks and tabs gives one space, so "a\r\n\tb" is logged as "a b"; leading ones
      // vanish.
      if (!text.empty() && text.back() != ' ') text += ' ';
    } else {
      text += *p;
    }
  }
  std::fprintf(stderr, "%s\n", text.c_str());
}
void DropLogLine(const char* /*line*/, void* /*user_data*/) {}

// The level the user asked for (-1: none). When the waits between attempts show, the library
// logs at least at information level, and its other lines are held to this level.
constexpr int kLogInfoLevel = 2;
int shown_level = -1;
constexpr const char* kLevelPrefixes[] = {"level=err; ", "level=warn; ", "level=inf; ", "level=dbg; "};
constexpr const char kRetryLine[] = "level=inf; message=retrying in ";

int LineLevel(const char* line) {
  for (int level = 0; level < 4; ++level) {
    if (std::strncmp(line, kLevelPrefixes[level], std::strlen(kLevelPrefixes[level])) == 0) return level;
  }
  return 3;
}

void LogWithRetries(const char* line, void* user_data) {
  if (LineLevel(line) <= shown_level) {
    LogToStderr(line, user_data);
  } else if (std::strncmp(line, kRetryLine, sizeof kRetryLine - 1) == 0) {
    // Clears a transfer's progress line first, which the retry interrupts.
    std::fprintf(stderr, "\r\033[Ktav: %s\n", line + std::strlen("level=inf; message="));
  }
}

// Makes library text fit on one line for DescribeError and ErrorJson. A break becomes "; ", and no
// second separator follows an existing one: "a\n\tb" and "a;\nb" both give "a; b". Separators left
// at the end are trimmed.
std::string Fold(const char* text) {
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '\n' || *p == '\t' || *p == '\r') {
      if (!out.empty() && out.back() != ' ' && out.back() != ';') out += ';';
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += *p;
    }
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == ';')) out.pop_back();
  return out;
}

// Set once stdin has hit its end, so a later ReadStdin fails with a clear usage error instead of
// returning nothing.
bool stdin_drained = false;

}  // namespace

Globals& Options() {
  static Globals globals;
  return globals;
}

// Reads the environment rather than the option; ApplyGlobals exports the option there, so both
// routes give one answer. The value counts as a number: "1" and "2" turn the mode on, while "0"
// and "true" leave it off.
bool ServerlessMode() {
  const char* value = std::getenv("VEL_SERVERLESS");
  return value != nullptr && std::strtol(value, nullptr, 10) != 0;
}

void ApplyGlobals() {
  Globals& o = Options();
  if (o.serverless) setenv("VEL_SERVERLESS", "1", 1);
  if (!o.home.empty()) Check(tav_set_home(o.home.c_str()));
  if (!o.socket.empty()) Check(tav_set_ipc_path(o.socket.c_str()));
  if (!o.unit.empty()) Check(tav_set_unit_name(o.unit.c_str()));
  int level = o.log_level >= 0 ? o.log_level : (o.verbosity > 0 ? (o.verbosity > 3 ? 3 : o.verbosity) : -1);
  if (level > 3) throw UsageError{"--log-level takes 0 (errors) to 3 (debug)"};
  // The wait between attempts is progress, like that of a transfer: on a terminal only.
  const bool show_retries = !o.quiet && isatty(STDERR_FILENO) == 1 && level < kLogInfoLevel;
  shown_level = level;
  if (show_retries) {
    tav_set_log_function(LogWithRetries, nullptr);
    Check(tav_set_log_level(kLogInfoLevel));
  } else if (level >= 0) {
    tav_set_log_function(LogToStderr, nullptr);
    Check(tav_set_log_level(level));
  } else {
    // The command reports failures itself; without -v the library stays quiet.
    tav_set_log_function(DropLogLine, nullptr);
  }
  // A missing service should not hold a shell for the library's default 15 s, nor a
  // service that never answers for ever: the library's own default is no time-out.
  tav_set_reconnection_policy(TimeoutMs(), nullptr, nullptr);
  tav_set_timeout(TimeoutMs());
}

unsigned TimeoutMs() { return Options().timeout_ms != 0 ? Options().timeout_ms : kDefaultTimeoutMs; }

std::string HomePath() {
  return GetString([](char* b, unsigned s, unsigned* r) { return tav_get_home_path(b, s, r); });
}

std::string SocketPath() {
  if (!Options().socket.empty()) return Options().socket;
  std::string home = HomePath();
  // Avoids a double slash: home "/srv/" gives "/srv/var/run/velnor/velnor.sock".
  if (!home.empty() && home.back() == '/') home.pop_back();
  return home + "/var/run/velnor/velnor.sock";
}

namespace {

// Restores the terminal's modes however the read ends.
class EchoOff {
 public:
  EchoOff() {
    if (tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

}  // namespace

std::string PromptWithoutEcho(const std::string& what) {
  std::string prompt = what;
  prompt[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(prompt[0])));
  // Echo goes off before the prompt shows: the flush of the switch drops only what was
  // typed before it, never the answer to it.
  EchoOff echo_off;
  std::fprintf(stderr, "%s: ", prompt.c_str());
  std::fflush(stderr);
  return ReadStdin(false);
}

// Line mode consumes a single line, leaving the rest for the next secret or a body. Whole mode
// takes what remains, so it must come last. A blank line is returned as an empty string, not an
// error.
std::string ReadStdin(bool whole) {
  if (stdin_drained) throw UsageError{"standard input was already read to its end"};
  std::string text;
  if (whole) {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    stdin_drained = true;
    return text;
  }
  if (!std::getline(std::cin, text)) {
    stdin_drained = true;
    if (text.empty()) throw UsageError{"standard input ended before the expected line"};
  }
  // Input with CRLF line ends would otherwise leave a carriage return inside the secret.
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

namespace {

std::string ReadSecretFrom(const SecretSource& source) {
  if (source.from_stdin) return isatty(STDIN_FILENO) ? PromptWithoutEcho(source.name) : ReadStdin(false);
  if (!source.env.empty()) {
    const char* value = std::getenv(source.env.c_str());
    if (value == nullptr)
      throw UsageError{"the variable " + source.env + " holding the " + source.name + " is not set"};
    return value;
  }
  std::ifstream in(source.file, std::ios::binary);
  if (!in) throw UsageError{"cannot read the " + source.name + " file " + source.file + ": " + ErrnoText(errno)};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file written with echo ends in a newline that is no part of the secret.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

std::string ReadSecret(const SecretSource& source) {
  int given = (source.from_stdin ? 1 : 0) + (source.file.empty() ? 0 : 1) + (source.env.empty() ? 0 : 1);
  if (given != 1) throw UsageError{"give the " + source.name + " in exactly one way: from stdin, a file or a variable"};
  std::string secret = ReadSecretFrom(source);
  // An empty secret would only be refused by the server, after a round trip.
  if (secret.empty()) throw UsageError{"the " + source.name + " is empty"};
  return secret;
}

// Tests the options in the same order as Connect, but does not detect conflicts: with both a user
// and a key pair it answers "user and password", where Connect throws.
std::string ConnectMethodName() {
  const Globals& o = Options();
  if (!o.user.empty()) return "user and password";
  if (o.token.given()) return "token";
  if (!o.client_id.empty()) return "client credentials";
  if (!o.keypair.empty()) return "key pair";
  return "single sign-on";
}

namespace {

std::string ReadFileOrExit(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw CommandExit{kExitFile, "cannot read " + path + ": " + ErrnoText(errno)};
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// Library connect failures are returned and leave *out untouched. Bad option combinations,
// unreadable secrets and key pairs that fail to load throw instead, so callers must expect both.
ErrorPtr Connect(ClientPtr* out) {
  const Globals& o = Options();
  int methods = (o.user.empty() ? 0 : 1) + (o.token.given() ? 1 : 0) + (o.client_id.empty() ? 0 : 1) +
                (o.keypair.empty() ? 0 : 1);
  // These checks run before any secret is read, so a usage error consumes no stdin.
  if (methods > 1) throw UsageError{"choose one connect method: --user, --token-*, --client-id or --keypair"};
  if (o.password.given() && o.user.empty()) throw UsageError{"a password needs --user NAME"};
  if (o.client_secret.given() && o.client_id.empty()) throw UsageError{"a client secret needs --client-id ID"};
  tav_client_t* client = nullptr;
  tav_error_t* error = nullptr;
  if (!o.user.empty()) {
    std::string password = ReadSecret(o.password);
    error = tav_connect_basic(o.user.c_str(), password.c_str(), &client);
  } else if (o.token.given()) {
    std::string token = ReadSecret(o.token);
    error = tav_connect_token(token.c_str(), &client);
  } else if (!o.client_id.empty()) {
    std::string secret = ReadSecret(o.client_secret);
    error = tav_connect_oauth2_client_credentials(o.client_id.c_str(), secret.c_str(), &client);
  } else if (!o.keypair.empty()) {
    std::string private_pem = ReadFileOrExit(o.keypair + ".key");
    std::string public_pem = ReadFileOrExit(o.keypair + ".pub");
    tav_keypair_t* keypair = nullptr;
    Check(tav_load_rsa_keypair(private_pem.data(), static_cast<unsigned>(private_pem.size()), public_pem.data(),
                               static_cast<unsigned>(public_pem.size()), &keypair));
    error = tav_connect_keypair(keypair, &client);
    // Freed whether or not the connection succeeded; the error is looked at afterwards.
    tav_keypair_free(keypair);
  } else {
    error = tav_connect_sso(&client);
  }
  if (error != nullptr) return ErrorPtr(error);
  out->reset(client);
  return nullptr;
}

ClientPtr ConnectOrExit() {
  // The library would try again for its whole reconnection budget; a mode does not change
  // by itself.
  if (!ServerlessMode() && SocketDeniesThisUser(SocketPath())) {
    SocketDiagnosis socket = DiagnoseSocket(SocketPath());
    if (!socket.ok()) throw CommandExit{kExitConnection, socket.problem + "; " + socket.fix};
  }
  ClientPtr client;
  ErrorPtr error = Connect(&client);
  if (!error) return client;
  std::string message = DescribeError(error.get());
  if (error->code == TAV_ERROR_CONNECTION && !ServerlessMode()) {
    SocketDiagnosis socket = DiagnoseSocket(SocketPath());
    if (!socket.ok()) message += "\ntav: " + socket.problem + "; " + socket.fix;
    message += "\ntav: run '" + Rerun("check") + "' to see which prerequisite fails";
  }
  throw CommandExit{ExitStatusOf(error.get()), message, ErrorJson(error.get())};
}

std::string Rerun(const std::string& command) {
  const Globals& o = Options();
  std::string line = "tav";
  // Quoted only when it must be, for a line to paste into a shell.
  auto word = [](const std::string& text) {
    if (!text.empty() &&
        text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+:=@,") ==
            std::string::npos)
      return text;
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
  };
  if (!o.home.empty()) line += " --home " + word(o.home);
  if (!o.socket.empty()) line += " --socket " + word(o.socket);
  if (ServerlessMode()) line += " --serverless";
  return line + " " + command;
}

namespace {

// What to say when the library's record carries no text of its own.
std::string DefaultText(int code) {
  switch (code) {
    case TAV_ERROR_NOT_REGISTERED:
      return "the agent is not registered with a management server; register it with '" +
             Rerun("register basic --server URL --user NAME --password-stdin") + "'";
    default:
      return "";
  }
}

}  // namespace

std::string DescribeError(const tav_error_t* error) {
  const char* name = tav_error_code_name(error->code);
  std::string text =
      std::string(name != nullptr ? name : "TAV_ERROR_UNKNOWN") + " (" + std::to_string(error->code) + ")";
  bool domain = error->domain != nullptr && error->domain[0] != '\0';
  bool code = error->server_code != nullptr && error->server_code[0] != '\0';
  std::string message = error->message != nullptr ? Fold(error->message) : "";
  if (domain || code) {
    // The server said what failed: its words, not the body they came in.
    text += ": the server answered";
    if (error->http_status != 0) text += " HTTP " + std::to_string(error->http_status);
    if (domain) text += std::string(", domain ") + error->domain;
    if (code) text += std::string(", code ") + error->server_code;
    std::string detail = error->debug_message != nullptr ? Fold(error->debug_message) : "";
    if (!detail.empty()) text += ": " + detail;
    return text;
  }
  if (message.empty()) message = DefaultText(error->code);
  if (IsCertificateFailure(error)) message = "certificate check failed: " + message;
  if (!message.empty()) text += ": " + message;
  if (error->http_status != 0) text += " [HTTP " + std::to_string(error->http_status) + "]";
  return text;
}

bool IsCertificateFailure(const tav_error_t* error) {
  std::string text = error->message != nullptr ? error->message : "";
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.find("certificate") != std::string::npos || text.find("ssl peer") != std::string::npos ||
         text.find("host name") != std::string::npos;
}

std::string CertificateFix() {
  return "the server's certificate or host name did not verify: add the CA that signed it to this host's trust "
         "store (update-ca-certificates), or use the host name the certificate names";
}

void Check(tav_error_t* error) {
  if (error == nullptr) return;
  ErrorPtr owned(error);
  std::string message = DescribeError(error);
  if (IsCertificateFailure(error)) message += "\ntav: " + CertificateFix();
  throw CommandExit{ExitStatusOf(error), message, ErrorJson(error)};
}

void CheckFile(tav_error_t* error, const std::string& file) {
  if (error != nullptr) FailWithFile(error, file);
}

void FailWithFile(tav_error_t* error, const std::string& file) {
  ErrorPtr owned(error);
  std::string message = DescribeError(error);
  const std::string text = error->message != nullptr ? error->message : "";
  if (IsFileFailure(error) && text.find("'" + file + "'") == std::string::npos) message += " (file " + file + ")";
  throw CommandExit{ExitStatusOf(error), message, ErrorJson(error)};
}

picojson::value ErrorJson(const tav_error_t* error) {
  picojson::object record;
  const char* name = tav_error_code_name(error->code);
  record["code"] = picojson::value(static_cast<double>(error->code));
  record["name"] = Str(name != nullptr ? name : "");
  record["message"] = Str(error->message != nullptr ? Fold(error->message) : "");
  record["http_status"] = picojson::value(static_cast<double>(error->http_status));
  record["domain"] = Str(error->domain != nullptr ? error->domain : "");
  record["server_code"] = Str(error->server_code != nullptr ? error->server_code : "");
  record["debug_message"] = Str(error->debug_message != nullptr ? Fold(error->debug_message) : "");
  record["description"] = Str(DescribeError(error));
  picojson::object document;
  document["error"] = picojson::value(record);
  return picojson::value(document);
}

namespace {
bool json_printed = false;
}  // namespace

bool JsonPrinted() { return json_printed; }

void PrintJson(const picojson::value& value) {
  json_printed = true;
  std::string text = value.serialize(true);
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (text.empty() || text.back() != '\n') std::fputc('\n', stdout);
}

bool DecodeJwt(const std::string& token, picojson::value* header, picojson::value* payload) {
  tav::JwtParts parts;
  if (!tav::SplitJwt(token, &parts)) return false;
  std::string header_text, payload_text;
  try {
    header_text = tav::Base64UrlDecode(parts.header);
    payload_text = tav::Base64UrlDecode(parts.payload);
  } catch (const std::runtime_error&) {
    return false;
  }
  if (!picojson::parse(*header, header_text).empty() || !picojson::parse(*payload, payload_text).empty()) return false;
  return header->is<picojson::object>() && payload->is<picojson::object>();
}

std::string ErrnoText(int error) {
  // A GNU extension that returns null for numbers it does not know, hence the numeric fallback.
  const char* name = strerrorname_np(error);
  return std::string(name != nullptr ? name : "errno " + std::to_string(error)) + ": " + std::strerror(error);
}

}  // namespace tav_cli
