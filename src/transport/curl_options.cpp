// The option steps and callbacks that both transports install on their handles.
#include "transport/curl_options.h"

#include <new>

#include "api/error.h"
#include "transport/body_streams.h"
#include "transport/curl_wrapper.h"

namespace tav {

void CheckCurlCode(CURLcode code, const std::string& step) {
  if (code == CURLE_OUT_OF_MEMORY) throw std::bad_alloc();
  if (code != CURLE_OK) throw Curl::Exception(code, step);
}

void CheckCurlCode(CURLcode code, const char* step) {
  if (code == CURLE_OUT_OF_MEMORY) throw std::bad_alloc();
  if (code != CURLE_OK) throw Curl::Exception(code, step);
}

void ResetHandle(CURL* handle) {
  curl_easy_reset(handle);
  // The reset copies the default certificate locations and gives up on the defaults after
  // them when a copy runs out of memory, without saying so: the handle is then left with
  // zero-sized transfer buffers, and every transfer on it waits until it times out. Each
  // of them is set here, checked, so such a failure shows and the handle stays usable.
  const curl_version_info_data* version = curl_version_info(CURLVERSION_NOW);
  CheckCurlCode(curl_easy_setopt(handle, CURLOPT_CAINFO, version->cainfo), "CURLOPT_CAINFO");
  CheckCurlCode(curl_easy_setopt(handle, CURLOPT_PROXY_CAINFO, version->cainfo), "CURLOPT_PROXY_CAINFO");
  CheckCurlCode(curl_easy_setopt(handle, CURLOPT_CAPATH, version->capath), "CURLOPT_CAPATH");
  CheckCurlCode(curl_easy_setopt(handle, CURLOPT_PROXY_CAPATH, version->capath), "CURLOPT_PROXY_CAPATH");
  // A handle whose last transfer was cut short still holds that transfer's buffers, and
  // libcurl refuses a new size for them then; the sizes they were made with stay in use.
  if (curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, static_cast<long>(CURL_MAX_WRITE_SIZE)) == CURLE_OUT_OF_MEMORY ||
      curl_easy_setopt(handle, CURLOPT_UPLOAD_BUFFERSIZE, 65536L) == CURLE_OUT_OF_MEMORY) {
    throw std::bad_alloc();
  }
  CheckCurlCode(curl_easy_setopt(handle, CURLOPT_TCP_NODELAY, 1L), "CURLOPT_TCP_NODELAY");
  CheckCurlCode(curl_easy_setopt(handle, CURLOPT_MAXAGE_CONN, 118L), "CURLOPT_MAXAGE_CONN");
  CheckCurlCode(curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, 5L), "CURLOPT_MAXCONNECTS");
  CheckCurlCode(curl_easy_setopt(handle, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L), "CURLOPT_EXPECT_100_TIMEOUT_MS");
  CheckCurlCode(curl_easy_setopt(handle, CURLOPT_SSL_ENABLE_ALPN, 1L), "CURLOPT_SSL_ENABLE_ALPN");
}

namespace {

// Any count other than the one given makes libcurl stop the transfer with a write error.
// Beyond it the body grows as it comes, so that a wrong length cannot claim more.
constexpr curl_off_t kLargestReserve = 64 << 20;

size_t AppendBody(char* data, size_t /*size*/, size_t count, void* receiver) {
  auto* target = static_cast<ResponseReceiver*>(receiver);
  if (target->streams != nullptr && target->streams->TakesReplyBody(target->curl))
    return target->streams->WriteReplyBody(data, count);
  try {
    // Growing by doubling would copy a large body about once more on its way in.
    if (target->body.empty() && target->curl != nullptr) {
      curl_off_t length = -1;
      if (curl_easy_getinfo(target->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
          length > static_cast<curl_off_t>(count) && length <= kLargestReserve)
        target->body.reserve(static_cast<size_t>(length));
    }
    target->body.append(data, count);
    return count;
  } catch (...) {
    target->failure = std::current_exception();
    return 0;
  }
}

// Keeps every header block libcurl delivers, not only the last: a caller who sends its own
// "Expect: 100-continue" gets "HTTP/1.1 100 Continue" as the first line, as it asked for.
size_t AppendHeaderLine(char* data, size_t /*size*/, size_t count, void* receiver) {
  auto* target = static_cast<ResponseReceiver*>(receiver);
  try {
    // libcurl hands over one line, up to and with its LF: a CRLF can only be its end.
    size_t length = count >= 2 && data[count - 2] == '\r' && data[count - 1] == '\n' ? count - 2 : count;
    target->lines.emplace_back(data, length);
    return count;
  } catch (...) {
    target->failure = std::current_exception();
    return 0;
  }
}

int NoProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return 0; }

}  // namespace

