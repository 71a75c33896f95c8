// One libcurl easy handle of the pool, with the sockets libcurl opened through it, so that
// an abort can cut off a transfer that is blocked waiting for the server.
#pragma once

#include <curl/curl.h>

#include <vector>

#include "api/mutex.h"

namespace tav {

class PooledHandle {
 public:
  // Creates the easy handle; it is cleaned up with the object ("cURL's handle is cleaned
  // up" at debug level).
  PooledHandle();
  ~PooledHandle();
  PooledHandle(const PooledHandle&) = delete;
  PooledHandle& operator=(const PooledHandle&) = delete;

  CURL* curl() const { return curl_; }

  // Routes the creation and closing of sockets through this object. curl_easy_reset
  // forgets these options, so every exchange sets them again.
  void TrackSockets();
  // Shuts down every open socket so that a blocked transfer returns at once (on Linux this
  // also ends a TCP connect in progress), and refuses
  // new ones: on a reused connection libcurl would otherwise send the request again on a
  // fresh one. Final; the handle must not be reused afterwards.
  void CutOff();

 private:
  static curl_socket_t OpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int CloseSocket(void* self, curl_socket_t socket);

  CURL* curl_;
  // Lock order: the pool's lock, then this one; never the other way round.
  Mutex sockets_lock_;
  // Descriptors libcurl opened through OpenSocket and has not closed yet. Only these may be
  // shut down: a number libcurl has closed may already belong to someone else.
  std::vector<curl_socket_t> open_sockets_ GUARDED_BY(sockets_lock_);
  bool cut_off_ GUARDED_BY(sockets_lock_) = false;
};

}  // namespace tav
