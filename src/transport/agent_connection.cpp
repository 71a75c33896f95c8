#include "transport/agent_connection.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "api/error.h"
#include "api/exchange_budget.h"
#include "api/json.h"
#include "api/log.h"
#include "api/paths.h"
#include "api/secret_text.h"
#include "api/settings.h"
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

// Whether the variable exists; when it does, flag tells whether it reads as a non-zero number.
bool ReadEnvFlag(const char* name, bool& flag) {
  const char* value = std::getenv(name);
  if (value == nullptr) return false;
  flag = std::strtol(value, nullptr, 10) != 0;
  return true;
}

std::string UnitName() {
  const char* from_env = std::getenv("VELNOR_CONNECT_UNIT_NAME");
  return from_env != nullptr ? std::string(from_env) : Settings().unit_name;
}

// The caller's lines unchanged, then the library's own; a line break anywhere throws code 6.
HeaderList RequestHeaders(const TavRequest& request) {
  HeaderList headers;
  for (const std::string& line : request.headers) headers.Append(line);
  headers.Append("User-Agent: tav-c/1.0");
  std::string unit_name = UnitName();
  if (!unit_name.empty()) headers.Append("X-Unit-Name: " + unit_name);
  return headers;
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

// A GET never sends a body, whatever the request holds.
void ApplyMethodAndBody(CURL* curl, const TavRequest& request, RequestBody& body) {
  CURLoption method_option = MethodOption(request.method);
  if (method_option == CURLOPT_CUSTOMREQUEST) {
    CheckCurlCode(curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str()), "CURLOPT_CUSTOMREQUEST");
  } else {
    curl_easy_setopt(curl, method_option, 1L);
  }
  if (method_option == CURLOPT_HTTPGET) return;
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, &ReadRequestBody);
  curl_easy_setopt(curl, CURLOPT_READDATA, &body);
  // A kept-alive connection the server closed before answering makes libcurl send the
  // request again on a fresh one, which needs the body from its start.
  curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, &SeekRequestBody);
  curl_easy_setopt(curl, CURLOPT_SEEKDATA, &body);
  // POSTFIELDS set to NULL is what makes libcurl send a body read from the callback, also
  // for PUT, PATCH and DELETE, whose custom method alone would send none.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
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
  return connection;
}

std::string TavConnectionImpl::Perform(const TavRequest& request) {
  HttpReply reply = PerformRaw(request);
  EnsureSuccess(reply);
  return std::move(reply.body);
}

