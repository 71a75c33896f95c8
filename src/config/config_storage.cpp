#include "config/config_storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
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

// The call made again for as long as a signal interrupts it.
template <typename Call>
auto Retried(Call call) {
  for (;;) {
    auto result = call();
    if (result < 0 && errno == EINTR) continue;
    return result;
  }
}

int OpenAt(int directory, const std::string& name, int flags, mode_t mode = 0) {
  return Retried([&] { return Disk().OpenAt(directory, name.c_str(), flags, mode); });
}

bool WriteAll(int fd, const std::string& content, off_t offset) {
  size_t written = 0;
  while (written < content.size()) {
    const ssize_t count = Retried([&] {
      return Disk().WriteAt(fd, content.data() + written, content.size() - written,
                            offset + static_cast<off_t>(written));
    });
    if (count < 0) return false;
    if (count == 0) {
      errno = ENOSPC;
      return false;
    }
    written += static_cast<size_t>(count);
  }
  return true;
}

bool Synced(int fd) {
  return Retried([&] { return Disk().Fsync(fd); }) == 0;
}

bool Truncated(int fd, size_t length) {
  return Retried([&] { return Disk().Ftruncate(fd, static_cast<off_t>(length)); }) == 0;
}

// Where the file system cannot make unnamed files; any other failure is a real one.
bool UnnamedUnsupported(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

// The process id and a counter keep concurrent savers apart; a name left by an
// interrupted save is skipped here and removed by RemoveStaleTemporaries.
std::string NextTemporaryName(const std::string& target) {
  static std::atomic<unsigned> counter{0};
  return target + "." + std::to_string(getpid()) + "." + std::to_string(counter++) + ".tmp";
}

// The new content's file beside the target, removed unless it was renamed into place.
// Where the file system allows, it is created without a name and only linked under one
// once its content is on disk, so that a saver killed while writing leaves nothing behind.
class TemporaryFile {
 public:
  TemporaryFile(int directory, const std::string& target) : directory_(directory), target_(target) {}
  ~TemporaryFile() { Remove(); }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // A fresh file in the directory, unnamed when asked and possible; -1 with errno set on
  // failure.
  int Create(mode_t mode, bool unnamed) {
    if (unnamed) {
      const int fd = OpenAt(directory_, ".", O_TMPFILE | O_WRONLY, mode);
      if (fd >= 0 || !UnnamedUnsupported(errno)) return fd;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = NextTemporaryName(target_);
      const int fd = OpenAt(directory_, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
      if (fd >= 0) name_ = std::move(name);
      if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
  }

  // Gives an unnamed file its name, which rename needs; false with errno set when the
  // link cannot be made. A file created with a name already has it.
  bool Name(int fd) {
    if (!name_.empty()) return true;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = NextTemporaryName(target_);
      int result =
          Retried([&] { return Disk().LinkAt(AT_FDCWD, self.c_str(), directory_, name.c_str(), AT_SYMLINK_FOLLOW); });
      // Without /proc, only a caller allowed to link by descriptor can name the file.
      if (result != 0 && errno == ENOENT) {
        result = Retried([&] { return Disk().LinkAt(fd, "", directory_, name.c_str(), AT_EMPTY_PATH); });
      }
      if (result == 0) {
        name_ = std::move(name);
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
    if (!name_.empty()) Retried([&] { return Disk().UnlinkAt(directory_, name_.c_str(), 0); });
    name_.clear();
  }

 private:
  int directory_;
  std::string target_;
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
void RemoveStaleTemporaries(int directory, const std::string& base) {
  const int listing = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  // Closed however the scan ends: a name copied below may run out of memory.
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(listing), &closedir);
  if (!dir) {
    close(listing);
    return;
  }
  std::vector<std::string> stale;
  while (const dirent* entry = readdir(dir.get())) {
    const pid_t owner = TemporaryOwner(entry->d_name, base);
    if (owner > 0 && owner != getpid() && kill(owner, 0) != 0 && errno == ESRCH) stale.push_back(entry->d_name);
  }
  for (const std::string& name : stale) {
    Retried([&] { return Disk().UnlinkAt(directory, name.c_str(), 0); });  // best effort
  }
}

// The names a walk of a path goes through: an empty one or "." stays where it is.
std::deque<std::string> Components(const std::string& path) {
  std::deque<std::string> components;
  for (std::string& name : SplitAt(path, '/', EmptyParts::kSkip)) {
    if (name != ".") components.push_back(std::move(name));
  }
  return components;
}

std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Joined(const std::string& directory, const std::string& name) {
  return directory == "/" ? "/" + name : directory + "/" + name;
}

// Where a path ends: the directory that holds its final target, and the target's name in
// it.
struct Location {
  Descriptor directory;  // O_PATH; invalid when a directory on the way does not exist
  std::string directory_path;
  std::string name;
};

// Walks the path one component at a time with O_NOFOLLOW, reading each link through the
// descriptor that found it, so that what is checked is what is followed.
Location Locate(const std::string& path, const char* verb, bool create_directories) {
  auto fail = [&](int error) -> Location {
    throw std::system_error(error, std::generic_category(), std::string("can't ") + verb + " '" + path + "'");
  };
  const bool absolute = !path.empty() && path.front() == '/';
  Location where;
  where.directory = Descriptor(openat(AT_FDCWD, absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!where.directory.valid()) return fail(errno);
  where.directory_path = absolute ? "/" : ".";
  std::deque<std::string> pending = Components(path);
  if (pending.empty()) return fail(EISDIR);
  int links = 0;
  while (!pending.empty()) {
    std::string component = std::move(pending.front());
    pending.pop_front();
    const bool last = pending.empty();
    Descriptor next(openat(where.directory.get(), component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid() && errno == ENOENT && !last && create_directories) {
      if (mkdirat(where.directory.get(), component.c_str(), 0755) != 0 && errno != EEXIST) return fail(errno);
      next.Reset(openat(where.directory.get(), component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!next.valid()) {
      if (errno != ENOENT) return fail(errno);
      if (!last) where.directory.Reset();  // nothing below it exists either
      where.name = std::move(component);
      return where;
    }
    struct stat info {};
    if (fstat(next.get(), &info) != 0) return fail(errno);
    if (S_ISLNK(info.st_mode)) {
      if (info.st_uid != geteuid() && info.st_uid != 0) {
        throw std::runtime_error(std::string("can't ") + verb + " '" + path +
                                 "': refusing to follow a link owned by uid " + std::to_string(info.st_uid));
      }
      if (++links > 40) return fail(ELOOP);
      char target[PATH_MAX];
      const ssize_t length = readlinkat(next.get(), "", target, sizeof target);
      if (length < 0) return fail(errno);
      if (length == 0 || static_cast<size_t>(length) == sizeof target) return fail(ENAMETOOLONG);
      const std::string text(target, static_cast<size_t>(length));
      std::deque<std::string> spliced = Components(text);
      if (spliced.empty()) spliced.push_back(".");  // a link to "/" or "."
      pending.insert(pending.begin(), spliced.begin(), spliced.end());
      if (text.front() == '/') {
        where.directory.Reset(openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!where.directory.valid()) return fail(errno);
        where.directory_path = "/";
      }
      continue;
    }
    if (last) {
      where.name = std::move(component);
      return where;
    }
    if (!S_ISDIR(info.st_mode)) return fail(ENOTDIR);
    where.directory = std::move(next);
    where.directory_path = component == ".." ? Parent(where.directory_path) : Joined(where.directory_path, component);
  }
  return fail(EISDIR);  // ends in "." only
}

// The whole content of an open file, refused when it is no regular file or too large.
std::optional<std::string> ReadOpened(int fd, const std::string& path) {
  struct stat info {};
  if (fstat(fd, &info) != 0) throw std::system_error(errno, std::generic_category(), "can't read '" + path + "'");
  if (!S_ISREG(info.st_mode)) throw std::runtime_error("'" + path + "' is not a regular file");
  auto too_large = [&] { return std::runtime_error("'" + path + "' is larger than 16 MiB"); };
  if (static_cast<unsigned long long>(info.st_size) > kMaxConfigFileSize) throw too_large();
  // Read straight into a string of the file's length and one byte more, to see the end
  // without growing it; a file that grows meanwhile is still read to its end, up to the cap.
  std::string content(static_cast<size_t>(info.st_size) + 1, '\0');
  size_t size = 0;
  for (;;) {
    if (size == content.size()) {
      if (size > kMaxConfigFileSize) throw too_large();  // it grew
      content.resize(std::min(2 * size + 8192, kMaxConfigFileSize + 1));
    }
    const ssize_t count =
        Retried([&] { return pread(fd, &content[size], content.size() - size, static_cast<off_t>(size)); });
    if (count < 0) throw std::system_error(errno, std::generic_category(), "can't read '" + path + "'");
    if (count == 0) break;
    size += static_cast<size_t>(count);
  }
  if (size > kMaxConfigFileSize) throw too_large();
  content.resize(size);
  return content;
}

// The new content, made as long as the old one with a trailing comment, so that the file
// reads as the new document also between the write and the cut that ends the rewrite.
std::string PaddedTo(const std::string& content, size_t size) {
  if (content.size() >= size) return content;
  std::string padded = content;
  const bool in_line = !padded.empty() && padded.back() != '\n';
  if (in_line) padded += ' ';  // a comment starts after a blank
  padded.append(size - padded.size(), '#');
  return padded;
}

// The fallback where no file can be created beside the target, or the new one could not
// keep the owner: the same inode gets the new content, so mode, owner and links stay. It
// is never cut before the new content is in: where that does not fit, the old one is
// written back.
void RewriteInPlace(int fd, const std::string& content, const std::string& path) {
  const std::optional<std::string> old = ReadOpened(fd, path);
  const std::string padded = PaddedTo(content, old->size());
  if (WriteAll(fd, padded, 0) && Truncated(fd, content.size()) && Synced(fd)) return;
  const int error = errno;
  if (WriteAll(fd, *old, 0)) Truncated(fd, old->size());
  Synced(fd);
  ThrowSaveError(error, path);
}

// Gives the new file the old one's owner and group; false when the caller may not.
bool KeepOwner(int fd, const struct stat& old_info, const std::string& path) {
  struct stat info {};
  if (fstat(fd, &info) != 0) ThrowSaveError(errno, path);
  if (info.st_uid == old_info.st_uid && info.st_gid == old_info.st_gid) return true;
  if (fchown(fd, old_info.st_uid, old_info.st_gid) == 0) return true;
  if (errno == EPERM) return false;
  ThrowSaveError(errno, path);
}

}  // namespace

StoredFile::StoredFile(std::string path, bool for_update, bool owner_only)
    : path_(std::move(path)), owner_only_(owner_only), for_update_(for_update), directory_readable_(false) {
  Location where = Locate(path_, for_update ? "save" : "read", for_update);
  name_ = std::move(where.name);
  if (!where.directory.valid()) return;
  // A directory the caller may search but not read still takes the file, unflushed.
  directory_.Reset(openat(where.directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  directory_readable_ = directory_.valid();
  if (!directory_readable_) directory_ = std::move(where.directory);
  lock_.emplace(directory_.get(), name_, Joined(where.directory_path, name_),
                for_update ? FileLock::Mode::kExclusive : FileLock::Mode::kShared);
}

std::optional<std::string> StoredFile::Load() const {
  if (!directory_.valid()) return std::nullopt;
  Descriptor fd(openat(directory_.get(), name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), "can't read '" + path_ + "'");
  }
  return ReadOpened(fd.get(), path_);
}

void StoredFile::Save(const std::string& content) {
  if (!for_update_) throw std::logic_error("can't save '" + path_ + "': opened for reading");
  if (!lock_ || !lock_->Held()) {
    throw std::system_error(lock_ ? lock_->Failure() : ENOENT, std::generic_category(), "can't save '" + path_ + "'");
  }
  const int directory = directory_.get();
  // Only what the caller could have opened for writing may be replaced; open() checks
  // with the effective ids, as the write itself would.
  Descriptor existing(OpenAt(directory, name_, O_RDWR | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (!existing.valid() && errno != ENOENT) ThrowSaveError(errno, path_);
  struct stat old_info {};
  if (existing.valid()) {
    if (fstat(existing.get(), &old_info) != 0) ThrowSaveError(errno, path_);
    if (!S_ISREG(old_info.st_mode)) throw std::runtime_error("'" + path_ + "' is not a regular file");
  }

  if (directory_readable_) RemoveStaleTemporaries(directory, name_);
  const mode_t mode = existing.valid() || owner_only_ ? 0600 : 0666;
  TemporaryFile temp(directory, name_);
  // A second round, with a named file, where an unnamed one could not be linked.
  for (const bool unnamed : {true, false}) {
    Descriptor fd(temp.Create(mode, unnamed));
    if (!fd.valid()) {
      const int error = errno;
      if (existing.valid() && (error == EACCES || error == EPERM || error == EROFS)) {
        return RewriteInPlace(existing.get(), content, path_);
      }
      ThrowSaveError(error, path_);
    }
    if (existing.valid()) {
      if (!KeepOwner(fd.get(), old_info, path_)) {
        fd.Close();
        temp.Remove();
        return RewriteInPlace(existing.get(), content, path_);
      }
      // After fchown, which may clear the set-id bits.
      if (fchmod(fd.get(), old_info.st_mode & 07777) != 0) ThrowSaveError(errno, path_);
    }
    if (!WriteAll(fd.get(), content, 0) || !Synced(fd.get())) ThrowSaveError(errno, path_);
    if (!temp.Name(fd.get())) {
      if (unnamed) continue;
      ThrowSaveError(errno, path_);
    }
    if (fd.Close() != 0) ThrowSaveError(errno, path_);
    if (Retried([&] { return Disk().RenameAt(directory, temp.name().c_str(), directory, name_.c_str()); }) != 0) {
      ThrowSaveError(errno, path_);
    }
    temp.Keep();
    // The rename is only durable once the directory entry is on disk too. A directory the
    // caller may not read cannot be flushed, and some file systems do not flush directories.
    if (directory_readable_ && !Synced(directory) && errno != EINVAL) ThrowSaveError(errno, path_);
    return;
  }
}

}  // namespace tav
