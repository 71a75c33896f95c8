#include "transport/socket_tracker.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

namespace tav {

void SocketTracker::Install(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &SocketTracker::OpenSocket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, &SocketTracker::CloseSocket);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, this);
}

void SocketTracker::ShutDown(int how) {
  MutexLock guard(lock_);
  cut_off_.store(true, std::memory_order_release);
  for (curl_socket_t socket : open_sockets_) shutdown(socket, how);
}

void SocketTracker::StopReading() { ShutDown(SHUT_RD); }

void SocketTracker::CutOff() { ShutDown(SHUT_RDWR); }

void SocketTracker::Rearm() {
  MutexLock guard(lock_);
  cut_off_.store(false, std::memory_order_release);
}

bool SocketTracker::TakeOutOfMemory() {
  MutexLock guard(lock_);
  const bool out_of_memory = out_of_memory_;
  out_of_memory_ = false;
  return out_of_memory;
}

curl_socket_t SocketTracker::OpenSocket(void* self, curlsocktype /*purpose*/, curl_sockaddr* address) {
  auto* tracker = static_cast<SocketTracker*>(self);
  MutexLock guard(tracker->lock_);
  if (tracker->cut_off_.load(std::memory_order_relaxed)) return CURL_SOCKET_BAD;
  // Not inherited by a program that another thread starts with fork and exec.
  curl_socket_t socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (socket == CURL_SOCKET_BAD) return CURL_SOCKET_BAD;
  try {
    tracker->open_sockets_.push_back(socket);
  } catch (const std::exception&) {
    // An untracked socket could not be cut off; refuse it rather than lose the abort.
    close(socket);
    tracker->out_of_memory_ = true;
    return CURL_SOCKET_BAD;
  }
  return socket;
}

int SocketTracker::CloseSocket(void* self, curl_socket_t socket) {
  auto* tracker = static_cast<SocketTracker*>(self);
  MutexLock guard(tracker->lock_);
  auto& sockets = tracker->open_sockets_;
  sockets.erase(std::remove(sockets.begin(), sockets.end(), socket), sockets.end());
  // Closed under the lock, so CutOff never sees a number that is already free for reuse.
  return close(socket);
}

}  // namespace tav