void ResponseReceiver::RethrowFailure() const {
  if (failure) std::rethrow_exception(failure);
  if (streams != nullptr) streams->RethrowFailure();
}

void SetResponseBodyReceiver(CURL* handle, ResponseReceiver& receiver) {
  CheckCurlCode(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &AppendBody),
                "SetResponseBodyReceiver::setopt::CURLOPT_WRITEFUNCTION");
  receiver.body.clear();
  receiver.curl = handle;
  CheckCurlCode(curl_easy_setopt(handle, CURLOPT_WRITEDATA, &receiver),
                "SetResponseBodyReceiver::setopt::CURLOPT_WRITEDATA");
}

void SetResponseHeadersReceiver(CURL* handle, ResponseReceiver& receiver) {
  CheckCurlCode(curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &AppendHeaderLine),
                "SetResponseHeadersReceiver::setopt::CURLOPT_HEADERFUNCTION");
  receiver.lines.clear();
  // Room for a usual reply's lines at once rather than by doubling.
  receiver.lines.reserve(16);
  CheckCurlCode(curl_easy_setopt(handle, CURLOPT_HEADERDATA, &receiver),
                "SetResponseHeadersReceiver::setopt::CURLOPT_HEADERDATA");
}

int ProgressTrampoline(void* request, curl_off_t download_total, curl_off_t downloaded, curl_off_t upload_total,
                       curl_off_t uploaded) {
  const TavRequest* owner = static_cast<const TavRequest*>(request);
  unsigned char abort = 0;
  owner->progress_callback(static_cast<unsigned>(download_total), static_cast<unsigned>(downloaded),
                           static_cast<unsigned>(upload_total), static_cast<unsigned>(uploaded), &abort,
                           owner->progress_user_data);
  return abort;
}

void SetProgressCallback(CURL* handle, const TavRequest& request) {
  curl_xferinfo_callback callback = request.progress_callback != nullptr ? &ProgressTrampoline : &NoProgress;
  CheckCurlCode(curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, callback),
                "SetProgressCallback::setopt::CURLOPT_XFERINFOFUNCTION");
  CheckCurlCode(curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L), "SetProgressCallback::setopt::CURLOPT_NOPROGRESS");
  // libcurl only hands the pointer back to the trampoline, which reads through it.
  CheckCurlCode(curl_easy_setopt(handle, CURLOPT_XFERINFODATA, const_cast<TavRequest*>(&request)),
                "SetProgressCallback::setopt::CURLOPT_XFERINFODATA");
}

void AllowOnlyWebProtocols(CURL* handle, const std::string& step) {
  // Checked by hand so that the step text is only composed on failure.
  CURLcode code = curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  if (code != CURLE_OK) throw Curl::Exception(code, step + "::setopt::CURLOPT_PROTOCOLS_STR");
  code = curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (code != CURLE_OK) throw Curl::Exception(code, step + "::setopt::CURLOPT_REDIR_PROTOCOLS_STR");
}

void SetNoSignal(CURL* handle, const std::string& step) {
  const CURLcode code = curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  if (code != CURLE_OK) throw Curl::Exception(code, step + "::setopt::CURLOPT_NOSIGNAL");
}

void HeaderList::Append(const std::string& line) {
  RefuseLineBreak(line, "header line");
  curl_slist* longer = curl_slist_append(list_.get(), line.c_str());
  if (longer == nullptr) throw std::bad_alloc();
  // The longer list starts with the old nodes, so they must not be freed here.
  static_cast<void>(list_.release());
  list_.reset(longer);
}

}  // namespace tav
