#include "transport/agent_connection.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <unistd.h>

#include "api/call_abort.h"
#include "api/error.h"
#include "api/exchange_budget.h"
#include "api/json.h"
#include "api/log.h"
#include "api/paths.h"
#include "api/secret_text.h"
#include "api/settings.h"
#include "transport/body_streams.h"
#include "transport/curl_options.h"
#include "transport/verbose_output.h"

namespace tav {

namespace {

const char kStatusPath[] = "/api/agent/v1/status";

TavRequest StatusRequest() {
  TavRequest request;
  request.method = "GET";
  request.path = kStatusPath;
  request.sso = true;
  return request;
}

// The variables that change how an exchange is made. They are read for every request, so
// that a change shows at the next one, in one pass over the environment instead of a getenv
// each; like getenv, the first entry of a name counts.
struct ExchangeEnv {
  const char* unit_name = nullptr;  // VELNOR_CONNECT_UNIT_NAME
  const char* reuse_unix_sockets = nullptr;
  const char* verbose = nullptr;
  const char* http09 = nullptr;
};

ExchangeEnv ReadExchangeEnv() {
  static const char kPrefix[] = "VELNOR_";
  constexpr size_t kPrefixLength = sizeof(kPrefix) - 1;
  struct Name {
    const char* text;
    size_t length;
    const char* ExchangeEnv::*field;
  };
  static const Name kNames[] = {
      {"CONNECT_UNIT_NAME=", 18, &ExchangeEnv::unit_name},
      {"REUSE_UNIX_SOCKETS=", 19, &ExchangeEnv::reuse_unix_sockets},
      {"CONNECT_VERBOSE=", 16, &ExchangeEnv::verbose},
      {"CONNECT_HTTP09=", 15, &ExchangeEnv::http09},
  };
  ExchangeEnv env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    // The first letter turns most entries away without a call.
    if ((*entry)[0] != 'V' || std::strncmp(*entry, kPrefix, kPrefixLength) != 0) continue;
    const char* rest = *entry + kPrefixLength;
    for (const Name& name : kNames) {
      if (env.*name.field == nullptr && std::strncmp(rest, name.text, name.length) == 0) {
        env.*name.field = rest + name.length;
        break;
      }
    }
  }
  return env;
}

// Whether a variable is set to a non-zero number.
bool IsSetFlag(const char* value) { return value != nullptr && std::strtol(value, nullptr, 10) != 0; }

const std::vector<std::string> kNoLines;

// The caller's lines unchanged, then the library's own, as a libcurl list built in the
// handle's scratch; a line break anywhere throws code 6.
curl_slist* RequestHeaders(const TavRequest& request, const std::vector<std::string>& more_lines,
                           const ExchangeEnv& env, PooledHandle::Scratch& scratch) {
  static char kUserAgent[] = "User-Agent: tav-c/1.0";
  for (const std::vector<std::string>* lines : {&request.headers, &more_lines}) {
    for (const std::string& line : *lines) RefuseLineBreak(line, "header line");
  }
  const char* unit_name = env.unit_name != nullptr ? env.unit_name : Settings().unit_name.c_str();
  const bool has_unit = unit_name[0] != '\0';
  if (has_unit) {
    scratch.unit_line.assign("X-Unit-Name: ").append(unit_name);
    RefuseLineBreak(scratch.unit_line, "header line");
  }
  std::vector<curl_slist>& nodes = scratch.header_nodes;
  nodes.resize(request.headers.size() + more_lines.size() + (has_unit ? 2 : 1));
  size_t next = 0;
  // libcurl only reads the lines.
  for (const std::string& line : request.headers) nodes[next++].data = const_cast<char*>(line.c_str());
  for (const std::string& line : more_lines) nodes[next++].data = const_cast<char*>(line.c_str());
  nodes[next++].data = kUserAgent;
  if (has_unit) nodes[next++].data = &scratch.unit_line[0];
  for (size_t i = 0; i < nodes.size(); ++i) nodes[i].next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
  return nodes.data();
}

// " (UNIX socket <path>: <the system's reason>)" for a connection over the socket that failed.
std::string SocketFailureText(CURL* curl, const std::string& socket_path) {
  long os_errno = 0;
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_errno);
  std::string text = " (UNIX socket " + socket_path;
  if (os_errno != 0) {
    char reason[256];
    text += std::string(": ") + strerror_r(static_cast<int>(os_errno), reason, sizeof reason);
  }
  return text + ")";
}

