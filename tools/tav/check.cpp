// tav check: walks the prerequisites of a working unit in order and says which one fails
// and what to do about it.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

#include "tav_cli.h"

namespace tav_cli {

namespace {

// Finish uses these values as indexes into an array of four counts, so a new result needs a larger
// array and a place in its summary.
enum class Result { kOk, kWarn, kFail, kSkip };

const char* ResultWord(Result result) {
  switch (result) {
    case Result::kOk:
      return "ok";
    case Result::kWarn:
      return "warn";
    case Result::kFail:
      return "fail";
    case Result::kSkip:
      return "skip";
  }
  return "";
}

// The name doubles as the key by which Needs finds a step, so it must match the strings given
// there exactly.
struct Step {
  std::string name;
  Result result;
  std::string reason;
  std::string fix;  // what to do; empty for "ok"
};

// Every step runs unless one it depends on failed; such a step is shown as skipped with
// the reason, and the walk ends with the count of each result.
class Walk {
 public:
  // Records and prints one step; false when it failed.
  bool Add(const std::string& name, Result result, const std::string& reason, const std::string& fix = "") {
    // The step is recorded before the check for printing, because Needs and Finish read the list
    // under --json and -q too.
    steps_.push_back({name, result, reason, fix});
    if (Printed()) {
      // The name column is 12 wide, just enough for "registration"; a longer name would push its
      // reason out of line.
      std::printf("%-4s  %-12s %s%s%s\n", ResultWord(result), name.c_str(), reason.c_str(), fix.empty() ? "" : "; ",
                  fix.c_str());
      // The next step may wait seconds on the network, and output to a pipe would otherwise sit in
      // the buffer until then.
      std::fflush(stdout);
    }
    return result != Result::kFail;
  }
  bool Ok(const std::string& name, const std::string& reason) { return Add(name, Result::kOk, reason); }
  bool Fail(const std::string& name, const std::string& reason, const std::string& fix) {
    return Add(name, Result::kFail, reason, fix);
  }

  // True when each step @p name depends on passed (a warning passes); otherwise records it
  // as skipped, naming the first that did not.
  bool Needs(const std::string& name, std::initializer_list<const char*> needed) {
    // A name with no recorded step counts as passed, so a step must be added before anything that
    // depends on it is asked about. Skips pass down the chain: when "home" fails, "socket" is
    // skipped with "home failed", and "status" then with "socket was not tried".
    for (const char* other : needed) {
      for (const Step& step : steps_) {
        if (step.name != other || step.result == Result::kOk || step.result == Result::kWarn) continue;
        Add(name, Result::kSkip,
            std::string("not tried: ") + other + (step.result == Result::kFail ? " failed" : " was not tried"));
        return false;
      }
    }
    return true;
  }

  // Only a failure changes the exit status; warnings and skips leave it alone. The JSON branch is
  // tested first, so --json gives its document even together with -q.
  int Finish() const {
    size_t counts[4] = {0, 0, 0, 0};
    for (const Step& step : steps_) ++counts[static_cast<int>(step.result)];
    if (Options().json) {
      picojson::array steps;
      for (const Step& step : steps_) {
        picojson::object item;
        item["step"] = Str(step.name);
        item["result"] = Str(ResultWord(step.result));
        item["reason"] = Str(step.reason);
        item["fix"] = Str(step.fix);
        steps.push_back(picojson::value(item));
      }
      PrintJson(picojson::value(steps));
    } else if (Printed()) {
      std::printf("%zu ok, %zu warn, %zu fail", counts[0], counts[1], counts[2]);
      if (counts[3] != 0) std::printf(", %zu skipped", counts[3]);
      std::printf("\n");
    }
    return counts[static_cast<int>(Result::kFail)] != 0 ? kExitError : kExitOk;
  }

 private:
  // Lines as they come, unless --json gives them in one document or -q asks for the exit
  // status alone.
  static bool Printed() { return !Options().json && !Options().quiet; }

