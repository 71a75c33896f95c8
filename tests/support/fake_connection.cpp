/*
 * Answers requests from a handler supplied by the test and records them, while refreshes and
 * aborts are merely counted. Perform runs through PerformRaw, so a request is recorded once
 * whichever entry is used, and EnsureSuccess sees the reply before its body is returned.
 */
#include "support/fake_connection.h"

namespace tav_test {

FakeConnection::FakeConnection(Handler handler) : handler_(std::move(handler)) {}

HttpReply FakeConnection::PerformRaw(const TavRequest& request) {
  // The handler is copied under the lock and called after its release, so it may call Requests()
  // or SetHandler() on this connection without deadlocking, and a slow one does not hold up other
  // threads.
  Handler handler;
  {
    std::lock_guard<std::mutex> guard(lock_);
    requests_.push_back(request);
    handler = handler_;
  }
  if (!handler) return MakeReply(200, "{}", true);
  HttpReply reply = handler(request);
  // Replaces any url the handler set, for example with "GET /x".
  reply.url = request.method + " " + request.path;
  return reply;
}

std::string FakeConnection::Perform(const TavRequest& request) {
  HttpReply reply = PerformRaw(request);
  EnsureSuccess(reply);
  return reply.body;
}

std::string FakeConnection::GetLocation() {
  std::lock_guard<std::mutex> guard(lock_);
  return location;
}

void FakeConnection::RefreshLocation() {
  std::lock_guard<std::mutex> guard(lock_);
  ++refresh_count_;
}

void FakeConnection::AbortAll() {
  std::lock_guard<std::mutex> guard(lock_);
  ++abort_count_;
}

void FakeConnection::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> guard(lock_);
  handler_ = std::move(handler);
}

std::vector<TavRequest> FakeConnection::Requests() const {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

int FakeConnection::refresh_count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return refresh_count_;
}

int FakeConnection::abort_count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return abort_count_;
}

HttpReply MakeReply(int status, const std::string& body, bool json) {
  HttpReply reply;
  reply.status = status;
  reply.body = body;
  // The list mimics a raw header block: status line first, empty line last. Status 404 without
  // JSON gives "HTTP/1.1 404 X" and "".
  reply.headers.push_back("HTTP/1.1 " + std::to_string(status) + " X");
  if (json) reply.headers.push_back("Content-Type: application/json");
  reply.headers.push_back("");
  return reply;
}

}  // namespace tav_test
