#include "serverless/config_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace {

[[noreturn]] void ThrowSaveError(int error, const std::string& path) {
  throw std::system_error(error, std::generic_category(), "can't save '" + path + "'");
}

bool WriteAll(int fd, const std::string& content) {
  size_t written = 0;
  while (written < content.size()) {
    ssize_t count = write(fd, content.data() + written, content.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return false;
    written += static_cast<size_t>(count);
  }
  return true;
}

}  // namespace

std::optional<std::string> ReadFileIfPresent(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char chunk[8192];
  for (;;) {
    ssize_t count = read(fd, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      int error = errno;
      close(fd);
      throw std::system_error(error, std::generic_category(), "can't read '" + path + "'");
    }
    if (count == 0) break;
    content.append(chunk, static_cast<size_t>(count));
  }
  close(fd);
  return content;
}

void ReplaceFileAtomically(const std::string& path, const std::string& content, bool owner_only) {
  // The process id keeps two processes saving the same file apart.
  const std::string temp = path + "." + std::to_string(getpid()) + ".tmp";
  struct stat old_info;
  const bool replaces = stat(path.c_str(), &old_info) == 0;

  unlink(temp.c_str());  // a leftover of an interrupted save
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, owner_only ? 0600 : 0666);
  if (fd < 0) ThrowSaveError(errno, path);
  bool ok = (!replaces || fchmod(fd, old_info.st_mode & 07777) == 0) && WriteAll(fd, content) && fsync(fd) == 0;
  int error = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    unlink(temp.c_str());
    ThrowSaveError(error, path);
  }
}
