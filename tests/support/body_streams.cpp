/*
 * Provides test bodies for upload and download callbacks. AttachTo registers a static function
 * with the object itself as its context, so the object must stay in place while the request can
 * use it. Counters add up over attempts, whereas the sink's body restarts with each one.
 */
#include "support/body_streams.h"

#include <algorithm>
#include <cstring>

#include "support/tav_test.h"

namespace tav_test {

std::string PatternBytes(size_t size) {
  std::string bytes(size, '\0');
  // Runs from '!' to 'z' at offset 89, then starts again at '!'; the whole pattern restarts at
  // 251.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('!' + i % 251 % 90);
  return bytes;
}

void MemorySource::AttachTo(tav_http_request_t* request, long long length) {
  EXPECT_TAV_OK(tav_http_request_set_body_source(request, length, &MemorySource::Read, this));
}

long long MemorySource::Read(void* self, long long offset, void* buffer, size_t size) {
  auto* source = static_cast<MemorySource*>(self);
  if (offset == 0) ++source->passes;
  if (source->abort_at >= 0 && offset >= source->abort_at) return -1;
  // With 10 bytes, a read of 4 at offset 8 copies 2, and one at offset 12 copies none.
  const size_t at = std::min(static_cast<size_t>(offset), source->bytes.size());
  const size_t count = std::min(size, source->bytes.size() - at);
  std::memcpy(buffer, source->bytes.data() + at, count);
  source->furthest = std::max(source->furthest, offset + static_cast<long long>(count));
  return static_cast<long long>(count) + (source->overfill ? 1 : 0);
}

void MemorySink::AttachTo(tav_http_request_t* request) {
  EXPECT_TAV_OK(tav_http_request_set_response_sink(request, &MemorySink::Write, this));
}

int MemorySink::Write(void* self, long long offset, const void* data, size_t size) {
  auto* sink = static_cast<MemorySink*>(self);
  if (data == nullptr && size == 0) {
    if (offset != 0) ++sink->gaps;
    ++sink->attempts;
    sink->body.clear();
    return sink->abort_at_start ? 1 : 0;
  }
  // With abort_at 10, bytes 8 to 9 are accepted, but 3 bytes at offset 8 are refused whole.
  if (sink->abort_at >= 0 && offset + static_cast<long long>(size) > sink->abort_at) return 1;
  if (offset != static_cast<long long>(sink->body.size())) ++sink->gaps;
  sink->body.append(static_cast<const char*>(data), size);
  return 0;
}

}  // namespace tav_test
