// Runs a shell command for the key tests, which check our output against the openssl
// and python tools.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace tav_test {

struct CommandResult {
  int status;          // exit status, -1 when the command did not exit normally
  std::string output;  // standard output and standard error together
};

inline CommandResult RunCommand(const std::string& command) {
  CommandResult result{-1, ""};
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char chunk[4096];
  size_t read = 0;
  while ((read = fread(chunk, 1, sizeof chunk, pipe)) > 0) result.output.append(chunk, read);
  const int status = pclose(pipe);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

}  // namespace tav_test
