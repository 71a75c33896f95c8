// Abort handles end the blocked calls of the thread they are bound to, whatever the call
// waits for, and leave the calls of other threads alone; against the stand-in services.
#include "api/call_abort.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "api/client_handle.h"
#include "client/sim_service.h"
#include "client/tav_client.h"
#include "serverless/direct_client_home.h"
#include "support/tav_test.h"
#include "transport/agent_connection.h"

using namespace tav;

namespace {

using tav_test::ClientPtr;
using tav_test::Error;
using tav_test::Eventually;
using tav_test::LogCapture;
using tav_test::SimReply;

// One call on a thread of its own, with an abort handle bound to that thread.
class AbortableCall {
 public:
  explicit AbortableCall(std::function<tav_error_t*()> call) {
    EXPECT_TAV_OK(tav_abort_new(&abort_));
    auto done = std::make_shared<std::promise<int>>();
    outcome_ = done->get_future();
    tav_abort_t* abort = abort_;
    // Detached, so that a call the abort fails to end is reported instead of hanging the test.
    std::thread([done, abort, call] {
      tav_error_free(tav_abort_bind_thread(abort));
      tav_error_t* error = call();
      const int code = error != nullptr ? error->code : 0;
      tav_error_free(error);
      tav_error_free(tav_abort_bind_thread(nullptr));
      done->set_value(code);
    }).detach();
  }
  ~AbortableCall() {
    // Still bound to the thread of a call that never returned, which keeps its state alive.
    tav_error_free(tav_abort_free(abort_));
  }
  AbortableCall(const AbortableCall&) = delete;
  AbortableCall& operator=(const AbortableCall&) = delete;

