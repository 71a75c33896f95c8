/*
 * Exercises the library-wide settings through their C setters, reads the results back through
 * Settings(), and then drives Log to see which lines come out and where. The setters take no
 * handle, so every test works on the same shared state; the fixture holds a reset object for that
 * reason, and no test may count on a value left by another. The log tests change the level between
 * calls, because the level in force when a line is logged decides whether it passes.
 */
#include "api/settings.h"
#include "api/call_guard.h"
#include "api/log.h"
#include "support/tav_test.h"

using namespace tav;

namespace {

using tav_test::Error;
using tav_test::LogCapture;
using tav_test::ScopedEnv;
using tav_test::SettingsReset;

class SettingsTest : public ::testing::Test {
  SettingsReset reset_;
};

TEST_F(SettingsTest, DefaultsAreThoseDocumented) {
  const LibrarySettings& s = Settings();
  EXPECT_TRUE(s.verify_tls_peer);
  EXPECT_EQ(s.max_concurrent_requests, 32);
  EXPECT_EQ(s.retry_policy.time_budget_ms, 0u);
  EXPECT_EQ(s.reconnection_policy.time_budget_ms, 15000u);
  EXPECT_FALSE(s.reconnection_policy.decide);
  EXPECT_EQ(s.log_level, 0);
  EXPECT_EQ(s.timeout_ms, 0u);
}

TEST_F(SettingsTest, StringSettersRejectNull) {
  for (auto setter : {tav_set_home, tav_set_ipc_path, tav_set_unit_name}) {
    Error record(setter(nullptr));
    EXPECT_EQ(record.code(), TAV_ERROR_NULL_POINTER);
  }
  EXPECT_TAV_OK(tav_set_unit_name("unit-a"));
  EXPECT_EQ(Settings().unit_name, "unit-a");
}

// Levels 0 to 3 are in range, and 4 and -1 lie just outside. The level is first set to 2 because a
// refused call that fell back to the default 0 would otherwise look the same as one that kept the
// value.
TEST_F(SettingsTest, LogLevelOutsideRangeIsRefusedAndKept) {
  EXPECT_TAV_OK(tav_set_log_level(2));
  for (int level : {4, -1}) {
    Error record(tav_set_log_level(level));
    EXPECT_EQ(record.code(), TAV_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(record.message(), "Invalid argument is provided");
  }
  EXPECT_EQ(Settings().log_level, 2);
}

TEST_F(SettingsTest, PoliciesWrapCallbacks) {
  auto callback = [](const tav_error_t*, unsigned, void* user) -> unsigned char { return user != nullptr; };
  int marker = 0;
  EXPECT_TAV_OK(tav_set_retry_policy(700, callback, &marker));
  EXPECT_EQ(Settings().retry_policy.time_budget_ms, 700u);
  ASSERT_TRUE(Settings().retry_policy.decide);
  EXPECT_EQ(Settings().retry_policy.decide(nullptr, 0, &marker), 1);
  // A null callback must leave decide empty. A wrapper around the null pointer would test as set
  // and crash when called.
  EXPECT_TAV_OK(tav_set_reconnection_policy(50, nullptr, nullptr));
  EXPECT_FALSE(Settings().reconnection_policy.decide);
  EXPECT_TAV_OK(tav_set_timeout(2000));
  EXPECT_EQ(Settings().timeout_ms, 2000u);
}

TEST_F(SettingsTest, LogFiltersByLevelAndPrefixesLines) {
  std::vector<std::string> lines;
  tav_set_log_function(
      [](const char* line, void* user) { static_cast<std::vector<std::string>*>(user)->push_back(line); }, &lines);
  Log(kLogWarning, "hidden at level 0");
  EXPECT_TRUE(lines.empty());
  EXPECT_TAV_OK(tav_set_log_level(1));
  Log(kLogWarning, "shown");
  Log(kLogInfo, "too verbose");
  // A level below the error level 0 is dropped as well, so being under the threshold is not enough
  // to pass.
  Log(-1, "never");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "level=warn; message=shown");
  EXPECT_TAV_OK(tav_set_log_level(3));
  Log(kLogError, "e");
  Log(kLogInfo, "i");
  Log(kLogDebug, "d");
  EXPECT_EQ(lines[1], "level=err; message=e");
  EXPECT_EQ(lines[2], "level=inf; message=i");
  EXPECT_EQ(lines[3], "level=dbg; message=d");
  // The callback points at lines, which dies with this test, so it has to be removed first.
  tav_set_log_function(nullptr, nullptr);
}

TEST_F(SettingsTest, WithoutCallbackLinesGoToStandardOutput) {
  testing::internal::CaptureStdout();
  Log(kLogError, "to stdout");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "level=err; message=to stdout\n");
}

}  // namespace
