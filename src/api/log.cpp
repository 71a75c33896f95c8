#include "api/log.h"

#include <cstdio>

#include "api/settings.h"

namespace tav {

namespace {
const char* const kPrefixes[] = {
    "level=err; message=", "level=warn; message=", "level=inf; message=", "level=dbg; message="};
}

void Log(int level, const char* message) { Log(level, std::string_view(message)); }

void Log(int level, const std::string& message) { Log(level, std::string_view(message)); }

void Log(int level, std::string_view message) {
  const LibrarySettings& settings = Settings();
  if (level < 0 || level > 3 || level > settings.log_level) return;
  try {
    std::string line = kPrefixes[level];
    line += message;
    if (settings.log_callback != nullptr) {
      settings.log_callback(line.c_str(), settings.log_user_data);
    } else {
      // One write per line, so lines of concurrent threads do not interleave.
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
  } catch (...) {
    // Logging must never turn into a failure of the operation that logs.
  }
}

}  // namespace tav
