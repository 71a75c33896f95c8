#include "transport/body_streams.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "api/error.h"
#include "transport/curl_options.h"

namespace tav {

namespace {

// A body source over a string in memory: the bytes from `offset` on, as many as fit.
long long ReadBytes(void* bytes, long long offset, void* buffer, size_t size) {
  const std::string& body = *static_cast<const std::string*>(bytes);
  const size_t start = static_cast<size_t>(offset);
  const size_t count = std::min(size, body.size() - start);
  std::memcpy(buffer, body.data() + start, count);
  return static_cast<long long>(count);
}

BodyStreams WithSource(const BodyStreams& streams, const std::string& body) {
  if (streams.source != nullptr) return streams;
  BodyStreams in_memory = streams;
  in_memory.source = &ReadBytes;
  // The source only reads through the pointer.
  in_memory.source_user_data = const_cast<std::string*>(&body);
  in_memory.source_length = static_cast<int64_t>(body.size());
  return in_memory;
}

}  // namespace

StreamedBodies::StreamedBodies(const BodyStreams& streams, const std::string& body)
    : streams_(WithSource(streams, body)) {}

void StreamedBodies::InstallSource(CURL* handle) {
  read_offset_ = 0;
  CheckCurlCode(curl_easy_setopt(handle, CURLOPT_READFUNCTION, &ReadSource), "CURLOPT_READFUNCTION");
  CheckCurlCode(curl_easy_setopt(handle, CURLOPT_READDATA, this), "CURLOPT_READDATA");
  // A kept-alive connection the server closed before answering makes libcurl send the
  // request again on a fresh one: it seeks back to the start of the body first.
  CheckCurlCode(curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, &SeekSource), "CURLOPT_SEEKFUNCTION");
  CheckCurlCode(curl_easy_setopt(handle, CURLOPT_SEEKDATA, this), "CURLOPT_SEEKDATA");
  // No fields in memory: libcurl sends what the read callback gives, chunked when the size
  // is -1. Setting them, even to NULL, is also what makes libcurl send a body for PUT, PATCH
  // and DELETE, whose custom method alone would send none.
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
