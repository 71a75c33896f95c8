#include "serverless/config_storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "api/paths.h"

namespace tav {

namespace {

[[noreturn]] void ThrowSaveError(int error, const std::string& path) {
  throw std::system_error(error, std::generic_category(), "can't save '" + path + "'");
}

// Closes the descriptor it owns when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports the result, which matters after a write.
  int Close() {
    int result = close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

std::string ParentDirectory(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Where the file system cannot make unnamed files; any other failure is a real one.
bool UnnamedUnsupported(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

// The new content's file beside the target, removed unless it was renamed into place.
// Where the file system allows, it is created without a name and only linked under one
// once its content is on disk, so that a saver killed while writing leaves nothing behind.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  ~TemporaryFile() { Remove(); }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // A fresh file beside target, unnamed when asked and possible; -1 with errno set on
  // failure.
  int Create(const std::string& target, mode_t mode, bool unnamed) {
    if (unnamed) {
      int fd = open(ParentDirectory(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
      if (fd >= 0 || !UnnamedUnsupported(errno)) return fd;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = NextName(target);
      int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
      if (fd >= 0) name_ = name;
      if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
  }

  // Gives an unnamed file its name, which rename needs; false with errno set when the
  // link cannot be made. A file created with a name already has it.
  bool Name(int fd, const std::string& target) {
    if (!name_.empty()) return true;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = NextName(target);
      int result = linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
      // Without /proc, only a caller allowed to link by descriptor can name the file.
      if (result != 0 && errno == ENOENT) result = linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
      if (result == 0) {
        name_ = name;
        return true;
      }
      if (errno != EEXIST) return false;
    }
    errno = EEXIST;
    return false;
  }

  const std::string& name() const { return name_; }
  void Keep() { name_.clear(); }
  void Remove() {
    if (!name_.empty()) unlink(name_.c_str());
    name_.clear();
  }

 private:
  // The process id and a counter keep concurrent savers apart; a name left by an
  // interrupted save is skipped here and removed by RemoveStaleTemporaries.
  static std::string NextName(const std::string& target) {
    static std::atomic<unsigned> counter{0};
    return target + "." + std::to_string(getpid()) + "." + std::to_string(counter++) + ".tmp";
  }

  std::string name_;
};

// The process id in a temporary file's name ("<base>.<pid>.<counter>.tmp"); 0 for any
// other name.
pid_t TemporaryOwner(const std::string& name, const std::string& base) {
  const std::string suffix = ".tmp";
  if (name.size() <= base.size() + 1 + suffix.size() || name.compare(0, base.size(), base) != 0 ||
      name[base.size()] != '.' || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return 0;
  }
  const std::string middle = name.substr(base.size() + 1, name.size() - base.size() - 1 - suffix.size());
  const size_t dot = middle.find('.');
  if (dot == 0 || dot == std::string::npos || dot > 9 || dot + 1 == middle.size()) return 0;
  if (middle.find_first_not_of("0123456789") != dot ||
      middle.find_first_not_of("0123456789", dot + 1) != std::string::npos) {
    return 0;
  }
  return static_cast<pid_t>(std::stol(middle.substr(0, dot)));
}

// Removes what savers of target that were killed part way left behind. A file whose
// process still runs is kept: it may be saving right now without the lock, or the id was
// reused, and a later save removes it once that process is gone.
void RemoveStaleTemporaries(const std::string& target) {
  const std::string directory = ParentDirectory(target);
  const std::string base = BaseName(target);
  // Closed however the scan ends: a name copied below may run out of memory.
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory.c_str()), &closedir);
  if (!dir) return;
  std::vector<std::string> stale;
  while (const dirent* entry = readdir(dir.get())) {
    const pid_t owner = TemporaryOwner(entry->d_name, base);
    if (owner > 0 && owner != getpid() && kill(owner, 0) != 0 && errno == ESRCH) stale.push_back(entry->d_name);
  }
  for (const std::string& name : stale) unlink(JoinPath(directory, name).c_str());  // best effort
}

// The file a chain of symbolic links ends at; the path itself when it is no link or does
// not exist.
std::string ResolveLinks(const std::string& path) {
  std::string current = path;
  for (int hops = 0;; ++hops) {
    char target[PATH_MAX];
    ssize_t length = readlink(current.c_str(), target, sizeof target);
    if (length < 0) {
      if (errno == EINVAL || errno == ENOENT) return current;
      ThrowSaveError(errno, path);
    }
    if (static_cast<size_t>(length) == sizeof target) ThrowSaveError(ENAMETOOLONG, path);
    if (hops == 40) ThrowSaveError(ELOOP, path);
    std::string next(target, static_cast<size_t>(length));
    if (next.front() == '/') {
      current = std::move(next);
    } else {
      current = ParentDirectory(current);
      current += '/';
      current += next;
    }
  }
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

// The fallback where no file can be created beside the target, or the new one could not
// keep the owner: the same inode gets the new content, so mode, owner and links stay.
void RewriteInPlace(int fd, const std::string& content, const std::string& path) {
  if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0 || !WriteAll(fd, content) || fsync(fd) != 0) {
    ThrowSaveError(errno, path);
  }
}

// Gives the new file the old one's owner and group; false when the caller may not.
bool KeepOwner(int fd, const struct stat& old_info, const std::string& path) {
  struct stat info;
  if (fstat(fd, &info) != 0) ThrowSaveError(errno, path);
  if (info.st_uid == old_info.st_uid && info.st_gid == old_info.st_gid) return true;
  if (fchown(fd, old_info.st_uid, old_info.st_gid) == 0) return true;
  if (errno == EPERM) return false;
  ThrowSaveError(errno, path);
}

// The rename is only durable once the directory entry is on disk too. A directory the
// caller may not read cannot be flushed, and some file systems do not flush directories.
void SyncDirectory(const std::string& directory, const std::string& path) {
  Descriptor fd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return;
  if (fsync(fd.get()) != 0 && errno != EINVAL) ThrowSaveError(errno, path);
}

// Takes the lock on an open descriptor, waiting for it; closes the descriptor and returns
// the errno on failure.
int LockDescriptor(int& fd, int operation) {
  while (flock(fd, operation) != 0) {
    if (errno == EINTR) continue;
    const int error = errno;
    close(fd);
    fd = -1;
    return error;
  }
  return 0;
}

}  // namespace

FileLock::FileLock(const std::string& path, Mode mode) {
  const std::string lock_path = path + ".lock";
  const int kOpen = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
  const int kDirectory = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (mode == Mode::kShared) {
    fd_ = open(lock_path.c_str(), O_RDONLY | kOpen);
    if (fd_ < 0 && errno == ENOENT) fd_ = open(ParentDirectory(path).c_str(), kDirectory);
    if (fd_ >= 0) LockDescriptor(fd_, LOCK_SH);
    return;
  }
  fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | kOpen, 0644);
  // flock needs no write access: a lock file of another user does as long as it is readable.
  if (fd_ < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) fd_ = open(lock_path.c_str(), O_RDONLY | kOpen);
  if (fd_ < 0 && errno == ENOENT && access(ParentDirectory(path).c_str(), F_OK) == 0) {
    fd_ = open(ParentDirectory(path).c_str(), kDirectory);  // there, but no lock file can be made in it
  }
  if (fd_ < 0) {
    if (errno != ENOENT && errno != ENOTDIR) {
      throw std::system_error(errno, std::generic_category(), "can't lock '" + lock_path + "'");
    }
    failure_ = errno;
    return;
  }
  if (const int error = LockDescriptor(fd_, LOCK_EX)) {
    throw std::system_error(error, std::generic_category(), "can't lock '" + lock_path + "'");
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) close(fd_);  // releases the lock
}

std::optional<std::string> ReadFileIfPresent(const std::string& path) {
  Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), "can't read '" + path + "'");
  }
  // Read straight into a string of the file's length (and one byte more, to see the end
  // without growing it); a file that grows meanwhile is still read to its end.
  struct stat info {};
  const size_t expected = fstat(fd.get(), &info) == 0 && info.st_size > 0 ? static_cast<size_t>(info.st_size) : 0;
  std::string content(expected + 1, '\0');
  size_t size = 0;
  for (;;) {
    if (size == content.size()) content.resize(2 * content.size() + 8192);
    ssize_t count = read(fd.get(), &content[size], content.size() - size);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw std::system_error(errno, std::generic_category(), "can't read '" + path + "'");
    if (count == 0) break;
    size += static_cast<size_t>(count);
  }
  content.resize(size);
  return content;
}

