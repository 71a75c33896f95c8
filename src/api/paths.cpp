#include "api/paths.h"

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

// Not with std::getline: a stream turns running out of memory into the end of its input,
// and a config key cut short that way would be written in place of its parent.
std::vector<std::string> SplitAt(const std::string& text, char separator, EmptyParts empty) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    if (end > start || empty == EmptyParts::kKeep) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace tav
