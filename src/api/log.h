// The one log function of the library.
#pragma once

#include <string>
#include <string_view>

namespace tav {

enum LogLevel { kLogError = 0, kLogWarning = 1, kLogInfo = 2, kLogDebug = 3 };

void Log(int level, const std::string& message);
// A fixed text: nothing is allocated before the call, so a log line can never make the
// code around it run out of memory at a point where it cannot undo its step.
void Log(int level, const char* message);
void Log(int level, std::string_view message);
// The two texts joined, for catch handlers: when memory has run out, the line is cut to a
// fixed buffer and delivered all the same.
void Log(int level, std::string_view prefix, std::string_view message) noexcept;

}  // namespace tav
