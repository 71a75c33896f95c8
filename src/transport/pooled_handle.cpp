#include "transport/pooled_handle.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

void PooledHandle::TrackSockets() {
  curl_easy_setopt(curl_, CURLOPT_OPENSOCKETFUNCTION, &PooledHandle::OpenSocket);
  curl_easy_setopt(curl_, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(curl_, CURLOPT_CLOSESOCKETFUNCTION, &PooledHandle::CloseSocket);
  curl_easy_setopt(curl_, CURLOPT_CLOSESOCKETDATA, this);
}

void PooledHandle::CutOff() {
  MutexLock guard(sockets_lock_);
  cut_off_ = true;
  for (curl_socket_t socket : open_sockets_) shutdown(socket, SHUT_RDWR);
}

curl_socket_t PooledHandle::OpenSocket(void* self, curlsocktype /*purpose*/, curl_sockaddr* address) {
  auto* handle = static_cast<PooledHandle*>(self);
  MutexLock guard(handle->sockets_lock_);
  if (handle->cut_off_) return CURL_SOCKET_BAD;
  curl_socket_t socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (socket == CURL_SOCKET_BAD) return CURL_SOCKET_BAD;
  try {
    handle->open_sockets_.push_back(socket);
  } catch (const std::exception&) {
    // An untracked socket could not be cut off; refuse it rather than lose the abort.
    close(socket);
    return CURL_SOCKET_BAD;
  }
  return socket;
}

int PooledHandle::CloseSocket(void* self, curl_socket_t socket) {
  auto* handle = static_cast<PooledHandle*>(self);
  MutexLock guard(handle->sockets_lock_);
  auto& sockets = handle->open_sockets_;
  sockets.erase(std::remove(sockets.begin(), sockets.end(), socket), sockets.end());
  // Closed under the lock, so CutOff never sees a number that is already free for reuse.
  return close(socket);
}

}  // namespace tav
