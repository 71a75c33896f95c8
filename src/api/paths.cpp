#include "api/paths.h"

#include <sys/stat.h>

#include <cstdlib>

#include "api/settings.h"

namespace tav {

namespace {
const char kDefaultHome[] = "/opt/pellmar";
}

std::string GetHomePath() {
  std::string home = Settings().home;
  if (home.empty()) {
    const char* env = std::getenv("VELNOR_HOME");
    if (env != nullptr) home = env;
  }
  if (home.empty()) return kDefaultHome;
  if (home.back() == '/') home.pop_back();
  if (home.empty()) return kDefaultHome;
  return home;
}

std::string JoinPath(const std::string& base, const std::string& path) {
  if (base.empty()) return path;
  std::string result = base;
  if (result.back() == '/') result.pop_back();
  if (!path.empty()) {
    if (path.front() != '/') result += '/';
    result += path;
  }
  return result;
}

int MakeParentDirs(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    // Another process may create the same directory at the same moment.
    if (!IsDirectory(prefix) && mkdir(prefix.c_str(), 0755) != 0 && !IsDirectory(prefix)) return -1;
  }
  return 0;
}

std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  return path.substr(0, slash + 1);
}

// Not with std::getline: a stream turns running out of memory into the end of its input,
// and a config key cut short that way would be written in place of its parent.
std::vector<std::string> SplitAt(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find(separator, start);
    if (end == std::string::npos) {
      parts.push_back(text.substr(start));
      break;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::vector<std::string> SplitPath(const std::string& text) { return SplitAt(text, '/'); }

bool IsDirectory(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace tav
