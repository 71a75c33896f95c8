// The connection to the local agent-core service.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/http_reply.h"
#include "api/http_request.h"

namespace tav {

class TavConnection {
 public:
  virtual ~TavConnection() = default;
  // Sends the request and returns the body of a 2xx reply; other replies throw.
  virtual std::string Perform(const TavRequest& request) = 0;
  // Sends the request and returns the reply whatever its status; transport failures throw.
  virtual HttpReply PerformRaw(const TavRequest& request) = 0;
  // The same with more header lines after the request's own, without copying the request
  // (its body may be large). This default copies it.
  virtual HttpReply PerformRaw(const TavRequest& request, const std::vector<std::string>& more_lines);
  // The same, where an abort that ends the exchange is the value returned, not thrown: what
  // the caller's round trip carries up to its export. This default never returns one.
  virtual Exchanged Exchange(const TavRequest& request, const std::vector<std::string>& more_lines);
  virtual std::string GetLocation() = 0;
  virtual void RefreshLocation() = 0;
  // Cuts off every exchange in flight; each fails with code 12. Never fails.
  virtual void AbortAll() = 0;
};

// Builds the connection and discovers the service's location over the UNIX socket.
// An empty ipc_path means the default socket under the home directory.
std::shared_ptr<TavConnection> CreateTavConnection(const std::string& ipc_path, uint16_t max_concurrent);

// base + path with exactly one "/" at the seam when either side has one.
std::string JoinUrl(const std::string& base, const std::string& path);
// The same, appended to out.
void AppendJoinedUrl(std::string& out, const std::string& base, const std::string& path);

}  // namespace tav
