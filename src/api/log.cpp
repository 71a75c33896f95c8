#include "api/log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "api/settings.h"

namespace tav {

namespace {
const char* const kPrefixes[] = {
    "level=err; message=", "level=warn; message=", "level=inf; message=", "level=dbg; message="};
}

void Log(int level, const char* message) { Log(level, std::string_view(message)); }

void Log(int level, const std::string& message) { Log(level, std::string_view(message)); }

void Log(int level, std::string_view message) { Log(level, std::string_view(), message); }

void Log(int level, std::string_view prefix, std::string_view message) noexcept {
  const LibrarySettings& settings = Settings();
  if (level < 0 || level > 3 || level > settings.log_level) return;
  bool delivered = false;
  try {
    std::string line = kPrefixes[level];
    line += prefix;
    line += message;
    if (settings.log_callback != nullptr) {
      delivered = true;
      settings.log_callback(line.c_str(), settings.log_user_data);
    } else {
      // One write per line, so lines of concurrent threads do not interleave.
      line += '\n';
      delivered = true;
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
    return;
  } catch (...) {
    // Logging must never turn into a failure of the operation that logs.
    if (delivered) return;
  }
  // Out of memory: the line as far as it fits.
  char line[512];
  size_t length = 0;
  for (std::string_view part : {std::string_view(kPrefixes[level]), prefix, message}) {
    const size_t count = std::min(part.size(), sizeof line - 2 - length);
    std::memcpy(line + length, part.data(), count);
    length += count;
  }
  if (settings.log_callback != nullptr) {
    line[length] = '\0';
    settings.log_callback(line, settings.log_user_data);
  } else {
    line[length++] = '\n';
    std::fwrite(line, 1, length, stdout);
    std::fflush(stdout);
  }
}

}  // namespace tav