  std::vector<Step> steps_;
};

// Zero stands for no timeout given and becomes 5000 ms. The limit holds for each wait rather than
// for the whole command: a reply that comes in three pieces may wait that long before each.
int WaitMs() { return Options().timeout_ms != 0 ? static_cast<int>(Options().timeout_ms) : 5000; }

// stat follows links, so a link to a directory passes as one.
bool IsDirectory(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}
bool Exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

// One trailing slash goes, so that appending "/" and a relative path gives no double slash; the
// size test keeps a home of "/" from becoming empty.
std::string Home() {
  std::string home = HomePath();
  if (home.size() > 1 && home.back() == '/') home.pop_back();
  return home;
}

// A string value of the configuration, "" when it is missing.
std::string ConfigValue(const std::string& key) {
  // A failed lookup and an empty value look the same to the caller. Both users, the records and
  // tls steps, run only after the files step passed, so a file that does not parse has been
  // reported by then.
  std::string value;
  ErrorPtr error = TryGetString(
      [&](char* b, unsigned s, unsigned* r) { return tav_config_get_value(key.c_str(), b, s, r); }, &value);
  return error ? "" : value;
}

// The text is compared in lower case, so "Yes" and "TRUE" count, while "1" does not. The cast to
// unsigned char is needed because tolower is undefined for negative values.
bool YamlTrue(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text == "y" || text == "yes" || text == "true" || text == "on";
}

// Without need of the home a missing one is only a warning, which Needs lets pass: the files step
// still runs, finds nothing there and says that none is needed.
bool CheckHome(Walk& walk, bool needed) {
  std::string home = Home();
  if (IsDirectory(home)) return walk.Ok("home", home + " is a directory");
  std::string why = Exists(home) ? home + " is not a directory" : home + " does not exist";
  if (!needed) return walk.Add("home", Result::kWarn, why, "only --socket is used; pass --home DIR for the files");
  return walk.Fail("home", why, "pass --home DIR or set VELNOR_HOME to the service's home directory");
}

bool CheckFiles(Walk& walk) {
  std::string home = Home();
  std::vector<std::string> present;
  // Each entry pairs the name the configuration calls use for a file with its path below the home.
  // Files that are absent are passed over, and the first that does not parse ends the step.
  for (const auto& file : kConfigFiles) {
    std::string path = home + "/" + file.second;
    if (!Exists(path)) continue;
    char probe[1];
    unsigned required = 0;
    // The root of a file is no string: any answer but a parse failure means it parsed.
    ErrorPtr error(tav_config_get_value(file.first, probe, 0, &required));
    // The verdict hangs on the wording of the library's message, as other errors are expected
    // here; if that text changes, this search must change with it.
    std::string message = error && error->message ? error->message : "";
    if (message.find("Failed to parse config") != std::string::npos)
      return walk.Fail("files", path + " does not parse: " + DescribeError(error.get()),
                       "repair the YAML of " + path + " or restore it from a backup");
    present.push_back(file.second);
  }
  std::string list;
  for (const std::string& p : present) list += (list.empty() ? "" : ", ") + p;
  return walk.Ok("files", present.empty() ? "no configuration files under the home (none needed)" : list + " parse");
}

// Reads one HTTP reply from a connected socket; "" on failure with the reason in *why.
bool HttpGet(int fd, const std::string& path, std::string* status_line, std::string* body, std::string* why) {
  // Asking the server to close the connection lets the end of the stream mark the end of the
  // reply, so no length header has to be read.
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  // Without MSG_NOSIGNAL a peer that has already closed would kill the command with SIGPIPE
  // instead of giving an error to report. A short send counts as a failure.
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    *why = "sending the request failed (" + ErrnoText(errno) + ")";
    return false;
  }
  std::string reply;
  char buffer[4096];
  for (;;) {
    // The socket blocks, so each recv is preceded by a poll that bounds the wait for a silent
    // service.
    pollfd p{fd, POLLIN, 0};
    int ready = poll(&p, 1, WaitMs());
    if (ready == 0) {
      *why = "no reply within " + std::to_string(WaitMs()) + " ms";
      return false;
    }
    if (ready < 0 && errno == EINTR) continue;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = "reading the reply failed (" + ErrnoText(errno) + ")";
      return false;
    }
    if (n == 0) break;
    reply.append(buffer, static_cast<size_t>(n));
    // Reading stops once more than 1 MiB (1048576 bytes) has come, so an endless reply cannot fill
    // memory; what was read by then is still examined.
    if (reply.size() > (1u << 20)) break;
  }
  size_t head_end = reply.find("\r\n\r\n");
  // An empty reply lands here too: compare shortens its range to the string's length, so nothing
  // is read past the end.
  if (reply.compare(0, 5, "HTTP/") != 0 || head_end == std::string::npos) {
    *why = "the reply is no HTTP reply";
    return false;
  }
  *status_line = reply.substr(0, reply.find("\r\n"));
  *body = reply.substr(head_end + 4);
  return true;
}

