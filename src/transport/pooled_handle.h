// One libcurl easy handle of the pool, with the sockets libcurl opened through it, so that
// an abort can cut off a transfer that is blocked waiting for the server.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>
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

  // What one exchange builds and libcurl reads, kept with the handle so that a steady stream
  // of requests reuses it instead of allocating it anew. Only the borrower touches it.
  struct Scratch {
    std::vector<curl_slist> header_nodes;  // the request's header list, pointing into lines it does not own
    std::string unit_line;                 // "X-Unit-Name: ..."
    std::string url;
    std::string location;           // the service location url was last built from
    uint64_t location_version = 0;  // the connection's version of it; 0: none yet
    char error_buffer[CURL_ERROR_SIZE + 1] = {};
    bool configured = false;  // the options every exchange shares are set
  };
  Scratch& scratch() { return scratch_; }

  // Routes the creation and closing of sockets through this object; set once per handle,
  // which is never reset.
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
  Scratch scratch_;
  // Lock order: the pool's lock, then this one; never the other way round.
  Mutex sockets_lock_;
  // Descriptors libcurl opened through OpenSocket and has not closed yet. Only these may be
  // shut down: a number libcurl has closed may already belong to someone else.
  std::vector<curl_socket_t> open_sockets_ GUARDED_BY(sockets_lock_);
  bool cut_off_ GUARDED_BY(sockets_lock_) = false;
};

}  // namespace tav
