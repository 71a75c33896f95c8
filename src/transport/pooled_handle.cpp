#include "transport/pooled_handle.h"

#include <new>

#include "api/log.h"

namespace tav {

PooledHandle::PooledHandle() : curl_(curl_easy_init()) {
  // curl_easy_init fails only when it runs out of memory.
  if (curl_ == nullptr) throw std::bad_alloc();
  // Even a handle that never runs a transfer would touch SIGPIPE when cleaned up.
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
}

PooledHandle::~PooledHandle() {
  curl_easy_cleanup(curl_);
  Log(kLogDebug, "cURL's handle is cleaned up");
}

}  // namespace tav
