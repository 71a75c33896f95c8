// Subcommands that make one call, or a few, on a connected client.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

#include "tav_cli.h"

namespace tav_cli {

namespace {

// Runs one-shot client subcommands and registers them with the command line parser.
// AddClientCommands binds options to the static option structs here, and each callback hands a Run
// function to Choose, which reads those structs after parsing. A Run function refuses unusable
// options by throwing UsageError or CommandExit, makes its library calls, wraps what it must free
// in an owning pointer, and prints either a JSON document or plain text. The return value is the
// exit status. Proxy calls may work on files without a connection, and key generation needs no
// client at all.
picojson::value Bool(bool value) { return picojson::value(value); }
picojson::value Number(double value) { return picojson::value(value); }

// GetString supplies the buffer, its size and the place for the required length; the lambda only
// adds the client, which is borrowed for the call.
std::string ServerLocation(const tav_client_t* client) {
  return GetString([&](char* b, unsigned s, unsigned* r) { return tav_client_get_server_location(client, b, s, r); });
}

// ---- status ----

int RunStatus() {
  ClientPtr client = ConnectOrExit();
  unsigned char serverless = 0;
  Check(tav_client_is_serverless(client.get(), &serverless));
  std::string location = ServerLocation(client.get());
  std::string id =
      GetString([&](char* b, unsigned s, unsigned* r) { return tav_client_get_server_id(client.get(), b, s, r); });
  // An agent that is not registered has no upstream link to report: not a failure here,
  // and not asked for, so that the library logs no failure.
  unsigned char registered = 0;
  Check(tav_client_get_is_registered(client.get(), &registered));
  // Zeroed, so that an agent that is not registered shows as offline and not connected without the
  // status call having run.
  tav_upstream_status_t upstream{};
  if (registered) {
    ErrorPtr error(tav_client_get_upstream_status(client.get(), &upstream));
    // The agent can lose its registration between the two calls, so this one error code is taken
    // as an answer and not as a failure. For any other error, release() gives up ownership to
    // Check.
    if (error && error->code != TAV_ERROR_NOT_REGISTERED) Check(error.release());
    if (error) registered = 0;
  }
  // Registration is tested first, because the online flag says something only when there is a
  // link: registered 0 gives "not registered" whatever upstream holds.
  const char* link_text = !registered ? "not registered" : upstream.online ? "online" : "offline";
  if (Options().json) {
    picojson::object document;
    document["mode"] = Str(serverless ? "serverless" : "service");
    document["location"] = Str(location);
    document["server_id"] = Str(id);
    picojson::object link;
    link["registered"] = Bool(registered != 0);
    link["online"] = Bool(upstream.online != 0);
    link["connected"] = Bool(upstream.connected != 0);
    document["upstream"] = picojson::value(link);
    PrintJson(picojson::value(document));
  } else {
    std::printf("mode:      %s\nlocation:  %s\nserver id: %s\nupstream:  %s, %s\n",
                serverless ? "serverless" : "service", location.c_str(), id.c_str(), link_text,
                upstream.connected ? "connected" : "not connected");
  }
  return kExitOk;
}

// ---- token ----

struct {
  std::string scope;
  bool global = false;
} token_options;

int RunToken() {
  // Watching is handed over before ConnectOrExit, so this function opens no connection of its own
  // for it.
  if (TokenWatchRequested()) return RunTokenWatch(token_options.scope, token_options.global);
  ClientPtr client = ConnectOrExit();
  // No --scope becomes a null pointer, not an empty string. Otherwise the pointer refers into the
  // static token_options, so it stays valid during the calls below.
  const char* scope = token_options.scope.empty() ? nullptr : token_options.scope.c_str();
  std::string token = GetString([&](char* b, unsigned s, unsigned* r) {
    return token_options.global ? tav_client_get_global_auth_token(client.get(), scope, b, s, r)
                                : tav_client_get_auth_token(client.get(), scope, b, s, r);
  });
  if (Options().json) {
    picojson::object document;
    document["token"] = Str(token);
    PrintJson(picojson::value(document));
  } else {
    std::printf("%s\n", token.c_str());
  }
  return kExitOk;
}

// ---- verify ----

// A required scope "TID[:ROLE[:RN[:RP]]]"; an empty part accepts any value.
struct RequiredScope {
  // The order is that of the command line, which differs from the argument order of MatchScope.
  // "t1::rn" is held as {"t1", "", "rn", ""}.
  std::string parts[4];  // tid, role, rn, rp
  int matched = 0;
};

// Called by the library through tav_client_verify_auth_token, with the RequiredScope of RunVerify
// as user_data. It returns 1 to accept a scope entry and 0 to refuse it. For "t1::rn" the entry
// must have tid "t1" and rn "rn", while its role and rp may be anything.
unsigned char MatchScope(const char* tid, const char* rn, const char* rp, const char* role, void* user_data) {
  auto* required = static_cast<RequiredScope*>(user_data);
  // Puts the arguments into the order of RequiredScope::parts, so that one index compares like
  // with like; role comes last in the callback but second on the command line.
  const char* given[4] = {tid, role, rn, rp};
  for (int i = 0; i < 4; ++i)
    if (!required->parts[i].empty() && required->parts[i] != given[i]) return 0;
  ++required->matched;
  return 1;
}

// Without a value RunVerify skips the scope check and the signature alone decides.
std::optional<std::string> verify_scope;

// A scope that names nothing would accept every token: an unset $TENANT must not turn a
// check into none.
RequiredScope ParseScope(const std::string& text) {
  RequiredScope required;
  size_t start = 0;
  // The loop ends at the last part, which has no colon after it. For "t1::rn" the first colon is
  // at 2 and gives "t1", the next is at 3 and gives "", and the rest from 4 is "rn"; parts not
  // reached stay empty and so accept any value.
  for (int i = 0;; ++i) {
    size_t colon = text.find(':', start);
    // Must come before the write to parts[i], which has only indexes 0 to 3. "a:b:c:d" ends at i =
    // 3; "a:b:c:d:e" still has a colon there and gets here with i = 4.
    if (i == 4) throw UsageError{"--scope '" + text + "' has more than the four parts TID:ROLE:RN:RP"};
    required.parts[i] = text.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  // Text made of colons alone, such as "::", splits without an error but leaves each part empty,
  // so it is caught only here.
  bool named = false;
  for (const std::string& part : required.parts) named = named || !part.empty();
  if (!named) throw UsageError{"--scope '" + text + "' names no part: give at least the tenant id, e.g. --scope t1"};
  return required;
}

// "expired at 2027-01-02 15:04:05 UTC (600 s ago)" for a token past its "exp", else the
// error record.
std::string SignatureFailure(const tav_error_t* error, const picojson::value& claims, bool* expired) {
  // Sets *expired in both cases. The library's message has to speak of expiry and the decoded
  // claims have to hold a numeric "exp"; the object test precedes get("exp") because picojson
  // allows that lookup only on an object. A token that could not be decoded has null claims and so
  // takes the general "failed" text.
  std::string message = error->message != nullptr ? error->message : "";
  *expired =
      message.find("expired") != std::string::npos && claims.is<picojson::object>() && claims.get("exp").is<double>();
  if (!*expired) return "failed: " + DescribeError(error);
  auto exp = static_cast<time_t>(claims.get("exp").get<double>());
  tm parts{};
  char when[64] = "";
  gmtime_r(&exp, &parts);
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &parts);
  // The age is reckoned on this machine's clock: with exp at 1000 and the time at 1600 it reads
  // "600 s ago".
  return "expired at " + std::string(when) + " (" + std::to_string(std::time(nullptr) - exp) + " s ago)";
}

int RunVerify() {
  // The scope is parsed before stdin is read or a connection made, so a malformed --scope ends the
  // command at once.
  std::optional<RequiredScope> required;
  if (verify_scope) required = ParseScope(*verify_scope);
  std::string token = ReadStdin(false);
  if (token.empty()) throw UsageError{"verify reads the token from the first line of stdin"};
  picojson::value header, payload;
  // Decoding serves the display and the expiry text only. Its result never enters the verdict,
  // which rests on the library calls below.
  bool decoded = DecodeJwt(token, &header, &payload);
  ClientPtr client = ConnectOrExit();
  // With no callback and no user data this call leaves the scope aside, so that a bad signature
  // and a missing scope can be reported apart.
  ErrorPtr signature(
      tav_client_verify_auth_token(client.get(), token.data(), static_cast<unsigned>(token.size()), nullptr, nullptr));
  ErrorPtr scope;
  // After a failed signature the scope is reported as "not checked", since a second call would
  // fail for the first reason and blame the scope.
  bool scope_checked = required && !signature;
  if (scope_checked) {
    // Verifies the token again, now with MatchScope judging its scope entries. The library gets a
    // pointer to the local requirement, which outlives the call.
    scope.reset(tav_client_verify_auth_token(client.get(), token.data(), static_cast<unsigned>(token.size()),
                                             MatchScope, &*required));
  }
  // An error pointer that is null means success. Without --scope the second one stays null, so it
  // cannot turn the verdict.
  bool passed = !signature && !scope;
  if (Options().json) {
    picojson::object document;
    document["header"] = decoded ? header : picojson::value();
    document["claims"] = decoded ? payload : picojson::value();
    bool expired = false;
    // Called for the expired flag alone; the text is dropped, because the JSON carries the error
    // record itself in signature_error.
    if (signature) SignatureFailure(signature.get(), payload, &expired);
    document["signature"] = Str(!signature ? "ok" : expired ? "expired" : "failed");
    if (signature) document["signature_error"] = ErrorJson(signature.get()).get("error");
    document["scope"] = Str(!scope_checked ? "not checked" : scope ? "failed" : "ok");
    if (scope) document["scope_error"] = ErrorJson(scope.get()).get("error");
    document["valid"] = Bool(passed);
    PrintJson(picojson::value(document));
  } else {
    if (decoded) {
      std::printf("header: %s\nclaims: %s\n", header.serialize().c_str(), payload.serialize(true).c_str());
    } else {
      std::printf("the token is no compact JWT; its claims cannot be shown\n");
    }
    bool expired = false;
    // The string whose c_str() is passed is a temporary that lives until the end of this full
    // expression, so the call must stay within the printf statement.
    std::printf("signature: %s\n", signature ? SignatureFailure(signature.get(), payload, &expired).c_str() : "ok");
    std::printf("scope:     %s\n", !scope_checked ? "not checked"
                                   : scope        ? ("failed: " + DescribeError(scope.get())).c_str()
                                                  : "ok");
  }
  return passed ? kExitOk : kExitError;
}

// ---- env ----

void RequireUnit(const char* command) {
  // Callers run this before ConnectOrExit, so a missing name is reported as a usage error without
  // a connection being tried.
  if (Options().unit.empty())
    throw UsageError{std::string(command) + " needs the unit's name: tav --unit NAME " + command};
}

int RunEnv() {
  RequireUnit("env");
  ClientPtr client = ConnectOrExit();
  tav_unit_env_t* env = nullptr;
  Check(tav_client_get_env(client.get(), &env));
  // Owns the record until return. The rows below hold pointers into it, so it must not be freed
  // before they are printed.
  std::unique_ptr<tav_unit_env_t, void (*)(tav_unit_env_t*)> owned(env, tav_env_free);
  // A null record without an error is a valid answer: the command still succeeds, and JSON readers
  // get an empty object.
  if (env == nullptr) {
    if (Options().json) {
      PrintJson(picojson::value(picojson::object{}));
    } else {
      std::printf("no unit environment: the serverless client has none\n");
    }
    return kExitOk;
  }
  const std::pair<const char*, const char*> rows[] = {{"working_directory", env->working_directory},
                                                      {"library_directory", env->library_directory},
                                                      {"log_directory", env->log_directory},
                                                      {"temp_directory", env->temp_directory},
                                                      {"config_directory", env->config_directory}};
  picojson::object document;
  for (const auto& row : rows) {
    if (Options().json) {
      document[row.first] = Str(row.second);
    } else {
      // The longest names, such as "working_directory", have 17 characters, so a width of 18 keeps
      // the values in one column.
      std::printf("%-18s %s\n", row.first, row.second);
    }
  }
  if (Options().json) PrintJson(picojson::value(document));
  return kExitOk;
}

// ---- proxy ----

struct {
  bool files = false;
  std::optional<std::string> http, https, no_proxy;  // set: only the fields given change
} proxy_options;

// With --files the pointer is empty and no connection is made; the proxy calls then receive a null
// client.
ClientPtr ProxyClient() { return proxy_options.files ? ClientPtr() : ConnectOrExit(); }

// A proxy call on the files, or through the serverless client, which keeps its proxy there:
// a failure of the file names it.
void CheckProxyCall(tav_error_t* error) {
  if (proxy_options.files || ServerlessMode()) {
    // The name must be an entry of kConfigFiles, since ConfigFilePath returns an empty path for
    // one it does not know.
    CheckFile(error, ConfigFilePath("http-proxy"));
  } else {
    Check(error);
  }
}

// Shared by get and set, so both print the same form. The record is only borrowed; the caller
// frees it.
void PrintProxy(const tav_http_proxy_t* proxy) {
  if (Options().json) {
    picojson::object document;
    document["http"] = Str(proxy->http_proxy);
    document["https"] = Str(proxy->https_proxy);
    document["no_proxy"] = Str(proxy->no_proxy);
    PrintJson(picojson::value(document));
  } else {
    std::printf("http:     %s\nhttps:    %s\nno proxy: %s\n", proxy->http_proxy, proxy->https_proxy, proxy->no_proxy);
  }
}

int RunProxyGet() {
  ClientPtr client = ProxyClient();
  tav_http_proxy_t* proxy = nullptr;
  CheckProxyCall(tav_client_get_proxy_config(client.get(), &proxy));
  std::unique_ptr<tav_http_proxy_t, void (*)(tav_http_proxy_t*)> owned(proxy, tav_proxy_free);
  PrintProxy(proxy);
  return kExitOk;
}

// The schemes libcurl takes for a proxy; "" clears the field.
void CheckProxyUrl(const char* option, const std::optional<std::string>& url) {
  // An option not given and one given as empty both pass: the first leaves the field alone, the
  // second clears it.
  if (!url || url->empty()) return;
  size_t end = url->find("://");
  std::string scheme = end == std::string::npos ? "" : url->substr(0, end);
  for (const char* known : {"http", "https", "socks4", "socks4a", "socks5", "socks5h"})
    if (scheme == known && url->size() > end + 3) return;
  throw UsageError{std::string(option) + " '" + *url +
                   "' is no proxy URL: give it with its scheme, e.g. http://proxy:3128 (http, https, socks4, socks4a, "
                   "socks5 or socks5h), or '' to clear it"};
}

int RunProxySet() {
  if (!proxy_options.http && !proxy_options.https && !proxy_options.no_proxy)
    throw UsageError{"proxy set changes nothing without --http, --https or --no-proxy (give '' to clear one)"};
  CheckProxyUrl("--http", proxy_options.http);
  CheckProxyUrl("--https", proxy_options.https);
  // Refused before anything is written, so that a mixed request, such as --http with --https, is
  // not saved in part. When both other options are given, the message names --https.
  if (!proxy_options.files && ServerlessMode() && (proxy_options.https || proxy_options.no_proxy)) {
    throw UsageError{std::string("the serverless client keeps only the HTTP proxy: ") +
                     (proxy_options.https ? "--https" : "--no-proxy") +
                     " would not be saved; give --http alone, or write all three to the configuration files with "
                     "'tav proxy --files set'"};
  }
  ClientPtr client = ProxyClient();
  tav_http_proxy_t* current = nullptr;
  // The set call takes all three fields at once, so the current ones are read first to fill in
  // those not given.
  CheckProxyCall(tav_client_get_proxy_config(client.get(), &current));
  std::unique_ptr<tav_http_proxy_t, void (*)(tav_http_proxy_t*)> owned(current, tav_proxy_free);
  // value_or falls back only when the option is unset; an empty string counts as a value and
  // replaces the current one.
  std::string http = proxy_options.http.value_or(current->http_proxy);
  std::string https = proxy_options.https.value_or(current->https_proxy);
  std::string no_proxy = proxy_options.no_proxy.value_or(current->no_proxy);
  // The record only points into the three local strings, which therefore have to stay alive and
  // unchanged until the set call returns.
  tav_http_proxy_t proxy{http.data(), https.data(), no_proxy.data()};
  CheckProxyCall(tav_client_set_proxy_config(client.get(), &proxy));
  // What was kept, read back: never a setting that was not saved.
  tav_http_proxy_t* saved = nullptr;
  CheckProxyCall(tav_client_get_proxy_config(client.get(), &saved));
  std::unique_ptr<tav_http_proxy_t, void (*)(tav_http_proxy_t*)> saved_owner(saved, tav_proxy_free);
  PrintProxy(saved);
  return kExitOk;
}

// ---- ready ----

struct {
  // The zero never reaches the service from the command line: --port is required there and limited
  // to 1 to 65535, which also fits this type.
  unsigned short port = 0;
  std::string host = "localhost";
} ready_options;

int RunReady() {
  // Comes before RequireUnit, so that in serverless mode the user learns that the command cannot
  // work there, and is not first asked for a unit name.
  if (ServerlessMode())
    throw CommandExit(kExitError, "serverless mode has no velnor service to notify: ready reports a unit to it");
  RequireUnit("ready");
  ClientPtr client = ConnectOrExit();
  Check(tav_client_notify_unit_ready(client.get(), ready_options.host.c_str(), ready_options.port));
  if (Options().json) {
    picojson::object document;
    document["host"] = Str(ready_options.host);
    document["port"] = Number(ready_options.port);
    PrintJson(picojson::value(document));
  } else if (!Options().quiet) {
    std::printf("reported ready at %s:%u\n", ready_options.host.c_str(), ready_options.port);
  }
  return kExitOk;
}

// ---- keygen ----

std::string keygen_prefix;

// Both getters have the same signature, so one function pointer serves for either half of the
// pair.
std::string KeyText(const tav_keypair_t* keypair, bool private_key) {
  auto get = private_key ? tav_keypair_get_private_key : tav_keypair_get_public_key;
  return GetString([&](char* b, unsigned s, unsigned* r) { return get(keypair, b, s, r); });
}

// Creates the file or throws CommandExit with kExitFile, also when the path already exists. The
// process umask can take bits away from mode but never adds any.
void WriteNewFile(const std::string& path, const std::string& text, mode_t mode) {
  // O_EXCL: never replace a key that may be in use; the mode is fixed at creation, so the
  // private key is never readable by others, not even for a moment.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) throw CommandExit{kExitFile, "cannot create " + path + ": " + ErrnoText(errno)};
  size_t done = 0;
  // write may take only part of the text, so done counts the bytes accepted and the next round
  // goes on from there.
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    // A signal that interrupts the call before any byte is written is no failure; the same range
    // is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Kept before the clean-up, because close and unlink can change errno and the message would
      // then give the wrong reason.
      int saved = errno;
      close(fd);
      // A partial file left behind would make the next attempt fail on O_EXCL.
      unlink(path.c_str());
      throw CommandExit{kExitFile, "cannot write " + path + ": " + ErrnoText(saved)};
    }
    done += static_cast<size_t>(n);
  }
  // Data that write accepted may still fail to reach the disk; fsync brings such an error out
  // before success is reported.
  if (fsync(fd) != 0 || close(fd) != 0) throw CommandExit{kExitFile, "cannot write " + path + ": " + ErrnoText(errno)};
}

