// The home directory and the small path helpers the configuration files are found with.
#include "api/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include "support/tav_test.h"

using namespace tav;

namespace {

using tav_test::Error;
using tav_test::ScopedEnv;
using tav_test::SettingsReset;
using tav_test::TempDir;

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

// A trailing slash adds no empty part, but a double slash inside does. DirName keeps the final
// slash and returns a name without any slash unchanged, so its result is not always a directory.
TEST(Paths, SplitAndDirName) {
  EXPECT_EQ(SplitPath("registration/metadata/zmq_gateway"),
            (std::vector<std::string>{"registration", "metadata", "zmq_gateway"}));
  EXPECT_EQ(SplitPath("a/b/"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(SplitPath("a//b"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(SplitPath("").empty());
  EXPECT_EQ(DirName("/x/y/z.yaml"), "/x/y/");
  EXPECT_EQ(DirName("/top.yaml"), "/");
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
  // The mask removes the file type bits, leaving only the permissions to compare.
  EXPECT_EQ(info.st_mode & 0777, 0755u);

  // Parents that exist already are no failure, and a folder reached through a link counts.
  ASSERT_EQ(symlink(dir.File("x").c_str(), dir.File("link").c_str()), 0);
  // link/y is the existing x/y seen through the link, so success here needs no new folder.
  EXPECT_EQ(MakeParentDirs(dir.File("link/y/other.yaml")), 0);
  EXPECT_TRUE(IsDirectory(dir.File("link")));

  tav_test::WriteFile(dir.File("blocker"), "a file, not a folder");
  // A regular file stands where a parent folder is needed; the call must fail and leave that file
  // in place.
  EXPECT_EQ(MakeParentDirs(dir.File("blocker/inner/file")), -1);
  EXPECT_FALSE(IsDirectory(dir.File("blocker")));
  EXPECT_FALSE(IsDirectory(dir.File("missing")));
}

}  // namespace
