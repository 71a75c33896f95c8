// The one log function of the library.
#pragma once

#include <string>

namespace tav {

enum LogLevel { kLogError = 0, kLogWarning = 1, kLogInfo = 2, kLogDebug = 3 };

void Log(int level, const std::string& message);

}  // namespace tav