// Neither GET nor HEAD sends a body, whatever the request holds. The method and body
// options of the handle's previous exchange are put back to libcurl's defaults first,
// unless that exchange used the same method without a body.
void ApplyMethodAndBody(CURL* curl, const TavRequest& request, StreamedBodies& bodies, KeptOptions& kept) {
  CURLoption method_option = MethodOption(request.method);
  const bool sends_body = method_option != CURLOPT_HTTPGET && method_option != CURLOPT_NOBODY;
  if (!sends_body && !kept.Changes(KeptOption::kMethod, method_option)) return;
  if (sends_body) kept.Forget(KeptOption::kMethod);
  curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, -1L);
  if (method_option == CURLOPT_CUSTOMREQUEST) {
    CheckCurlCode(curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str()), "CURLOPT_CUSTOMREQUEST");
  } else {
    curl_easy_setopt(curl, method_option, 1L);
  }
  if (sends_body) bodies.InstallSource(curl);
}

// Sets a number or pointer option, unless the handle's last exchange left it at that value.
// A step text means the call is checked.
template <typename T>
void SetKept(CURL* curl, KeptOptions& kept, KeptOption slot, CURLoption option, T value, const char* step = nullptr) {
  if (!kept.Changes(slot, value)) return;
  const CURLcode code = curl_easy_setopt(curl, option, value);
  if (code == CURLE_OK) return;
  kept.Forget(slot);
  if (step != nullptr) CheckCurlCode(code, step);
}

// The options every exchange on the handle shares, set when the pool hands it out the first
// time. Resetting the handle and setting them again before every exchange cost more than
// the rest of the library's own work; instead each exchange sets every other option it may
// use, to its value or back to libcurl's default.
void ConfigureHandle(PooledHandle& handle) {
  CURL* curl = handle.curl();
  handle.TrackSockets();
  // Nothing sets it back, as the handle is never reset.
  SetNoSignal(curl, "ExecuteRequest");
  AllowOnlyWebProtocols(curl, "ExecuteRequest");
  CheckCurlCode(curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,::1,127.0.0.1"), "CURLOPT_NOPROXY");
  // The buffer lives as long as the handle, so libcurl may keep it.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, handle.scratch().error_buffer);
}

// A text that libcurl copies: an empty one is no value, NULL, which is kept; any other is set
// again. Copies that libcurl cannot make keep the previous exchange's value: checked.
void SetCopiedText(CURL* curl, KeptOptions& kept, KeptOption slot, CURLoption option, const std::string& text,
                   const char* step) {
  if (text.empty()) {
    SetKept(curl, kept, slot, option, static_cast<const char*>(nullptr), step);
    return;
  }
  kept.Forget(slot);
  CheckCurlCode(curl_easy_setopt(curl, option, text.c_str()), step);
}

void ApplyCredentials(CURL* curl, const TavRequest& request, KeptOptions& kept) {
  SetCopiedText(curl, kept, KeptOption::kUser, CURLOPT_USERNAME, request.user, "CURLOPT_USERNAME");
  SetCopiedText(curl, kept, KeptOption::kPassword, CURLOPT_PASSWORD, request.password, "CURLOPT_PASSWORD");
}

void ApplyTraceAndProtocol(CURL* curl, const ExchangeEnv& env, KeptOptions& kept) {
  // libcurl's own trace would show the caller's token and password in the clear.
  if (IsSetFlag(env.verbose)) {
    SetRedactedVerboseOutput(curl);
    kept.Forget(KeptOption::kVerbose);
  } else {
    SetKept(curl, kept, KeptOption::kVerbose, CURLOPT_VERBOSE, 0L);
  }
  SetKept(curl, kept, KeptOption::kHttp09, CURLOPT_HTTP09_ALLOWED, IsSetFlag(env.http09) ? 1L : 0L);
}

// The reply's body and header lines go to the receiver; the request's progress callback, if
// any, sees the transfer.
void ApplyReceivers(CURL* curl, const TavRequest& request, ResponseReceiver& receiver, KeptOptions& kept) {
  SetResponseBodyReceiver(curl, receiver);
  SetResponseHeadersReceiver(curl, receiver);
  if (request.progress_callback != nullptr) {
    kept.Forget(KeptOption::kProgress);
    SetProgressCallback(curl, request);
  } else if (kept.Changes(KeptOption::kProgress, 0)) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);
  }
}