int RunKeygen() {
  tav_keypair_t* keypair = nullptr;
  Check(tav_generate_rsa_keypair(&keypair));
  // Freeing the pair itself returns an error record, which the deleter frees and otherwise
  // ignores, as there is nobody to report it to during clean-up.
  std::unique_ptr<tav_keypair_t, void (*)(tav_keypair_t*)> owned(
      keypair, [](tav_keypair_t* k) { tav_error_free(tav_keypair_free(k)); });
  std::string private_path = keygen_prefix + ".key", public_path = keygen_prefix + ".pub";
  // Both key texts are fetched before the first file is created, the private one as an argument
  // below, so a failed export leaves no file behind.
  std::string public_text = KeyText(keypair, false);
  WriteNewFile(private_path, KeyText(keypair, true), 0600);
  try {
    WriteNewFile(public_path, public_text, 0644);
  } catch (...) {
    // Reached only when this run created the private file, so no older key is deleted. Without
    // this, an existing PREFIX.pub would leave half a pair, and its .key file would block a retry
    // with the same prefix.
    unlink(private_path.c_str());
    throw;
  }
  if (Options().json) {
    picojson::object document;
    document["private_key"] = Str(private_path);
    document["public_key"] = Str(public_path);
    PrintJson(picojson::value(document));
  } else if (!Options().quiet) {
    std::printf("wrote %s (mode 0600) and %s\n", private_path.c_str(), public_path.c_str());
  }
  return kExitOk;
}

}  // namespace

