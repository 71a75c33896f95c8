#include "transport/body_streams.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "api/error.h"
#include "transport/curl_options.h"

namespace tav {

void StreamedBodies::InstallSource(CURL* handle) {
  read_offset_ = 0;
  CheckCurlCode(curl_easy_setopt(handle, CURLOPT_READFUNCTION, &ReadSource), "CURLOPT_READFUNCTION");
  CheckCurlCode(curl_easy_setopt(handle, CURLOPT_READDATA, this), "CURLOPT_READDATA");
  // libcurl seeks back to the start when it sends the request again on a fresh connection.
  CheckCurlCode(curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, &SeekSource), "CURLOPT_SEEKFUNCTION");
  CheckCurlCode(curl_easy_setopt(handle, CURLOPT_SEEKDATA, this), "CURLOPT_SEEKDATA");
  // No fields in memory: libcurl sends what the read callback gives, chunked when the size
  // is -1.
  CheckCurlCode(curl_easy_setopt(handle, CURLOPT_POSTFIELDS, nullptr), "CURLOPT_POSTFIELDS");
  CheckCurlCode(curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(streams_.source_length)),
                "CURLOPT_POSTFIELDSIZE_LARGE");
}

void StreamedBodies::BeginAttempt() {
  read_offset_ = 0;
  written_ = 0;
  reply_body_ = ReplyBody::kUndecided;
  failure_ = nullptr;
  if (streams_.sink != nullptr && streams_.sink(streams_.sink_user_data, 0, nullptr, 0) != 0)
    throw CallerAbortException("request is aborted by its response sink");
}

bool StreamedBodies::TakesReplyBody(CURL* handle) {
  if (streams_.sink == nullptr) return false;
  if (reply_body_ == ReplyBody::kUndecided) {
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    reply_body_ = status >= 200 && status < 300 ? ReplyBody::kToSink : ReplyBody::kInRecord;
  }
  return reply_body_ == ReplyBody::kToSink;
}

size_t StreamedBodies::WriteReplyBody(const char* data, size_t count) {
  if (streams_.sink(streams_.sink_user_data, written_, data, count) != 0) {
    failure_ = std::make_exception_ptr(CallerAbortException("request is aborted by its response sink"));
    // Any count but the one given makes libcurl stop with a write error.
    return count == 0 ? 1 : 0;
  }
  written_ += static_cast<int64_t>(count);
  return count;
}

void StreamedBodies::RethrowFailure() const {
  if (failure_) std::rethrow_exception(failure_);
}

size_t StreamedBodies::ReadSource(char* buffer, size_t size, size_t count, void* self) {
  auto* bodies = static_cast<StreamedBodies*>(self);
  const BodyStreams& streams = bodies->streams_;
  size_t room = size * count;
  if (streams.source_length >= 0) {
    // Never past the announced length, so that no more is sent than was announced.
    const int64_t left = streams.source_length - bodies->read_offset_;
    if (left <= 0) return 0;
    room = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(room), left));
  }
  const long long got = streams.source(streams.source_user_data, bodies->read_offset_, buffer, room);
  if (got >= 0 && static_cast<unsigned long long>(got) <= room && (got > 0 || streams.source_length < 0)) {
    bodies->read_offset_ += got;
    return static_cast<size_t>(got);
  }
  try {
    if (got < 0) throw CallerAbortException("request is aborted by its body source");
    if (got > 0) {
      throw TavErrorException(TAV_ERROR_INVALID_ARGUMENT, "body source gave " + std::to_string(got) + " bytes where " +
                                                              std::to_string(room) + " were asked for");
    }
    throw TavErrorException(TAV_ERROR_INVALID_ARGUMENT, "body source ended at byte " +
                                                            std::to_string(bodies->read_offset_) + " of the " +
                                                            std::to_string(streams.source_length) + " announced");
  } catch (...) {
    bodies->failure_ = std::current_exception();
  }
  return CURL_READFUNC_ABORT;
}

int StreamedBodies::SeekSource(void* self, curl_off_t offset, int origin) {
  auto* bodies = static_cast<StreamedBodies*>(self);
  if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  if (offset < 0 || (bodies->streams_.source_length >= 0 && offset > bodies->streams_.source_length))
    return CURL_SEEKFUNC_FAIL;
  bodies->read_offset_ = offset;
  return CURL_SEEKFUNC_OK;
}

}  // namespace tav