// The location is stored only when the step passes, and the location step, which reads it, runs
// only then.
bool CheckStatus(Walk& walk, const std::string& socket_path, std::string* location) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string status_line, body, why;
  bool got = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
             HttpGet(fd, "/api/agent/v1/status", &status_line, &body, &why);
  if (fd >= 0) close(fd);
  const std::string fix = "the service at " + socket_path + " is not answering as velnor does: restart it";
  if (!got) return walk.Fail("status", "GET /api/agent/v1/status: " + (why.empty() ? ErrnoText(errno) : why), fix);
  // Looking for the code after a blank accepts it behind any protocol version, as in "HTTP/1.1 200
  // OK".
  if (status_line.find(" 200") == std::string::npos)
    return walk.Fail("status", "GET /api/agent/v1/status answered '" + status_line + "'", fix);
  picojson::value reply;
  std::string parse_error = picojson::parse(reply, body);
  if (!parse_error.empty() || !reply.is<picojson::object>())
    return walk.Fail("status", "the status reply is no JSON object", fix);
  // get may be called on an object only, which the test above ensures; for a missing member it
  // returns a null value, which then fails the string test.
  const picojson::value& member = reply.get("location");
  if (!member.is<std::string>() || member.get<std::string>().empty())
    return walk.Fail("status", "the status reply names no location", fix);
  *location = member.get<std::string>();
  return walk.Ok("status", "the service reports its location " + *location);
}

bool CheckLocation(Walk& walk, const std::string& location) {
  size_t scheme_end = location.find("://");
  std::string scheme = scheme_end == std::string::npos ? "" : location.substr(0, scheme_end);
  const std::string fix = "check the service's listener configuration and any firewall between unit and service";
  if (scheme != "http" && scheme != "https")
    return walk.Fail("location", location + " is not an http or https address", fix);
  // A location without "://" has an empty scheme and was refused above, so scheme_end is a real
  // position here.
  std::string rest = location.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find('/'));
  std::string host = rest, port = scheme == "https" ? "443" : "80";
  // An IPv6 address holds colons of its own, so its port is sought only after the bracket:
  // "[::1]:7770" has the bracket at index 4, giving host "::1" and port "7770".
  if (!rest.empty() && rest[0] == '[') {
    size_t close_bracket = rest.find(']');
    host = rest.substr(1, close_bracket - 1);
    if (close_bracket + 1 < rest.size() && rest[close_bracket + 1] == ':') port = rest.substr(close_bracket + 2);
  } else if (rest.find(':') != std::string::npos) {
    host = rest.substr(0, rest.find(':'));
    port = rest.substr(rest.find(':') + 1);
  }
  // The family is left unspecified, so both IPv4 and IPv6 addresses are tried; the socket type
  // keeps each address from being listed once per type.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int resolved = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  // getaddrinfo returns its own error codes, which is why gai_strerror words this failure and not
  // errno.
  if (resolved != 0) return walk.Fail("location", "cannot resolve " + host + ": " + gai_strerror(resolved), fix);
  std::string why;
  bool reached = false;
  // The addresses are tried in order until one accepts; when none does, the reason reported is
  // that of the last one whose connect failed.
  for (addrinfo* a = found; a != nullptr && !reached; a = a->ai_next) {
    // Non-blocking, so that the poll below sets the limit on the connect and not the system's own,
    // much longer timeout.
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int result = connect(fd, a->ai_addr, a->ai_addrlen);
    if (result != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      // A socket turns writable when the connect ends either way, so SO_ERROR must be asked which
      // it was. The outcome goes back into result and errno, where the code below also finds that
      // of an immediate connect.
      if (poll(&p, 1, WaitMs()) == 1) {
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        result = error == 0 ? 0 : -1;
        errno = error;
      } else {
        errno = ETIMEDOUT;
      }
    }
    if (result == 0)
      reached = true;
    else
      why = ErrnoText(errno);
    // Closed only after the reason was taken from errno, which close may overwrite.
    close(fd);
  }
  freeaddrinfo(found);
  if (!reached) return walk.Fail("location", "cannot connect to " + host + ":" + port + " (" + why + ")", fix);
  return walk.Ok("location", host + ":" + port + " accepts connections");
}

