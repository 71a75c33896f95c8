// A body source over bytes in memory and a response sink that collects what it is given, for
// the tests of streamed bodies: both record how the library called them.
#pragma once

#include <cstddef>
#include <string>

#include "tav.h"

namespace tav_test {

// Bytes that differ at every offset within 251, so that a body sent from a wrong offset
// shows.
std::string PatternBytes(size_t size);

struct MemorySource {
  explicit MemorySource(std::string body) : bytes(std::move(body)) {}

  // Makes it the request's body source with that length (the bytes' own by default).
  void AttachTo(tav_http_request_t* request, long long length);
  void AttachTo(tav_http_request_t* request) { AttachTo(request, static_cast<long long>(bytes.size())); }
  static long long Read(void* self, long long offset, void* buffer, size_t size);

  std::string bytes;
  long long abort_at = -1;  // from this offset on, every read returns -1
  bool overfill = false;    // every read claims one byte more than it was asked for
  int passes = 0;           // reads at offset 0: how often the body was started
  long long furthest = 0;   // the largest offset read up to
};

struct MemorySink {
  // Makes it the request's response sink.
  void AttachTo(tav_http_request_t* request);
  static int Write(void* self, long long offset, const void* data, size_t size);

  std::string body;             // what the latest attempt delivered
  int attempts = 0;             // starts of an attempt announced
  int gaps = 0;                 // deliveries whose offset did not follow the bytes before
  bool abort_at_start = false;  // answers the announcement of an attempt with 1
  long long abort_at = -1;      // answers 1 to bytes at or beyond this offset
};

}  // namespace tav_test
