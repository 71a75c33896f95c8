// A scratch home directory for the configuration tests, with small helpers around the
// configuration exports.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/tav_test.h"
#include "tav.h"

namespace tav_test {

// What tav_config_get_value gave back: the value, or the code and message of its error.
struct ConfigRead {
  int code = 0;
  std::string message;
  std::string value;
};

// The names in a directory other than etc/velnor.yaml and its lock file: what a save of
// that file may have left behind.
inline std::vector<std::string> Leftovers(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return {"cannot list " + directory};
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && name != "velnor.yaml" && name != "velnor.yaml.lock") names.push_back(name);
  }
  closedir(dir);
  return names;
}

class ConfigHome : public ::testing::Test {
 protected:
  ConfigHome() { EXPECT_TAV_OK(tav_set_home(home_.path().c_str())); }

  std::string Path(const std::string& relative) const { return home_.File(relative); }
  void Write(const std::string& relative, const std::string& content) const { WriteFile(Path(relative), content); }
  std::string Read(const std::string& relative) const { return ReadFile(Path(relative)); }

  static ConfigRead Get(const std::string& key) {
    char buffer[1024];
    unsigned required = 0;
    Error error(tav_config_get_value(key.c_str(), buffer, sizeof buffer, &required));
    return {error.code(), error.message(), error.ok() ? buffer : ""};
  }

  // Permission bits of a file or directory; -1 when it does not exist.
  int Mode(const std::string& relative) const {
    struct stat info;
    return stat(Path(relative).c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
  }

 private:
  SettingsReset settings_;
  TempDir home_;
};

}  // namespace tav_test
