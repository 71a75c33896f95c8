// One libcurl easy handle of the pool, with the sockets libcurl opened through it, so that
// an abort can cut off a transfer that is blocked waiting for the server.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "transport/kept_options.h"
#include "transport/socket_tracker.h"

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
    std::string url;                       // as last given to libcurl; empty: none yet
    std::string next_url;                  // the next exchange's, built here and swapped in
    std::string location;                  // the service location url was last built from
    uint64_t location_version = 0;         // the connection's version of it; 0: none yet
    char error_buffer[CURL_ERROR_SIZE + 1] = {};
    bool configured = false;  // the options every exchange shares are set
    KeptOptions kept;         // the values of the others, as the last exchange set them
  };
  Scratch& scratch() { return scratch_; }

  // Routes the creation and closing of sockets through this object; set once per handle,
  // which is never reset.
  void TrackSockets() { sockets_.Install(curl_); }
  // Wakes a transfer blocked on the handle's sockets at once, and refuses new ones; see
  // SocketTracker. Final, as CutOff() is; the handle must not be reused afterwards.
  void StopReading() { sockets_.StopReading(); }
  // Shuts down every open socket so that a blocked transfer returns at once, and refuses
  // new ones. Final; the handle must not be reused afterwards.
  void CutOff() { sockets_.CutOff(); }
  bool IsCutOff() { return sockets_.IsCutOff(); }
  bool TakeOutOfMemory() { return sockets_.TakeOutOfMemory(); }

  // What the pool that lends the handle keeps about it, read and written only under that
  // pool's lock, so that giving a handle back finds its place at once.
  struct PoolSlot {
    static constexpr size_t kNowhere = static_cast<size_t>(-1);
    size_t borrowed_index = kNowhere;  // its place in the pool's list of lent handles
    bool cut_off = false;              // forgotten by an abort; its borrower has not given it back
  };
  PoolSlot& pool_slot() { return pool_slot_; }

 private:
  SocketTracker sockets_;
  CURL* curl_;
  Scratch scratch_;
  // On a cache line of its own: the pool writes the slot of one handle while giving back
  // another, which would otherwise take the line of the first's scratch from the core of
  // the thread that is using it.
  alignas(64) PoolSlot pool_slot_;
};

}  // namespace tav