// The status, the server's suggested delay and "METHOD path" of a completed exchange.
void ReadReplyInfo(CURL* curl, const TavRequest& request, HttpReply& reply) {
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t retry_after_s = 0;
  curl_easy_getinfo(curl, CURLINFO_RETRY_AFTER, &retry_after_s);
  reply.status = static_cast<int>(status);
  reply.retry_after_ms = static_cast<int64_t>(retry_after_s) * 1000;
  reply.url.reserve(request.method.size() + 1 + request.path.size());
  reply.url.append(request.method).append(1, ' ').append(request.path);
}

}  // namespace

TavConnectionImpl::TavConnectionImpl(const std::string& ipc_path, uint16_t max_concurrent)
    : ipc_path_(ipc_path), pool_(max_concurrent) {}

std::shared_ptr<TavConnection> CreateTavConnection(const std::string& ipc_path, uint16_t max_concurrent) {
  auto connection = std::make_shared<TavConnectionImpl>(ipc_path, max_concurrent);
  std::string location = connection->DiscoverLocation();
  Log(kLogInfo, "Velnor location: " + location);
  // Nobody else can see the object yet; the lock is for the analysis.
  MutexLock guard(connection->location_lock_);
  connection->location_ = location;
  connection->location_version_.store(1, std::memory_order_release);
  return connection;
}

std::string TavConnectionImpl::Perform(const TavRequest& request) {
  HttpReply reply = PerformRaw(request);
  EnsureSuccess(reply);
  return std::move(reply.body);
}

HttpReply TavConnection::PerformRaw(const TavRequest& request, const std::vector<std::string>& more_lines) {
  TavRequest copy = request;
  copy.headers.insert(copy.headers.end(), more_lines.begin(), more_lines.end());
  return PerformRaw(copy);
}

Exchanged TavConnection::Exchange(const TavRequest& request, const std::vector<std::string>& more_lines) {
  return {more_lines.empty() ? PerformRaw(request) : PerformRaw(request, more_lines), AbortEnd::kNone};
}

HttpReply TavConnectionImpl::PerformRaw(const TavRequest& request) { return PerformRaw(request, kNoLines); }

HttpReply TavConnectionImpl::PerformRaw(const TavRequest& request, const std::vector<std::string>& more_lines) {
  Exchanged exchanged = Exchange(request, more_lines);
  if (exchanged.aborted != AbortEnd::kNone) throw AbortException(exchanged.aborted);
  return std::move(exchanged.reply);
}

Exchanged TavConnectionImpl::Exchange(const TavRequest& request, const std::vector<std::string>& more_lines) {
  if (CallAborted()) return {HttpReply(), AbortEnd::kThread};
  CurlHandlesPool::Borrowed borrowed = pool_.BorrowHandle();
  try {
    Exchanged exchanged = ExecuteRequest(borrowed, request, more_lines);
    // A cut-off handle is never reused.
    if (exchanged.aborted != AbortEnd::kNone) {
      pool_.ReleaseHandle(borrowed);
    } else {
      pool_.PutBackHandle(borrowed);
    }
    return exchanged;
  } catch (...) {
    // Whatever failed, the slot at the gate must be given back.
    pool_.PutBackHandle(borrowed);
    throw;
  }
}

std::string TavConnectionImpl::GetLocation() {
  MutexLock guard(location_lock_);
  return location_;
}

void TavConnectionImpl::RefreshLocation() {
  std::string location = DiscoverLocation();
  Log(kLogInfo, "Refreshed velnor location: " + location);
  MutexLock guard(location_lock_);
  location_ = std::move(location);
  location_version_.fetch_add(1, std::memory_order_release);
}

void TavConnectionImpl::AbortAll() { pool_.AbortBorrowed(); }

// Runs under the retry loop of the client's creation or of a reconnection, whose budget
// bounds it.
std::string TavConnectionImpl::DiscoverLocation() {
  return ParseLocation(Perform(WithinBudget(StatusRequest(), Settings().reconnection_policy)));
}

std::string ParseLocation(const std::string& body) {
  const picojson::value root = ParseReplyObject(body, "can't parse json", ReplyQuote::kBody);
  const std::string* location = StringMember(root, "location");
  if (location == nullptr) {
    const std::string quoted = QuoteReplyBody(body);
    Log(kLogError, "can't find 'location' field in json '" + quoted + "'");
    throw TavErrorException(TAV_ERROR_BAD_RESPONSE, quoted);
  }
  return *location;
}

