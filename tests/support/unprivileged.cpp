#include "support/unprivileged.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace tav_test {

bool CanRunAsNobody() { return geteuid() == 0; }

namespace {

bool BecomeNobody(AsNobody how) {
  if (setgroups(0, nullptr) != 0) return false;
  if (how == AsNobody::kEffectiveOnly) return setegid(kNobody) == 0 && seteuid(kNobody) == 0;
  return setgid(kNobody) == 0 && setuid(kNobody) == 0;
}

}  // namespace

std::string RunAsNobody(const std::function<std::string()>& check, AsNobody how) {
  int channel[2];
  if (pipe(channel) != 0) return "pipe failed";
  pid_t child = fork();
  if (child < 0) {
    close(channel[0]);
    close(channel[1]);
    return "fork failed";
  }
  if (child == 0) {
    close(channel[0]);
    std::string result;
    if (!BecomeNobody(how)) {
      result = "can't switch to nobody";
    } else {
      try {
        result = check();
      } catch (const std::exception& e) {
        result = std::string("check threw: ") + e.what();
      }
    }
    size_t written = 0;
    while (written < result.size()) {
      ssize_t count = write(channel[1], result.data() + written, result.size() - written);
      if (count <= 0) break;
      written += static_cast<size_t>(count);
    }
    _exit(0);  // no exit handlers: they belong to the parent
  }
  close(channel[1]);
  std::string result;
  char chunk[4096];
  for (;;) {
    ssize_t count = read(channel[0], chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    result.append(chunk, static_cast<size_t>(count));
  }
  close(channel[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    result += " (child ended with status " + std::to_string(status) + ")";
  }
  return result;
}

}  // namespace tav_test