// CLI11 keeps references to the bound variables and fills them while parsing, so they have to
// outlive this function; that is why the options are static and not local.
void AddClientCommands(CLI::App& app) {
  app.add_subcommand("status", "location, server id and upstream status")->callback([] { Choose(RunStatus); });

  CLI::App* token = app.add_subcommand("token", "print an access token");
  token->add_option("--scope", token_options.scope, "scope of the token")->type_name("S");
  token->add_flag("--global", token_options.global, "a global token, exchanged for the client's one");
  AddTokenWatchOptions(*token);
  token->callback([] { Choose(RunToken); });

  CLI::App* verify = app.add_subcommand("verify", "verify the token given on stdin; exit 1 when it does not pass");
  verify
      ->add_option("--scope", verify_scope,
                   "require a scope entry TID[:ROLE[:RN[:RP]]]; an empty part (as in t1::rn) accepts any value, "
                   "but at least one part must be given")
      ->type_name("S");
  verify->callback([] { Choose(RunVerify); });

  app.add_subcommand("env", "directories of the unit named by --unit")->callback([] { Choose(RunEnv); });

  CLI::App* proxy = app.add_subcommand("proxy", "read or change the proxy settings");
  // Exactly one of get and set must follow, as proxy has no callback of its own.
  proxy->require_subcommand(1);
  // Belongs to proxy and not to get or set, so one flag serves both and is written before them, as
  // in 'tav proxy --files set'.
  proxy->add_flag("--files", proxy_options.files, "use the configuration files instead of a client");
  proxy->add_subcommand("get", "print the proxy settings")->callback([] { Choose(RunProxyGet); });
  CLI::App* set = proxy->add_subcommand("set", "change the fields given; the others stay as they are");
  set->add_option("--http", proxy_options.http, "HTTP proxy, e.g. http://proxy:3128; '' clears it")->type_name("URL");
  set->add_option("--https", proxy_options.https, "HTTPS proxy; '' clears it")->type_name("URL");
  set->add_option("--no-proxy", proxy_options.no_proxy, "hosts without proxy, separated by ','; '' clears the list")
      ->type_name("LIST");
  set->callback([] { Choose(RunProxySet); });

  CLI::App* ready = app.add_subcommand("ready", "report the unit named by --unit ready at host:port");
  ready->add_option("--port", ready_options.port, "port the unit listens on")
      ->required()
      ->check(CLI::Range(1, 65535))
      ->type_name("PORT");
  ready->add_option("--host", ready_options.host, "host the unit listens on (default localhost)");
  ready->callback([] { Choose(RunReady); });

  CLI::App* keygen = app.add_subcommand("keygen", "make an RSA key pair PREFIX.key (mode 0600) and PREFIX.pub");
  keygen->add_option("--out", keygen_prefix, "path prefix of the two files")->required()->type_name("PREFIX");
  keygen->callback([] { Choose(RunKeygen); });
}

}  // namespace tav_cli
