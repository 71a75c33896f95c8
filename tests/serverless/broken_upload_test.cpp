// Uploads to the management server over HTTPS that the server cuts off, with SIGPIPE left at
// its default disposition: a write to the dead connection that raised the signal would end
// the process, and the library must never change the disposition the host chose, not even
// for the length of a transfer. A process of its own, since dispositions are process-wide.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <thread>

#include "serverless/direct_client_home.h"

namespace {

using tav_test::ClientPtr;
using tav_test::Error;

class BrokenUploadTest : public tav_test::DirectClientHome {};

// Reads the disposition of SIGPIPE, without changing it, until told to stop.
class DispositionWatch {
 public:
  DispositionWatch() : thread_([this] { Run(); }) {}
  ~DispositionWatch() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long changes() const { return changes_; }
  long reads() const { return reads_; }

 private:
  void Run() {
    // At least one read, however soon the test stops it.
    do {
      struct sigaction now {};
      sigaction(SIGPIPE, nullptr, &now);
      if (now.sa_handler != SIG_DFL) ++changes_;
      ++reads_;
    } while (!stop_);
  }

  std::atomic<bool> stop_{false};
  std::atomic<long> changes_{0};
  std::atomic<long> reads_{0};
  std::thread thread_;
};

TEST_F(BrokenUploadTest, UploadsCutOffByTheServerFailWithoutTouchingSigpipe) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ASSERT_EQ(sigaction(SIGPIPE, &default_action, nullptr), 0);

  // The stand-in's certificate is self-signed.
  Write("etc/velnor.yaml", "tls:\n  insecure-skip-verify: true\n");
  WriteRegistration(Sim().HttpsUrl(), true, "");
  tav_test::SimReply cut;
  cut.cut_upload_after = 0;
  Sim().Script("/upload", cut);
  ClientPtr client = NewClient();

  // Far more than the socket buffers hold, so that the client is still writing when the
  // connection is reset.
  const std::string body(8 * 1024 * 1024, 'u');
  tav_http_request_t* request = nullptr;
  ASSERT_TAV_OK(tav_http_request_alloc("POST", "/upload", body.data(), static_cast<unsigned>(body.size()), &request));
  // A token of the caller's own: no token request comes before the upload.
  ASSERT_TAV_OK(tav_http_request_set_header(request, "Authorization", "Bearer caller-token"));

  constexpr int kUploads = 1000;
  int failed = 0;
  DispositionWatch watch;
  for (int i = 0; i < kUploads; ++i) {
    tav_http_response_t* response = nullptr;
    Error error(tav_client_http_roundtrip(client.get(), request, &response));
    if (!error.ok() && response == nullptr) ++failed;
    tav_error_free(tav_http_response_free(response));
  }
  watch.Stop();
  tav_error_free(tav_http_request_free(request));

  EXPECT_EQ(failed, kUploads);
  EXPECT_EQ(watch.changes(), 0) << "of " << watch.reads() << " reads";
  struct sigaction after {};
  sigaction(SIGPIPE, nullptr, &after);
  EXPECT_EQ(after.sa_handler, SIG_DFL);
  EXPECT_EQ(Sim().RequestsTo("/upload").size(), static_cast<size_t>(kUploads));
}

}  // namespace