  void Fire() { EXPECT_TAV_OK(tav_abort_set(abort_, 1)); }
  bool Returned() { return outcome_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  // The code the call returned; -1 when it has not returned within a minute.
  int Code() {
    if (outcome_.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return -1;
    return outcome_.get();
  }

 private:
  tav_abort_t* abort_ = nullptr;
  std::future<int> outcome_;
};

struct RequestDeleter {
  void operator()(tav_http_request_t* request) const { tav_error_free(tav_http_request_free(request)); }
};
using RequestPtr = std::unique_ptr<tav_http_request_t, RequestDeleter>;

RequestPtr Get(const std::string& path) {
  tav_http_request_t* request = nullptr;
  EXPECT_TAV_OK(tav_http_request_alloc("GET", path.c_str(), nullptr, 0, &request));
  return RequestPtr(request);
}

// A round trip whose response, if any, is freed; returns the export's record.
tav_error_t* Roundtrip(const tav_client_t* client, const tav_http_request_t* request) {
  tav_http_response_t* response = nullptr;
  tav_error_t* error = tav_client_http_roundtrip(client, request, &response);
  tav_error_free(tav_http_response_free(response));
  return error;
}

// The stand-in of the suite, reached through the exports as a program reaches it.
class CallAbortTest : public tav_test::SimServiceTest {
 protected:
  void SetUp() override {
    SimServiceTest::SetUp();
    EXPECT_TAV_OK(tav_set_home(home_.path().c_str()));
    EXPECT_TAV_OK(tav_set_ipc_path(sim().SocketPath().c_str()));
    // Far beyond the test's own bounds: only an abort ends these calls in time.
    EXPECT_TAV_OK(tav_set_reconnection_policy(600000, nullptr, nullptr));
    SimReply hang;
    hang.hang = true;
    sim().Script("/hang", hang);
  }

  ClientPtr Connect() {
    tav_client_t* client = nullptr;
    EXPECT_TAV_OK(tav_connect_sso(&client));
    return ClientPtr(client);
  }

  tav_test::TempDir home_;
};

TEST_F(CallAbortTest, EndsABlockedRequestOfItsThreadAndNoOtherOne) {
  ClientPtr client = Connect();
  RequestPtr hang = Get("/hang");
  AbortableCall other([&] { return Roundtrip(client.get(), hang.get()); });
  ASSERT_TRUE(Eventually([this] { return sim().RequestsTo("/hang").size() == 1; }));
  AbortableCall aborted([&] { return Roundtrip(client.get(), hang.get()); });
  ASSERT_TRUE(Eventually([this] { return sim().RequestsTo("/hang").size() == 2; }));
  aborted.Fire();
  EXPECT_EQ(aborted.Code(), TAV_ERROR_ABORTED);
  EXPECT_FALSE(other.Returned());
  // The client serves the next request, from another thread as from the aborted one's.
  RequestPtr echo = Get("/echo/after");
  EXPECT_TAV_OK(Roundtrip(client.get(), echo.get()));
  EXPECT_TAV_OK(tav_client_abort_all(client.get()));
  EXPECT_EQ(other.Code(), TAV_ERROR_ABORTED);
}

TEST_F(CallAbortTest, EndsAKeySetFetchAndAWaitAtTheConcurrencyLimit) {
  EXPECT_TAV_OK(tav_set_max_concurrent_requests(1));
  ClientPtr client = Connect();
  SimReply hang;
  hang.hang = true;
  sim().Script("/idp/keys", hang);
  const std::string token = sim().SignToken(R"({"sub":"s","exp":4102444800})");
  AbortableCall verify([&] {
    return tav_client_verify_auth_token(client.get(), token.data(), unsigned(token.size()), nullptr, nullptr);
  });
  ASSERT_TRUE(Eventually([this] { return sim().RequestsTo("/idp/keys").size() == 1; }));
  // The fetch holds the only slot: this request waits at the gate.
  RequestPtr echo = Get("/echo/queued");
  AbortableCall queued([&] { return Roundtrip(client.get(), echo.get()); });
  auto& connection = static_cast<TavConnectionImpl&>(static_cast<TavClient&>(*client->client).Connection());
  ASSERT_TRUE(Eventually([&] { return connection.WaitingRequests() == 1; }));
  queued.Fire();
  EXPECT_EQ(queued.Code(), TAV_ERROR_ABORTED);
  verify.Fire();
  EXPECT_EQ(verify.Code(), TAV_ERROR_ABORTED);
  EXPECT_TRUE(sim().RequestsTo("/echo/queued").empty());
  // The slot came back.
  EXPECT_TAV_OK(Roundtrip(client.get(), echo.get()));
}

TEST_F(CallAbortTest, EndsAConnectWaitingBetweenAttempts) {
  EXPECT_TAV_OK(tav_set_ipc_path(home_.File("no-service.sock").c_str()));
  LogCapture log(2);
  tav_client_t* client = nullptr;
  AbortableCall connect([&] { return tav_connect_sso(&client); });
  ASSERT_TRUE(log.Await("retrying in "));
  connect.Fire();
  EXPECT_EQ(connect.Code(), TAV_ERROR_ABORTED);
  EXPECT_EQ(client, nullptr);
}

TEST_F(CallAbortTest, AFiredHandleEndsTheNextCallsAtOnceUntilItIsReset) {
  ClientPtr client = Connect();
  tav_abort_t* abort = nullptr;
  ASSERT_TAV_OK(tav_abort_new(&abort));
  EXPECT_TAV_OK(tav_abort_set(abort, 1));
  EXPECT_TAV_OK(tav_abort_bind_thread(abort));
  // Freed while bound: the binding keeps it in force.
  EXPECT_TAV_OK(tav_abort_free(abort));
  RequestPtr echo = Get("/echo/fired");
  Error fired(Roundtrip(client.get(), echo.get()));
  EXPECT_EQ(fired.code(), TAV_ERROR_ABORTED);
  EXPECT_EQ(fired.message(), "the call is aborted by the abort handle of its thread");
  Error ping(tav_client_ping(client.get()));
  EXPECT_EQ(ping.code(), TAV_ERROR_ABORTED);
  EXPECT_TRUE(sim().RequestsTo("/echo/fired").empty());
  EXPECT_TAV_OK(tav_abort_bind_thread(nullptr));
  EXPECT_TAV_OK(Roundtrip(client.get(), echo.get()));

  Error null_set(tav_abort_set(nullptr, 1));
  EXPECT_EQ(null_set.code(), TAV_ERROR_NULL_POINTER);
  Error null_new(tav_abort_new(nullptr));
  EXPECT_EQ(null_new.code(), TAV_ERROR_NULL_POINTER);
  Error null_free(tav_abort_free(nullptr));
  EXPECT_EQ(null_free.code(), TAV_ERROR_NULL_POINTER);
}

TEST_F(CallAbortTest, EndsAConfigurationWriteWaitingForALockAnotherProcessHolds) {
  const std::string file = home_.File("etc/velnor.yaml");
  EXPECT_TAV_OK(tav_config_set_value("velnor/a", "1"));
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    const int fd = open((file + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    const bool locked = fd >= 0 && flock(fd, LOCK_EX) == 0;
    char byte = locked ? 'l' : 'x';
    (void)!write(ready[1], &byte, 1);
    (void)!read(release[0], &byte, 1);
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'l');
  AbortableCall write_value([] { return tav_config_set_value("velnor/a", "2"); });
  // The writer has the lock file open once it waits for the lock.
  auto lock_file_open = [&] {
    DIR* fds = opendir("/proc/self/fd");
    bool found = false;
    for (dirent* entry = readdir(fds); entry != nullptr && !found; entry = readdir(fds)) {
      char target[4096];
      const ssize_t length = readlinkat(dirfd(fds), entry->d_name, target, sizeof target - 1);
      found = length > 0 && std::string(target, static_cast<size_t>(length)) == file + ".lock";
    }
    closedir(fds);
    return found;
  };
  ASSERT_TRUE(Eventually(lock_file_open));
  write_value.Fire();
  EXPECT_EQ(write_value.Code(), TAV_ERROR_ABORTED);
  (void)!write(release[1], "r", 1);
  waitpid(holder, nullptr, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
  EXPECT_EQ(tav_test::ReadFile(file).find("a: 2"), std::string::npos);
}

class ServerlessCallAbortTest : public tav_test::DirectClientHome {};

TEST_F(ServerlessCallAbortTest, EndsABlockedRequestAndTheClientServesTheNextOne) {
  WriteRegistration(Sim().HttpUrl(), false, Sim().HttpUrl());
  SimReply hang;
  hang.hang = true;
  Sim().Script("/hang", hang);
  Sim().Script("/after", SimReply{});
  ClientPtr client = NewClient();
  RequestPtr request = Get("/hang");
  AbortableCall call([&] { return Roundtrip(client.get(), request.get()); });
  ASSERT_TRUE(Eventually([] { return Sim().RequestsTo("/hang").size() == 1; }));
  call.Fire();
  EXPECT_EQ(call.Code(), TAV_ERROR_ABORTED);
  RequestPtr after = Get("/after");
  EXPECT_TAV_OK(Roundtrip(client.get(), after.get()));
}

}  // namespace
