// The library's connection to the agent-core service: libcurl exchanges over its UNIX
// socket or at the location it reports, through a pool of reused handles.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "api/mutex.h"
#include "transport/connection.h"
#include "transport/curl_options.h"
#include "transport/handle_pool.h"

namespace tav {

class TavConnectionImpl : public TavConnection {
 public:
  // Builds the object only; CreateTavConnection also discovers the location.
  TavConnectionImpl(const std::string& ipc_path, uint16_t max_concurrent);

  std::string Perform(const TavRequest& request) override;
  HttpReply PerformRaw(const TavRequest& request) override;
  HttpReply PerformRaw(const TavRequest& request, const std::vector<std::string>& more_lines) override;
  Exchanged Exchange(const TavRequest& request, const std::vector<std::string>& more_lines) override;
  std::string GetLocation() override;
  void RefreshLocation() override;
  void AbortAll() override;

  // Asks the service over its UNIX socket where it listens.
  std::string DiscoverLocation();
  // How many requests wait at the limit of concurrent exchanges right now.
  size_t WaitingRequests() { return pool_.WaitingBorrowers(); }

 private:
  friend std::shared_ptr<TavConnection> CreateTavConnection(const std::string& ipc_path, uint16_t max_concurrent);

  // One exchange on a borrowed handle, in steps: each sets the options it owns, to their
  // value or back to libcurl's default, as the handle keeps them from its last exchange.
  // An exchange that an abort cut off comes back as that abort (its count of cut-off
  // requests lowered), an exchange that the calling thread's abort handle ended too.
  Exchanged ExecuteRequest(CurlHandlesPool::Borrowed& borrowed, const TavRequest& request,
                           const std::vector<std::string>& more_lines);
  // The URL: the request's path at the reported location, or at localhost over the socket.
  void ApplyUrl(CURL* curl, const TavRequest& request, PooledHandle::Scratch& scratch) EXCLUDES(location_lock_);
  // The UNIX socket of a request over the socket, and whether its connection is kept;
  // returns the socket's path (in ipc_path_ or default_socket), NULL for none.
  const std::string* ApplySocket(CURL* curl, const TavRequest& request, bool reuse_unix_sockets,
                                 std::string& default_socket, KeptOptions& kept);
  // Fails with CallerAbortException when the request's progress callback stopped the
  // exchange, else with code 3 or 13.
  // An exception kept by a receiving callback is rethrown in place of the transfer failure.
  // A request over the socket (socket_path not empty) that cannot connect names the socket
  // and the system's reason after libcurl's text.
  [[noreturn]] void ThrowTransferFailure(CURL* curl, CURLcode rc, const char* error_buffer, const TavRequest& request,
                                         const ResponseReceiver& receiver, const std::string& socket_path);

  const std::string ipc_path_;  // empty: the default socket under the home directory
  CurlHandlesPool pool_;
  Mutex location_lock_;  // held for a copy or an assignment only
  std::string location_ GUARDED_BY(location_lock_);
  // Raised with every assignment of location_, so that a handle that built its URL from the
  // current location need not take the lock to copy it again.
  std::atomic<uint64_t> location_version_{0};
};

// The libcurl option that selects the method; CURLOPT_CUSTOMREQUEST takes the method's own
// text. Methods are compared exactly; any other throws code 6.
CURLoption MethodOption(const std::string& method);

// The location of a status reply body; code 4 when the body has none.
std::string ParseLocation(const std::string& body);

}  // namespace tav