HttpReply TavConnectionImpl::PerformRaw(const TavRequest& request) {
  CurlHandlesPool::Borrowed borrowed = pool_.BorrowHandle();
  try {
    HttpReply reply = ExecuteRequest(borrowed, request);
    pool_.PutBackHandle(borrowed.curl);
    return reply;
  } catch (const TavErrorException& e) {
    // A cut-off handle is never reused.
    if (e.code == TAV_ERROR_ABORTED) {
      pool_.ReleaseHandle(borrowed.curl);
    } else {
      pool_.PutBackHandle(borrowed.curl);
    }
    throw;
  } catch (...) {
    // Whatever failed, the slot at the gate must be given back.
    pool_.PutBackHandle(borrowed.curl);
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
}

void TavConnectionImpl::AbortAll() { pool_.AbortBorrowed(); }

// Runs under the retry loop of the client's creation or of a reconnection, whose budget
// bounds it.
std::string TavConnectionImpl::DiscoverLocation() {
  return ParseLocation(Perform(WithinBudget(StatusRequest(), Settings().reconnection_policy)));
}

std::string ParseLocation(const std::string& body) {
  picojson::value root;
  std::string error;
  if (!ParseJsonObject(body, root, error)) {
    const std::string quoted = QuoteReplyBody(body);
    Log(kLogError, "can't parse json '" + quoted + "': " + error);
    throw TavErrorException(TAV_ERROR_BAD_RESPONSE, quoted);
  }
  const std::string* location = StringMember(root, "location");
  if (location == nullptr) {
    const std::string quoted = QuoteReplyBody(body);
    Log(kLogError, "can't find 'location' field in json '" + quoted + "'");
    throw TavErrorException(TAV_ERROR_BAD_RESPONSE, quoted);
  }
  return *location;
}

HttpReply TavConnectionImpl::ExecuteRequest(CurlHandlesPool::Borrowed& borrowed, const TavRequest& request) {
  CURL* curl = borrowed.curl;
  if (Settings().log_level >= kLogDebug) {
    Log(kLogDebug, "performing " + request.method + " request to " + JoinUrl(GetLocation(), request.path));
  }
  ResetHandle(curl);
  borrowed.handle->TrackSockets();
  SetNoSignal(curl, "ExecuteRequest");
  AllowOnlyWebProtocols(curl, "ExecuteRequest");

  // The caller keeps the request unchanged while it runs, so the body is read in place.
  RequestBody body{&request.body};
  ApplyMethodAndBody(curl, request, body);

  // Over the socket the socket decides where a request goes: a reported location it cannot
  // serve (another scheme, TLS) must not make every later rediscovery fail.
  std::string base = request.sso ? std::string() : GetLocation();
  if (base.empty()) base = "http://localhost";
  std::string url = JoinUrl(base, request.path);
  CheckCurlCode(curl_easy_setopt(curl, CURLOPT_URL, url.c_str()), "CURLOPT_URL");

  if (!request.user.empty())
    CheckCurlCode(curl_easy_setopt(curl, CURLOPT_USERNAME, request.user.c_str()), "CURLOPT_USERNAME");
  if (!request.password.empty())
    CheckCurlCode(curl_easy_setopt(curl, CURLOPT_PASSWORD, request.password.c_str()), "CURLOPT_PASSWORD");

  HeaderList headers = RequestHeaders(request);
  CheckCurlCode(curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,::1,127.0.0.1"), "CURLOPT_NOPROXY");

  std::string socket_path;
  if (request.sso) {
    socket_path = ipc_path_.empty() ? JoinPath(GetHomePath(), "/var/run/velnor/velnor.sock") : ipc_path_;
    CheckCurlCode(curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, socket_path.c_str()), "CURLOPT_UNIX_SOCKET_PATH");
    // Read at every request, as VELNOR_CONNECT_VERBOSE below, so that a unit can change it
    // while it runs; unset, every request over the socket takes a fresh connection.
    bool reuse = false;
    if (!ReadEnvFlag("VELNOR_REUSE_UNIX_SOCKETS", reuse) || !reuse) curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  }

  // libcurl's own trace would show the caller's token and password in the clear.
  bool verbose = false;
  if (ReadEnvFlag("VELNOR_CONNECT_VERBOSE", verbose) && verbose) SetRedactedVerboseOutput(curl);

  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, Settings().verify_tls_peer ? 1L : 0L);

  HttpReply reply;
  ResponseReceiver receiver(reply.body, reply.headers);
  SetResponseBodyReceiver(curl, receiver);
  SetResponseHeadersReceiver(curl, receiver);
  if (request.progress_callback != nullptr) SetProgressCallback(curl, request);

  char error_buffer[CURL_ERROR_SIZE + 1] = {};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());

  bool http09 = false;
  ReadEnvFlag("VELNOR_CONNECT_HTTP09", http09);
  curl_easy_setopt(curl, CURLOPT_HTTP09_ALLOWED, http09 ? 1L : 0L);

  int64_t timeout_ms = request.timeout_ms > 0 ? request.timeout_ms : static_cast<int64_t>(Settings().timeout_ms);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));

  CURLcode rc = curl_easy_perform(curl);
  // The buffer ends with this call; libcurl must not write to it later.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK) ThrowTransferFailure(curl, rc, error_buffer, request, receiver, socket_path);

  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t retry_after_s = 0;
  curl_easy_getinfo(curl, CURLINFO_RETRY_AFTER, &retry_after_s);
  reply.status = static_cast<int>(status);
  reply.retry_after_ms = static_cast<int64_t>(retry_after_s) * 1000;
  reply.url = request.method + " " + request.path;
  return reply;
}

void TavConnectionImpl::ThrowTransferFailure(CURL* curl, CURLcode rc, const char* error_buffer,
                                             const TavRequest& request, const ResponseReceiver& receiver,
                                             const std::string& socket_path) {
  if (pool_.AbortPending()) {
    pool_.FinishAborted();
    throw TavErrorException(TAV_ERROR_ABORTED, "request is aborted from client's side");
  }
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
  throw TavErrorException(code, text);
}

CURLoption MethodOption(const std::string& method) {
  if (method == "GET") return CURLOPT_HTTPGET;
  if (method == "POST") return CURLOPT_POST;
  if (method == "HEAD") return CURLOPT_NOBODY;
  if (method == "PUT" || method == "DELETE" || method == "PATCH") return CURLOPT_CUSTOMREQUEST;
  throw TavErrorException(TAV_ERROR_INVALID_ARGUMENT, "");
}

size_t ReadRequestBody(char* buffer, size_t size, size_t count, void* body) {
  auto* pending = static_cast<RequestBody*>(body);
  if (pending == nullptr || pending->bytes == nullptr || pending->sent >= pending->bytes->size()) return 0;
  size_t n = std::min(size * count, pending->bytes->size() - pending->sent);
  // libcurl's buffer takes bytes, not a C string.
  std::memcpy(buffer, pending->bytes->data() + pending->sent, n);  // NOLINT(bugprone-not-null-terminated-result)
  pending->sent += n;
  return n;
}

int SeekRequestBody(void* body, curl_off_t offset, int origin) {
  auto* pending = static_cast<RequestBody*>(body);
  if (pending == nullptr || pending->bytes == nullptr || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  if (offset < 0 || static_cast<uint64_t>(offset) > pending->bytes->size()) return CURL_SEEKFUNC_FAIL;
  pending->sent = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

std::string JoinUrl(const std::string& base, const std::string& path) {
  if (base.empty()) return path;
  if (path.empty()) return base;
  bool base_slash = base.back() == '/';
  bool path_slash = path.front() == '/';
  if (base_slash && path_slash) return base.substr(0, base.size() - 1) + path;
  if (!base_slash && !path_slash) return base + "/" + path;
  return base + path;
}

}  // namespace tav
