#include <sys/stat.h>

#include "api/call_guard.h"
#include "api/log.h"
#include "api/paths.h"
#include "api/settings.h"
#include "support/tav_test.h"

namespace {

using tav_test::Error;
using tav_test::LogCapture;
using tav_test::ScopedEnv;
using tav_test::SettingsReset;
using tav_test::TempDir;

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
  EXPECT_TAV_OK(tav_set_reconnection_policy(50, nullptr, nullptr));
  EXPECT_FALSE(Settings().reconnection_policy.decide);
  EXPECT_TAV_OK(tav_set_timeout(2000));
  EXPECT_EQ(Settings().timeout_ms, 2000u);
}

TEST_F(SettingsTest, LogFiltersByLevelAndPrefixesLines) {
  std::vector<std::string> lines;
  tav_set_log_function([](const char* line, void* user) { static_cast<std::vector<std::string>*>(user)->push_back(line); },
                       &lines);
  Log(kLogWarning, "hidden at level 0");
  EXPECT_TRUE(lines.empty());
  EXPECT_TAV_OK(tav_set_log_level(1));
  Log(kLogWarning, "shown");
  Log(kLogInfo, "too verbose");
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
  tav_set_log_function(nullptr, nullptr);
}

TEST_F(SettingsTest, WithoutCallbackLinesGoToStandardOutput) {
  testing::internal::CaptureStdout();
  Log(kLogError, "to stdout");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "level=err; message=to stdout\n");
}

TEST_F(SettingsTest, HomePathResolution) {
  struct {
    const char* setting;
    const char* env;
    std::string expected;
  } cases[] = {
      {"", nullptr, "/opt/pellmar"},     {"", "/from/env", "/from/env"},   {"/set", "/from/env", "/set"},
      {"/with/slash/", nullptr, "/with/slash"}, {"/", nullptr, "/opt/pellmar"}, {"/two//", nullptr, "/two/"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("VELNOR_HOME", c.env);
    EXPECT_TAV_OK(tav_set_home(c.setting));
    EXPECT_EQ(GetHomePath(), c.expected) << c.setting;
  }
}

TEST_F(SettingsTest, GetHomePathExportFollowsTheStringOutRule) {
  ScopedEnv env("VELNOR_HOME", nullptr);
  char buffer[32];
  unsigned required = 0;
  Error too_small(tav_get_home_path(buffer, 0, &required));
  EXPECT_EQ(too_small.code(), TAV_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(required, 13u);
  EXPECT_TAV_OK(tav_get_home_path(buffer, sizeof buffer, &required));
  EXPECT_STREQ(buffer, "/opt/pellmar");
  EXPECT_EQ(JoinPath(GetHomePath(), "/var/run/velnor/velnor.sock"), "/opt/pellmar/var/run/velnor/velnor.sock");
  Error no_buffer(tav_get_home_path(nullptr, 4, &required));
  EXPECT_EQ(no_buffer.code(), TAV_ERROR_NULL_POINTER);
  Error no_size(tav_get_home_path(buffer, 4, nullptr));
  EXPECT_EQ(no_size.code(), TAV_ERROR_NULL_POINTER);
}

TEST(Paths, JoinPath) {
  struct {
    std::string base, path, joined;
  } cases[] = {{"/a/", "b", "/a/b"}, {"/a", "/b", "/a/b"}, {"", "b", "b"},
               {"/a", "", "/a"},     {"/a/", "", "/a"},    {"/a//", "/b", "/a//b"}};
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.base, c.path), c.joined) << c.base << " + " << c.path;
}

TEST(Paths, SplitAndDirName) {
  EXPECT_EQ(SplitPath("registration/metadata/zmq_gateway"),
            (std::vector<std::string>{"registration", "metadata", "zmq_gateway"}));
  EXPECT_EQ(SplitPath("a/b/"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(SplitPath("a//b"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(SplitPath("").empty());
  EXPECT_EQ(DirName("/x/y/z.yaml"), "/x/y/");
  EXPECT_EQ(DirName("plain"), "plain");
}

TEST(Paths, MakeParentDirsCreatesEveryParentButNotTheFile) {
  TempDir dir;
  const std::string file = dir.File("x/y/z.yaml");
  EXPECT_EQ(MakeParentDirs(file), 0);
  EXPECT_TRUE(IsDirectory(dir.File("x")));
  EXPECT_TRUE(IsDirectory(dir.File("x/y")));
  EXPECT_FALSE(IsDirectory(file));
  struct stat info;
  ASSERT_EQ(stat(file.c_str(), &info), -1);
  ASSERT_EQ(stat(dir.File("x/y").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);

  tav_test::WriteFile(dir.File("blocker"), "a file, not a folder");
  EXPECT_EQ(MakeParentDirs(dir.File("blocker/inner/file")), -1);
}

}  // namespace