Exchanged TavConnectionImpl::ExecuteRequest(CurlHandlesPool::Borrowed& borrowed, const TavRequest& request,
                                            const std::vector<std::string>& more_lines) {
  CURL* curl = borrowed.curl;
  PooledHandle::Scratch& scratch = borrowed.handle->scratch();
  if (Settings().log_level >= kLogDebug) {
    Log(kLogDebug, "performing " + request.method + " request to " + JoinUrl(GetLocation(), request.path));
  }
  if (!scratch.configured) {
    ConfigureHandle(*borrowed.handle);
    scratch.configured = true;
  }
  // The caller keeps the request unchanged while it runs, so the body is read in place.
  StreamedBodies streams(request.streams, request.body);
  KeptOptions& kept = scratch.kept;
  ApplyMethodAndBody(curl, request, streams, kept);
  ApplyUrl(curl, request, scratch);
  ApplyCredentials(curl, request, kept);
  // The environment is read at every request, so that a unit can change it while it runs.
  const ExchangeEnv env = ReadExchangeEnv();
  // libcurl reads the list's lines only during the exchange, so an unchanged address is enough.
  SetKept(curl, kept, KeptOption::kHeaders, CURLOPT_HTTPHEADER, RequestHeaders(request, more_lines, env, scratch));
  std::string default_socket;
  const std::string* socket_path = ApplySocket(curl, request, IsSetFlag(env.reuse_unix_sockets), default_socket, kept);
  ApplyTraceAndProtocol(curl, env, kept);
  SetKept(curl, kept, KeptOption::kVerifyPeer, CURLOPT_SSL_VERIFYPEER, Settings().verify_tls_peer ? 1L : 0L);
  int64_t timeout_ms = request.timeout_ms > 0 ? request.timeout_ms : static_cast<int64_t>(Settings().timeout_ms);
  SetKept(curl, kept, KeptOption::kTimeout, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));

  Exchanged exchanged;
  HttpReply& reply = exchanged.reply;
  ResponseReceiver receiver(reply.body, reply.headers);
  ApplyReceivers(curl, request, receiver, kept);
  receiver.streams = &streams;
  scratch.error_buffer[0] = '\0';
  streams.BeginAttempt();
  // An abort of the calling thread shuts the transfer's sockets down.
  const AbortHook cut_off([](void* handle) { static_cast<PooledHandle*>(handle)->CutOff(); }, borrowed.handle.get());
  CURLcode rc = curl_easy_perform(curl);
  // A socket refused for want of memory fails as a connection libcurl could not make.
  if (rc != CURLE_OK && borrowed.handle->TakeOutOfMemory()) throw std::bad_alloc();
  if (rc != CURLE_OK) {
    // Failed while an abort counts the requests it cut off: this one is among them, and
    // fails with no line of its own. The abort of the calling thread ends it as well,
    // whatever libcurl made of the cut, and neither is retried.
    if (pool_.AbortPending()) {
      pool_.FinishAborted();
      exchanged.aborted = AbortEnd::kCutOff;
      return exchanged;
    }
    if (CallAborted()) {
      exchanged.aborted = AbortEnd::kThread;
      return exchanged;
    }
    static const std::string kNoSocket;
    ThrowTransferFailure(curl, rc, scratch.error_buffer, request, receiver,
                         socket_path != nullptr ? *socket_path : kNoSocket);
  }
  ReadReplyInfo(curl, request, reply);
  return exchanged;
}

void TavConnectionImpl::ApplyUrl(CURL* curl, const TavRequest& request, PooledHandle::Scratch& scratch) {
  // Over the socket the socket decides where a request goes: a reported location it cannot
  // serve (another scheme, TLS) must not make every later rediscovery fail.
  static const std::string kSocketBase = "http://localhost";
  const std::string* base = &kSocketBase;
  if (!request.sso) {
    // The location is copied under its lock only when it changed since this handle last
    // built a URL.
    if (scratch.location_version != location_version_.load(std::memory_order_acquire)) {
      MutexLock guard(location_lock_);
      scratch.location = location_;
      scratch.location_version = location_version_.load(std::memory_order_relaxed);
    }
    if (!scratch.location.empty()) base = &scratch.location;
  }
  // libcurl copies the URL, so it is set only when it differs from the last one set.
  scratch.next_url.clear();
  AppendJoinedUrl(scratch.next_url, *base, request.path);
  if (!scratch.url.empty() && scratch.next_url == scratch.url) return;
  scratch.url.swap(scratch.next_url);
  const CURLcode code = curl_easy_setopt(curl, CURLOPT_URL, scratch.url.c_str());
  if (code != CURLE_OK) scratch.url.clear();
  CheckCurlCode(code, "CURLOPT_URL");
}