// Callers judge by *error and not by the string.
std::string Token(const tav_client_t* client, ErrorPtr* error) {
  std::string token;
  *error = TryGetString(
      [&](char* b, unsigned s, unsigned* r) { return tav_client_get_auth_token(client, nullptr, b, s, r); }, &token);
  return token;
}

// "iat" is the time of issue by the issuer's clock, and the token was granted moments ago, so the
// difference is close to the skew between the hosts. It is positive when this host is ahead: with
// 1120 here and 1000 in the token it is 120 s, a warning.
void CheckClock(Walk& walk, const std::string& token) {
  picojson::value header, payload;
  if (!DecodeJwt(token, &header, &payload) || !payload.get("iat").is<double>()) {
    walk.Add("clock", Result::kWarn, "the token carries no \"iat\" claim to compare the clock with");
    return;
  }
  double skew = static_cast<double>(std::time(nullptr)) - payload.get("iat").get<double>();
  std::string text = "this host's clock and the token's \"iat\" differ by " + std::to_string(std::lround(skew)) + " s";
  // The limit is inclusive and is applied to the unrounded value: 60 s either way passes, 61 s
  // warns.
  if (std::fabs(skew) <= 60) {
    walk.Ok("clock", text);
  } else {
    walk.Add("clock", Result::kWarn, text, "synchronise the clocks (NTP) of this host and the service's");
  }
}

// Only a failed query fails the step. An unregistered agent is a valid state, so it gives a
// warning and leaves the exit status as it was.
void CheckRegistered(Walk& walk, const tav_client_t* client) {
  unsigned char registered = 0;
  ErrorPtr error(tav_client_get_is_registered(client, &registered));
  if (error) {
    walk.Fail("registration", "asking for the registration failed: " + DescribeError(error.get()),
              "see the service's log");
    return;
  }
  if (!registered) {
    walk.Add("registration", Result::kWarn, "the agent is not registered with a management server",
             "run '" + Rerun("register basic --server URL --user NAME --password-stdin") + "'");
    return;
  }
  // The result of this lookup is dropped on purpose of the message alone: a registration whose
  // address cannot be read still passes, as an unnamed server.
  std::string server;
  TryGetString(
      [&](char* b, unsigned s, unsigned* r) { return tav_client_registration_get_server_address(client, b, s, r); },
      &server);
  walk.Ok("registration", "registered with " + (server.empty() ? std::string("an unnamed server") : server));
}

void CheckSocket(Walk& walk, const std::string& socket_path) {
  SocketDiagnosis socket = DiagnoseSocket(socket_path);
  if (socket.ok()) {
    walk.Ok("socket", socket_path + " accepts connections");
  } else {
    walk.Fail("socket", socket.problem, socket.fix);
  }
}

