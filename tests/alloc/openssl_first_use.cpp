// The first key-pair call of a process with one of its allocations failing in turn, as
// under memory pressure at a program's start: the call fails with code 2 (or a failure
// OpenSSL misreports), and key generation works again on the next call. Each run is a
// child of its own that has not used OpenSSL before, so that every run meets OpenSSL's
// first use. Only what OpenSSL sets up for the whole process it never repeats: when that
// failed, the next call says so. TAV_ALLOC_TORTURE_FULL=1 tries every allocation.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "failing_allocator.h"
#include "tav.h"

namespace {

// What one child saw, in a fixed record: it crosses a pipe.
struct ChildRun {
  long made = 0;  // allocations of the first call
  int first = -1;
  int second = -1;  // -1: not made, the first call worked
  char first_message[256] = {};
  char second_message[256] = {};
  bool setup_broken = false;  // OpenSSL can no longer set up its state for the process
  bool ended = false;
};

int Generate(char* message, size_t size) {
  tav_keypair_t* keypair = nullptr;
  tav_error_t* error = tav_generate_rsa_keypair(&keypair);
  const int code = error != nullptr ? error->code : 0;
  if (error != nullptr && error->message != nullptr) std::snprintf(message, size, "%s", error->message);
  tav_error_free(error);
  if (keypair != nullptr) tav_error_free(tav_keypair_free(keypair));
  return code;
}

ChildRun InChild(long fail_at) {
  ChildRun run;
  int channel[2];
  if (pipe(channel) != 0) return run;
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    tav_set_log_function([](const char*, void*) {}, nullptr);
    alloc_torture::Arm(fail_at);
    run.first = Generate(run.first_message, sizeof run.first_message);
    run.made = alloc_torture::Disarm();
    if (run.first != 0) run.second = Generate(run.second_message, sizeof run.second_message);
    ERR_raise(ERR_LIB_USER, ERR_R_INIT_FAIL);
    run.setup_broken =
        OPENSSL_init_crypto(0, nullptr) != 1 || OSSL_LIB_CTX_get0_global_default() == nullptr || ERR_get_error() == 0;
    run.ended = true;
    const ssize_t written = write(channel[1], &run, sizeof run);
    _exit(written == static_cast<ssize_t>(sizeof run) ? 0 : 1);
  }
  close(channel[1]);
  ChildRun received;
  const ssize_t got = child > 0 ? read(channel[0], &received, sizeof received) : 0;
  close(channel[0]);
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
  return got == static_cast<ssize_t>(sizeof received) ? received : run;
}

// Every one of the first allocations, where OpenSSL sets up what it keeps, then a sample
// of the key generation itself: each run costs a key generation or two.
long Step(long n) {
  if (std::getenv("TAV_ALLOC_TORTURE_FULL") != nullptr) return 1;
  return n < 150 ? 1 : 97;
}

// OpenSSL reports some failed allocations of its own as other failures.
bool MisreportedByOpenSsl(const ChildRun& run) {
  return run.first == TAV_ERROR_INTERNAL && std::strstr(run.first_message, "error:") != nullptr;
}

TEST(OpenSslFirstUse, AFailedFirstKeyPairCallLeavesKeyGenerationWorking) {
  const ChildRun normal = InChild(0);
  ASSERT_TRUE(normal.ended);
  ASSERT_EQ(normal.first, 0) << normal.first_message;
  long broken_setups = 0;
  for (long n = 1; n <= normal.made; n += Step(n)) {
    const ChildRun run = InChild(n);
    ASSERT_TRUE(run.ended) << "the child with allocation " << n << " failing ended abnormally";
    const std::string where = "allocation " + std::to_string(n) + " of " + std::to_string(normal.made);
    EXPECT_TRUE(run.first == 0 || run.first == TAV_ERROR_NO_MEMORY || MisreportedByOpenSsl(run))
        << where << ": code " << run.first << " '" << run.first_message << "'";
    if (run.first == 0) continue;
    if (run.setup_broken) {
      ++broken_setups;
      EXPECT_EQ(run.first, TAV_ERROR_NO_MEMORY) << where << ": '" << run.first_message << "'";
      EXPECT_EQ(run.second, TAV_ERROR_INTERNAL) << where;
      EXPECT_STREQ(run.second_message,
                   "OpenSSL could not set up the state it keeps for the process and its threads, and does not "
                   "repeat a setup that failed")
          << where;
    } else {
      EXPECT_EQ(run.second, 0) << where << ": the call after it failed with code " << run.second << " '"
                               << run.second_message << "'";
    }
    if (HasFailure()) break;  // the first fault is the one to look at
  }
  std::printf("%ld allocations in the first call; %ld runs broke OpenSSL's own setup for the process\n", normal.made,
              broken_setups);
}

}  // namespace
