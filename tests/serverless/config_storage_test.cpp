// Saving configuration files: modes, saves that fail, concurrent writers.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "config_home.h"

namespace {

using tav_test::Error;

// Entries of a directory, "." and ".." left out.
std::vector<std::string> List(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

class ConfigStorage : public tav_test::ConfigHome {
 protected:
  ConfigStorage() : old_umask_(umask(022)) {}
  ~ConfigStorage() override { umask(old_umask_); }

 private:
  mode_t old_umask_;
};

TEST_F(ConfigStorage, CreatedFilesAndDirectoriesGetTheirModes) {
  EXPECT_TAV_OK(tav_config_set_value("reg/registration/server", "s1"));
  EXPECT_TAV_OK(tav_config_set_value("oauth/client/secret", "s3cret"));
  EXPECT_EQ(Mode("var"), 0755);
  EXPECT_EQ(Mode("var/velnor"), 0755);
  EXPECT_EQ(Mode("var/velnor/reg.yml"), 0644);
  EXPECT_EQ(Mode("var/velnor/oauth.yml"), 0600);  // holds the client secret
  EXPECT_EQ(List(Path("var/velnor")), (std::vector<std::string>{"oauth.yml", "reg.yml"})) << "no temporary files";
}

TEST_F(ConfigStorage, SaveKeepsThePermissionsOfTheOldFile) {
  Write("etc/velnor.yaml", "a: 1\n");
  ASSERT_EQ(chmod(Path("etc/velnor.yaml").c_str(), 0640), 0);
  Write("var/velnor/oauth.yml", "idp: {}\n");
  ASSERT_EQ(chmod(Path("var/velnor/oauth.yml").c_str(), 0644), 0);
  EXPECT_TAV_OK(tav_config_set_value("velnor/b", "2"));
  EXPECT_TAV_OK(tav_config_set_value("oauth/client/id", "c"));
  EXPECT_EQ(Mode("etc/velnor.yaml"), 0640);
  EXPECT_EQ(Mode("var/velnor/oauth.yml"), 0644);
}

TEST_F(ConfigStorage, SaveThatCannotWriteFails) {
  // The target is a directory, and the parent of a target is a regular file.
  Write("etc/velnor.yaml/inside", "kept");
  Write("var", "not a directory");
  Error over_directory(tav_config_set_value("velnor/a", "x"));
  Error below_file(tav_config_set_value("reg/a", "x"));
  EXPECT_EQ(over_directory.code(), TAV_ERROR_INTERNAL);
  EXPECT_NE(over_directory.message().find(Path("etc/velnor.yaml")), std::string::npos) << over_directory.message();
  EXPECT_EQ(below_file.code(), TAV_ERROR_INTERNAL);
  EXPECT_NE(below_file.message().find(Path("var/velnor/reg.yml")), std::string::npos) << below_file.message();
  EXPECT_EQ(Read("etc/velnor.yaml/inside"), "kept");
  EXPECT_EQ(Read("var"), "not a directory");
  EXPECT_EQ(List(Path("etc")), std::vector<std::string>{"velnor.yaml"});
}

TEST_F(ConfigStorage, SaveThatFailsHalfwayLeavesTheOldFile) {
  const std::string old_content = "a: old\n";
  Write("etc/velnor.yaml", old_content);
  // A file size limit makes the write of the new, longer document fail part way.
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  small.rlim_cur = 64;
  sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Error error(tav_config_set_value("velnor/a", std::string(4096, 'x').c_str()));
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);

  EXPECT_EQ(error.code(), TAV_ERROR_INTERNAL);
  EXPECT_NE(error.message().find("File too large"), std::string::npos) << error.message();
  EXPECT_EQ(Read("etc/velnor.yaml"), old_content);
  EXPECT_EQ(List(Path("etc")), std::vector<std::string>{"velnor.yaml"});
}

TEST_F(ConfigStorage, ConcurrentWritersKeepEachOthersValues) {
  const int kRounds = 40;
  auto writer = [&](const std::string& prefix) {
    for (int i = 0; i < kRounds; ++i) {
      std::string key = "velnor/" + prefix + "/k" + std::to_string(i);
      EXPECT_TAV_OK(tav_config_set_value(key.c_str(), std::to_string(i).c_str()));
    }
  };
  std::thread first(writer, "first");
  std::thread second(writer, "second");
  first.join();
  second.join();
  for (const char* prefix : {"first", "second"}) {
    for (int i = 0; i < kRounds; ++i) {
      std::string key = std::string("velnor/") + prefix + "/k" + std::to_string(i);
      EXPECT_EQ(Get(key).value, std::to_string(i)) << key;
    }
  }
}

}  // namespace