// The client handed back here serves the token, keys and registration steps, each of which hangs
// on this one through Needs, directly or by way of the token.
void CheckConnect(Walk& walk, ClientPtr* client) {
  ErrorPtr error = Connect(client);
  std::string method = ConnectMethodName();
  if (error) {
    // The advice is chosen by comparing the method's display text, so this string must stay equal
    // to what ConnectMethodName returns for that method.
    walk.Fail("connect", method + " failed: " + DescribeError(error.get()),
              method == "single sign-on" ? "the service accepts single sign-on only over its socket; see its log"
                                         : "check the credentials given to tav");
    return;
  }
  std::string id;
  TryGetString(
      [&](char* b, unsigned s, unsigned* r) { return tav_client_get_oauth2_client_id(client->get(), b, s, r); }, &id);
  walk.Ok("connect", method + " registered the client " + id);
}

// The token is the one the service has just granted, so a failure sets its published keys against
// its own signature rather than against anything the user gave.
void CheckKeys(Walk& walk, const tav_client_t* client, const std::string& token) {
  ErrorPtr error(
      tav_client_verify_auth_token(client, token.data(), static_cast<unsigned>(token.size()), nullptr, nullptr));
  if (error) {
    walk.Fail("keys", "the granted token does not verify against the key set: " + DescribeError(error.get()),
              "the service's published keys do not match its signing key: restart the service");
    return;
  }
  walk.Ok("keys", "the key set was fetched and the granted token verifies against it");
}

// Each step names only what it directly depends on, and a failure travels down through the skips.
// Keys and clock need the token, while registration needs just the connection and is still checked
// when no token was granted.
int CheckService() {
  Walk walk;
  bool socket_given = !Options().socket.empty();
  CheckHome(walk, !socket_given);
  if (walk.Needs("files", {"home"})) CheckFiles(walk);
  std::string socket_path = SocketPath();
  // With --socket the home is not consulted at all; otherwise a failed home skips this step and
  // with it all that follow.
  if (socket_given || walk.Needs("socket", {"home"})) CheckSocket(walk, socket_path);
  std::string location;
  if (walk.Needs("status", {"socket"})) CheckStatus(walk, socket_path, &location);
  if (walk.Needs("location", {"status"})) CheckLocation(walk, location);
  ClientPtr client;
  if (walk.Needs("connect", {"location"})) CheckConnect(walk, &client);
  std::string token;
  if (walk.Needs("token", {"connect"})) {
    ErrorPtr error;
    token = Token(client.get(), &error);
    if (error) {
      walk.Fail("token", "no token was granted: " + DescribeError(error.get()),
                "see the service's identity provider log");
    } else {
      // Only the length is shown, because the token itself is a credential and this output may end
      // up in a log.
      walk.Ok("token", "a token was granted (" + std::to_string(token.size()) + " bytes)");
    }
  }
  if (walk.Needs("keys", {"token"})) CheckKeys(walk, client.get(), token);
  if (walk.Needs("clock", {"token"})) CheckClock(walk, token);
  if (walk.Needs("registration", {"connect"})) CheckRegistered(walk, client.get());
  return walk.Finish();
}

// Filled by the records step for later ones: the management step contacts the server, and the
// token step names the identity provider in its failure.
struct Records {
  std::string server, idp;
};

void CheckRecords(Walk& walk, Records* records) {
  std::string home = Home();
  std::string agent_id = ConfigValue("reg/id");
  records->server = ConfigValue("reg/registration/server");
  std::string client_id = ConfigValue("oauth/client/id");
  records->idp = ConfigValue("oauth/idp/addr");
  const std::string fix = "run '" + Rerun("register basic --server URL --user NAME --password-stdin") + "'";
  // Only the first gap is reported, in the order server, client id, identity provider address. A
  // missing agent id alone fails nothing; it is used just in the messages.
  if (records->server.empty()) {
    walk.Fail(
        "records",
        "no registration in " + home + "/var/velnor/reg.yml" + (agent_id.empty() ? "" : " (agent " + agent_id + ")"),
        fix);
  } else if (client_id.empty() || records->idp.empty()) {
    walk.Fail(
        "records",
        home + "/var/velnor/oauth.yml holds no " + (client_id.empty() ? "client id" : "identity provider address"),
        fix);
  } else {
    walk.Ok("records", "agent " + agent_id + " registered with " + records->server + ", client " + client_id);
  }
}

