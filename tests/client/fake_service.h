// A service-backed client over a fake connection that answers by request path, for the
// tests of the client operations.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/client_handle.h"
#include "client/tav_client.h"
#include "support/fake_connection.h"
#include "support/tav_test.h"

using namespace tav;

namespace tav_test {

class FakeServiceTest : public ::testing::Test {
 protected:
  FakeServiceTest() {
    connection = std::make_shared<FakeConnection>([this](const TavRequest& request) { return Answer(request); });
    handle.client = std::make_unique<TavClient>(connection);
    client().SetAccessToken("agent-token");
    client().SetOAuth2Credentials("client-id", "client-secret");
    On("/idp/token", {MakeReply(200, R"({"access_token":"refreshed-token"})")});
  }

  TavClient& client() { return static_cast<TavClient&>(*handle.client); }

  // Replies for one path (query included), in turn; the last one keeps answering.
  void On(const std::string& path, std::vector<HttpReply> replies) {
    std::lock_guard<std::mutex> guard(lock_);
    replies_[path] = std::deque<HttpReply>(replies.begin(), replies.end());
  }

  // Requests sent to paths that start with the prefix.
  std::vector<TavRequest> Sent(const std::string& prefix) const {
    std::vector<TavRequest> found;
    for (const TavRequest& request : connection->Requests()) {
      if (request.path.compare(0, prefix.size(), prefix) == 0) found.push_back(request);
    }
    return found;
  }

  SettingsReset settings;
  std::shared_ptr<FakeConnection> connection;
  tav_client handle;

 protected:
  // The scripted reply for the request's path; 404 for paths without a script.
  HttpReply Answer(const TavRequest& request) {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = replies_.find(request.path);
    if (found == replies_.end()) return MakeReply(404, "no script for " + request.path);
    HttpReply reply = found->second.front();
    if (found->second.size() > 1) found->second.pop_front();
    return reply;
  }

 private:
  std::mutex lock_;  // guards replies_
  std::map<std::string, std::deque<HttpReply>> replies_;
};

// A reply of the service itself: JSON error body in its domain.
inline HttpReply ServiceError(int status, const std::string& domain, const std::string& code = "") {
  return MakeReply(status, R"({"domain":")" + domain + R"(","code":")" + code + R"("})", true);
}

}  // namespace tav_test
