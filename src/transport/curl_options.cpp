// The option steps and callbacks that both transports install on their handles.
#include <new>

#include "api/error.h"
#include "transport/curl_wrapper.h"

Curl::Exception::Exception(CURLcode code, const std::string& step)
    : what_(step + ": " + curl_easy_strerror(code)) {}

void CheckCurlCode(CURLcode code, const std::string& step) {
  if (code != CURLE_OK) throw Curl::Exception(code, step);
}

void CheckCurlCode(CURLcode code, const char* step) {
  if (code != CURLE_OK) throw Curl::Exception(code, step);
}

namespace {

size_t AppendBody(char* data, size_t /*size*/, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, count);
  return count;
}

size_t AppendHeaderLine(char* data, size_t /*size*/, size_t count, void* lines) {
  std::string line(data, count);
  size_t end = line.find("\r\n");
  if (end != std::string::npos) line.resize(end);
  static_cast<std::vector<std::string>*>(lines)->push_back(std::move(line));
  return count;
}

int NoProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return 0; }

}  // namespace

void SetResponseBodyReceiver(CURL* handle, std::string& body) {
  CheckCurlCode(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &AppendBody),
                "SetResponseBodyReceiver::setopt::CURLOPT_WRITEFUNCTION");
  body.clear();
  CheckCurlCode(curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body),
                "SetResponseBodyReceiver::setopt::CURLOPT_WRITEDATA");
}

void SetResponseHeadersReceiver(CURL* handle, std::vector<std::string>& lines) {
  CheckCurlCode(curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &AppendHeaderLine),
                "SetResponseHeadersReceiver::setopt::CURLOPT_HEADERFUNCTION");
  lines.clear();
  CheckCurlCode(curl_easy_setopt(handle, CURLOPT_HEADERDATA, &lines),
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

void HeaderList::Append(const std::string& line) {
  // The line itself may carry a secret, so the message does not quote it.
  if (HasLineBreak(line)) throw TavErrorException(TAV_ERROR_INVALID_ARGUMENT, "header line can't contain a line break");
  curl_slist* longer = curl_slist_append(list_.get(), line.c_str());
  if (longer == nullptr) throw std::bad_alloc();
  list_.release();
  list_.reset(longer);
}
