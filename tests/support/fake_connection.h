// A connection that answers from a handler in the test and records what it was asked,
// for client tests that need no stand-in process.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "api/error.h"
#include "transport/connection.h"

using namespace tav;

namespace tav_test {

class FakeConnection : public TavConnection {
 public:
  // Returns the reply for a request, or throws (for example TavErrorException code 3).
  using Handler = std::function<HttpReply(const TavRequest&)>;

  explicit FakeConnection(Handler handler = nullptr);

  std::string Perform(const TavRequest& request) override;
  HttpReply PerformRaw(const TavRequest& request) override;
  std::string GetLocation() override;
  void RefreshLocation() override;
  void AbortAll() override;

  void SetHandler(Handler handler);
  std::vector<TavRequest> Requests() const;
  int refresh_count() const;
  int abort_count() const;
  std::string location = "http://127.0.0.1:1";

 private:
  mutable std::mutex lock_;  // guards every field below
  Handler handler_;
  std::vector<TavRequest> requests_;
  int refresh_count_ = 0;
  int abort_count_ = 0;
};

// A reply with the status and body; JSON error bodies get "Content-Type: application/json".
HttpReply MakeReply(int status, const std::string& body = "", bool json = false);

}  // namespace tav_test