const std::string* TavConnectionImpl::ApplySocket(CURL* curl, const TavRequest& request, bool reuse_unix_sockets,
                                                  std::string& default_socket, KeptOptions& kept) {
  const std::string* socket_path = nullptr;
  if (request.sso) {
    socket_path = &ipc_path_;
    if (ipc_path_.empty()) {
      default_socket = JoinPath(GetHomePath(), "/var/run/velnor/velnor.sock");
      socket_path = &default_socket;
    }
  }
  // libcurl copies the path: it is kept by address only when it is none or ipc_path_, which
  // never changes; the default socket's path is set every time.
  const char* path = socket_path != nullptr ? socket_path->c_str() : nullptr;
  if (socket_path == &default_socket) {
    kept.Forget(KeptOption::kSocketPath);
    CheckCurlCode(curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, path), "CURLOPT_UNIX_SOCKET_PATH");
  } else {
    SetKept(curl, kept, KeptOption::kSocketPath, CURLOPT_UNIX_SOCKET_PATH, path, "CURLOPT_UNIX_SOCKET_PATH");
  }
  // Unless VELNOR_REUSE_UNIX_SOCKETS says otherwise, every request over the socket takes a
  // fresh connection.
  SetKept(curl, kept, KeptOption::kForbidReuse, CURLOPT_FORBID_REUSE, request.sso && !reuse_unix_sockets ? 1L : 0L);
  return socket_path;
}

void TavConnectionImpl::ThrowTransferFailure(CURL* curl, CURLcode rc, const char* error_buffer,
                                             const TavRequest& request, const ResponseReceiver& receiver,
                                             const std::string& socket_path) {
  // A receiving callback that failed stopped the transfer; its own exception says why.
  receiver.RethrowFailure();
  // Only the caller's progress callback stops a transfer this way: the library's own
  // callbacks never do.
  if (rc == CURLE_ABORTED_BY_CALLBACK && request.progress_callback != nullptr) throw CallerAbortException();
  if (rc == CURLE_OUT_OF_MEMORY) throw std::bad_alloc();
  int code = rc == CURLE_UNSUPPORTED_PROTOCOL ? TAV_ERROR_UNSUPPORTED_PROTOCOL : TAV_ERROR_CONNECTION;
  std::string text = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
  // libcurl names the host of the URL, which over the socket is always localhost port 80.
  if (!socket_path.empty() && rc == CURLE_COULDNT_CONNECT) text += SocketFailureText(curl, socket_path);
  Log(kLogError, "failed to perform request " + request.method + " " + request.path + ": '" + text + "'");
  TavErrorException failure(code, text);
  failure.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
  throw failure;
}

CURLoption MethodOption(const std::string& method) {
  if (method == "GET") return CURLOPT_HTTPGET;
  if (method == "POST") return CURLOPT_POST;
  if (method == "HEAD") return CURLOPT_NOBODY;
  if (method == "PUT" || method == "DELETE" || method == "PATCH") return CURLOPT_CUSTOMREQUEST;
  throw TavErrorException(TAV_ERROR_INVALID_ARGUMENT, "");
}

void AppendJoinedUrl(std::string& out, const std::string& base, const std::string& path) {
  if (base.empty()) {
    out.append(path);
    return;
  }
  if (path.empty()) {
    out.append(base);
    return;
  }
  bool base_slash = base.back() == '/';
  bool path_slash = path.front() == '/';
  out.reserve(out.size() + base.size() + path.size() + 1);
  if (base_slash && path_slash) {
    out.append(base, 0, base.size() - 1).append(path);
  } else if (!base_slash && !path_slash) {
    out.append(base).append(1, '/').append(path);
  } else {
    out.append(base).append(path);
  }
}

std::string JoinUrl(const std::string& base, const std::string& path) {
  std::string url;
  AppendJoinedUrl(url, base, path);
  return url;
}

}  // namespace tav
