/*
 * Builds temporary names that carry their maker's process id, and reads that id back to unlink
 * files whose process is gone. The builder and the parser share one format, so a change to either
 * must be made in both.
 */
#include "config/temporary_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <vector>

#include "config/file_system.h"

namespace tav {

std::string NextTemporaryName(const std::string& target) {
  static std::atomic<unsigned> counter{0};
  return target + "." + std::to_string(getpid()) + "." + std::to_string(counter++) + ".tmp";
}

pid_t TemporaryOwner(const std::string& name, const std::string& target) {
  const std::string suffix = ".tmp";
  if (name.size() <= target.size() + 1 + suffix.size() || name.compare(0, target.size(), target) != 0 ||
      name[target.size()] != '.' || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return 0;
  }
  const std::string middle = name.substr(target.size() + 1, name.size() - target.size() - 1 - suffix.size());
  const size_t dot = middle.find('.');
  // At most nine digits, so that stol and pid_t cannot overflow.
  if (dot == 0 || dot == std::string::npos || dot > 9 || dot + 1 == middle.size()) return 0;
  // For target "a.yaml", "a.yaml.lock.12.0.tmp" leaves "lock.12.0": its first non-digit is at 0,
  // not at the dot at 4, so the lock file's temporary is not taken for the target's.
  if (middle.find_first_not_of("0123456789") != dot ||
      middle.find_first_not_of("0123456789", dot + 1) != std::string::npos) {
    return 0;
  }
  return static_cast<pid_t>(std::stol(middle.substr(0, dot)));
}

void RemoveStaleTemporaries(int directory, const std::string& target) {
  const int listing = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  // Closed however the scan ends: a name copied below may run out of memory.
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(listing), &closedir);
  if (!dir) {
    close(listing);
    return;
  }
  // Collected first, so that the directory is not changed while readdir walks it.
  std::vector<std::string> stale;
  while (const dirent* entry = readdir(dir.get())) {
    const pid_t owner = TemporaryOwner(entry->d_name, target);
    // Signal 0 only probes; EPERM means the process runs under another user, so only ESRCH counts
    // as gone.
    if (owner > 0 && owner != getpid() && kill(owner, 0) != 0 && errno == ESRCH) stale.push_back(entry->d_name);
  }
  for (const std::string& name : stale) {
    Retried([&] { return Disk().UnlinkAt(directory, name.c_str(), 0); });  // best effort
  }
}

}  // namespace tav
