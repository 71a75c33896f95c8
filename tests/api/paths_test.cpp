// The home directory and the small path helpers the configuration files are found with.
#include "api/paths.h"

#include "support/tav_test.h"

using namespace tav;

namespace {

using tav_test::Error;
using tav_test::ScopedEnv;
using tav_test::SettingsReset;

// tav_set_home changes a setting that outlasts the call, so every test of this fixture gets its
// own SettingsReset around it.
class HomePath : public ::testing::Test {
  SettingsReset reset_;
};

// A setting wins over VELNOR_HOME, which wins over the default. One trailing slash is dropped, so
// "/two//" becomes "/two/", and "/" becomes empty and counts as not set.
TEST_F(HomePath, SettingThenEnvironmentThenDefault) {
  struct {
    const char* setting;
    const char* env;
    std::string expected;
  } cases[] = {
      {"", nullptr, "/opt/pellmar"},  {"", "/from/env", "/from/env"},
      {"/set", "/from/env", "/set"},  {"/with/slash/", nullptr, "/with/slash"},
      {"/", nullptr, "/opt/pellmar"}, {"/two//", nullptr, "/two/"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("VELNOR_HOME", c.env);
    EXPECT_TAV_OK(tav_set_home(c.setting));
    EXPECT_EQ(GetHomePath(), c.expected) << c.setting;
  }
}

TEST_F(HomePath, ExportFollowsTheStringOutRule) {
  ScopedEnv env("VELNOR_HOME", nullptr);
  char buffer[32];
  unsigned required = 0;
  // Size 0 works as a query: "/opt/pellmar" has 12 characters, so 13 with the terminator are
  // required.
  Error too_small(tav_get_home_path(buffer, 0, &required));
  EXPECT_EQ(too_small.code(), TAV_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(required, 13u);
  EXPECT_TAV_OK(tav_get_home_path(buffer, sizeof buffer, &required));
  EXPECT_STREQ(buffer, "/opt/pellmar");
  // The leading slash does not make the second path absolute; it is still placed below the home
  // directory.
  EXPECT_EQ(JoinPath(GetHomePath(), "/var/run/velnor/velnor.sock"), "/opt/pellmar/var/run/velnor/velnor.sock");
  Error no_buffer(tav_get_home_path(nullptr, 4, &required));
  EXPECT_EQ(no_buffer.code(), TAV_ERROR_NULL_POINTER);
  // Four bytes would be too few as well, but the missing size pointer is reported first.
  Error no_size(tav_get_home_path(buffer, 4, nullptr));
  EXPECT_EQ(no_size.code(), TAV_ERROR_NULL_POINTER);
}

// One slash at the end of the base is dropped before joining, so "/a//" and "/b" give "/a//b". An
// empty base adds no slash, and an empty path leaves none at the end.
TEST(Paths, JoinPath) {
  struct {
    std::string base, path, joined;
  } cases[] = {{"/a/", "b", "/a/b"}, {"/a", "/b", "/a/b"}, {"", "b", "b"},
               {"/a", "", "/a"},     {"/a/", "", "/a"},    {"/a//", "/b", "/a//b"}};
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.base, c.path), c.joined) << c.base << " + " << c.path;
}

// Keys, file paths and the no-proxy list are all split here.
TEST(Paths, SplitAt) {
  struct {
    std::string text;
    EmptyParts empty;
    std::vector<std::string> parts;
  } cases[] = {
      {"registration/metadata/zmq_gateway", EmptyParts::kKeep, {"registration", "metadata", "zmq_gateway"}},
      {"a/b/", EmptyParts::kKeep, {"a", "b"}},
      {"a//b", EmptyParts::kKeep, {"a", "", "b"}},
      {"/a", EmptyParts::kKeep, {"", "a"}},
      {"", EmptyParts::kKeep, {}},
      {"//a//b//", EmptyParts::kSkip, {"a", "b"}},
      {"/", EmptyParts::kSkip, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitAt(c.text, '/', c.empty), c.parts) << c.text;
  EXPECT_EQ(SplitAt("h1,,h2,", ','), (std::vector<std::string>{"h1", "", "h2"}));
}

}  // namespace
