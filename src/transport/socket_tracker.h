// The sockets libcurl opens through one easy handle, so that an abort can shut them down
// and cut off a transfer that is blocked waiting for the server.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <vector>

#include "api/mutex.h"

namespace tav {

class SocketTracker {
 public:
  // Routes the creation and closing of the handle's sockets through this object. libcurl
  // keeps the routing with each connection it opens, so the object must outlive the handle.
  void Install(CURL* curl);
  // Shuts down reading on every open socket, which wakes a transfer blocked on it at once
  // (on Linux this also ends a TCP connect in progress) and costs no packet: the transfer
  // closes its connection itself, on its own thread. Refuses new sockets until Rearm(): on
  // a reused connection libcurl would otherwise send the request again on a fresh one.
  void StopReading() EXCLUDES(lock_);
  // StopReading(), and the sending side of every socket still open shut down too, for a
  // transfer that waits only to send.
  void CutOff() EXCLUDES(lock_);
  // Lets new sockets be opened again, for a handle that is used after an abort.
  void Rearm() EXCLUDES(lock_);
  // Lock-free: every exchange asks it as it gives its handle back.
  bool IsCutOff() const { return cut_off_.load(std::memory_order_acquire); }
  // Whether a socket was refused since the last call because there was no memory to track
  // it: libcurl reports that as a failed connection.
  bool TakeOutOfMemory() EXCLUDES(lock_);

 private:
  void ShutDown(int how) EXCLUDES(lock_);
  static curl_socket_t OpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int CloseSocket(void* self, curl_socket_t socket);

  Mutex lock_;
  // Descriptors libcurl opened through OpenSocket and has not closed yet. Only these may be
  // shut down: a number libcurl has closed may already belong to someone else.
  std::vector<curl_socket_t> open_sockets_ GUARDED_BY(lock_);
  // Written under lock_, so that OpenSocket's check and the socket it then tracks are one
  // step for ShutDown; read without it by IsCutOff.
  std::atomic<bool> cut_off_{false};
  bool out_of_memory_ GUARDED_BY(lock_) = false;
};

}  // namespace tav