void CheckTlsSwitches(Walk& walk) {
  std::string off;
  // The keys are looked up below "velnor/" but listed without it. Each switch is read on its own,
  // so several can appear in one warning.
  for (const char* key : {"tls/insecure-skip-verify", "tls/insecure-skip-verify-host", "tls/insecure-skip-verify-peer"})
    if (YamlTrue(ConfigValue(std::string("velnor/") + key))) off += (off.empty() ? "" : ", ") + std::string(key);
  if (off.empty()) {
    walk.Ok("tls", "certificate and host name checks are on");
  } else {
    walk.Add("tls", Result::kWarn, "switched off in etc/velnor.yaml: " + off,
             "remove them once the server's certificate is trusted");
  }
}

// Any status below 500 passes, even 404: the step asks whether the server can be reached and
// answers, not whether it knows the path.
void CheckManagement(Walk& walk, const tav_client_t* client, const std::string& server) {
  tav_http_request_t* request = nullptr;
  tav_http_response_t* response = nullptr;
  ErrorPtr error(tav_http_request_alloc("GET", "/.ping", nullptr, 0, &request));
  // The round trip is tried only when the request was made, so error keeps the first failure.
  if (!error) error.reset(tav_client_http_roundtrip(client, request, &response));
  // Freeing returns an error object of its own, which has to be freed as well.
  tav_error_free(tav_http_request_free(request));
  int status = 0;
  if (!error) {
    // The status is copied out before the response is freed; on an error it stays 0 and is not
    // looked at.
    tav_http_response_get_status_code(response, &status);
    tav_error_free(tav_http_response_free(response));
  }
  // Tested before the general failure, because advice about address and proxy would mislead when
  // the server was reached but its certificate was refused.
  if (error && IsCertificateFailure(error.get())) {
    walk.Fail("management", server + ": " + DescribeError(error.get()), CertificateFix());
  } else if (error || status >= 500) {
    walk.Fail("management",
              server + " does not answer: " + (error ? DescribeError(error.get()) : "status " + std::to_string(status)),
              "check the address, the network and any proxy (" + Rerun("proxy --files get") + ")");
  } else {
    walk.Ok("management", server + " answers (status " + std::to_string(status) + ")");
  }
}

// Here the recorded files take the place of the socket and status steps. Records and tls both hang
// on the files alone, and token on the client rather than on management, so an unreachable
// management server does not hide whether the identity provider grants a token.
int CheckServerless() {
  Walk walk;
  // The home is required in this mode, since the steps that follow hang on it by way of the files.
  CheckHome(walk, true);
  if (walk.Needs("files", {"home"})) CheckFiles(walk);
  Records records;
  if (walk.Needs("records", {"files"})) CheckRecords(walk, &records);
  if (walk.Needs("tls", {"files"})) CheckTlsSwitches(walk);
  ClientPtr client;
  if (walk.Needs("client", {"records"})) {
    ErrorPtr error = Connect(&client);
    if (error) {
      walk.Fail("client", "the serverless client cannot be built: " + DescribeError(error.get()),
                "repair the files above");
    } else {
      walk.Ok("client", "the serverless client reads the records");
    }
  }
  if (walk.Needs("management", {"client"})) CheckManagement(walk, client.get(), records.server);
  if (walk.Needs("token", {"client"})) {
    ErrorPtr error;
    std::string token = Token(client.get(), &error);
    if (error) {
      walk.Fail("token", "the identity provider " + records.idp + " grants no token: " + DescribeError(error.get()),
                IsCertificateFailure(error.get()) ? CertificateFix()
                                                  : "register the agent again: its client may have been removed");
    } else {
      walk.Ok("token", "a token was granted (" + std::to_string(token.size()) + " bytes)");
    }
  }
  return walk.Finish();
}

}  // namespace

// The mode is chosen inside the callback, which runs after the command line is parsed; at
// registration the options would not be set yet.
void AddCheckCommand(CLI::App& app) {
  app.add_subcommand("check", "walk every prerequisite in order; exit 1 when one fails")->callback([] {
    Choose([] { return ServerlessMode() ? CheckServerless() : CheckService(); });
  });
}

}  // namespace tav_cli