void ReplaceFileSafely(const std::string& path, const std::string& content, bool owner_only) {
  const std::string target = ResolveLinks(path);

  // Only what the caller could have opened for writing may be replaced; open() checks
  // with the effective ids, as the write itself would.
  Descriptor existing(open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!existing.valid() && errno != ENOENT) ThrowSaveError(errno, path);
  struct stat old_info {};
  if (existing.valid()) {
    if (fstat(existing.get(), &old_info) != 0) ThrowSaveError(errno, path);
    // A link to a device or a pipe must not make the save replace it.
    if (!S_ISREG(old_info.st_mode)) throw std::runtime_error("can't save '" + path + "': not a regular file");
  }

  RemoveStaleTemporaries(target);
  const mode_t mode = existing.valid() || owner_only ? 0600 : 0666;
  TemporaryFile temp;
  // A second round, with a named file, where an unnamed one could not be linked.
  for (const bool unnamed : {true, false}) {
    Descriptor fd(temp.Create(target, mode, unnamed));
    if (!fd.valid()) {
      const int error = errno;
      if (existing.valid() && (error == EACCES || error == EPERM || error == EROFS)) {
        return RewriteInPlace(existing.get(), content, path);
      }
      ThrowSaveError(error, path);
    }
    if (existing.valid()) {
      if (!KeepOwner(fd.get(), old_info, path)) {
        fd.Close();
        temp.Remove();
        return RewriteInPlace(existing.get(), content, path);
      }
      // After fchown, which may clear the set-id bits.
      if (fchmod(fd.get(), old_info.st_mode & 07777) != 0) ThrowSaveError(errno, path);
    }
    if (!WriteAll(fd.get(), content) || fsync(fd.get()) != 0) ThrowSaveError(errno, path);
    if (!temp.Name(fd.get(), target)) {
      if (unnamed) continue;
      ThrowSaveError(errno, path);
    }
    if (fd.Close() != 0) ThrowSaveError(errno, path);
    if (rename(temp.name().c_str(), target.c_str()) != 0) ThrowSaveError(errno, path);
    temp.Keep();
    return SyncDirectory(ParentDirectory(target), path);
  }
}

}  // namespace tav
