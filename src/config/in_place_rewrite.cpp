#include "config/in_place_rewrite.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "config/file_system.h"

namespace tav {

namespace {

bool SameChangeTime(const struct stat& a, const struct stat& b) {
  return a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// File times move with the clock's tick: a rewrite within the tick of the change before it
// would leave the change time as it was. Written again until it moves, for a tick at most
// (a second on file systems that keep whole seconds).
void MoveChangeTime(int fd, const struct stat& before) {
  for (int round = 0; round < 2000; ++round) {
    struct stat now {};
    if (fstat(fd, &now) != 0 || !SameChangeTime(now, before)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Not through Disk(): a touch, not a step of the save.
    if (pwrite(fd, &kRewriteMark, 1, 0) != 1) return;
  }
}

// Writes text over the file's content, its first byte last.
bool WriteFirstByteLast(int fd, const std::string& text) {
  if (text.size() > 1 && !WriteAllAt(fd, text.data() + 1, text.size() - 1, 1)) return false;
  if (!TruncatedTo(fd, text.size()) || !Synced(fd)) return false;
  return text.empty() || (WriteAllAt(fd, text.data(), 1, 0) && Synced(fd));
}

}  // namespace

std::runtime_error InterruptedRewrite(const std::string& path) {
  return std::runtime_error("can't read '" + path +
                            "': it was left incomplete by a save that was interrupted while it rewrote the file in "
                            "place (its first byte is '}'); restore it from a copy");
}

void RewriteInPlace(int fd, const std::string& old, const std::string& content, const std::string& path) {
  struct stat before {};
  const bool known = fstat(fd, &before) == 0;
  bool done = WriteAllAt(fd, &kRewriteMark, 1, 0) && Synced(fd);
  if (done && known) MoveChangeTime(fd, before);
  done = done && WriteFirstByteLast(fd, content);
  if (done) return;
  const int error = errno;
  // The old text fits where it was; should even that fail, the mark stays and tells.
  WriteFirstByteLast(fd, old);
  throw std::system_error(error, std::generic_category(), "can't save '" + path + "'");
}

}  // namespace tav
