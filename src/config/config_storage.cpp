#include "config/config_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include "api/paths.h"
#include "config/file_permissions.h"
#include "config/in_place_rewrite.h"
#include "config/link_safe_path.h"
#include "config/temporary_names.h"

namespace tav {

namespace {

[[noreturn]] void ThrowSaveError(int error, const std::string& path) {
  throw std::system_error(error, std::generic_category(), "can't save '" + path + "'");
}

const int kFileFlags = O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;

// Where the file system cannot make unnamed files; any other failure is a real one.
bool UnnamedUnsupported(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

bool Refused(int error) { return error == EACCES || error == EPERM; }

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
      const int fd = OpenAtDisk(directory_, ".", O_TMPFILE | O_WRONLY, mode);
      if (fd >= 0 || !UnnamedUnsupported(errno)) return fd;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = NextTemporaryName(target_);
      const int fd = OpenAtDisk(directory_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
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

// Gives the new file the old one's owner and group; false when the caller may not.
bool KeepOwner(int fd, const struct stat& old_info, const std::string& path) {
  struct stat info {};
  if (fstat(fd, &info) != 0) ThrowSaveError(errno, path);
  if (info.st_uid == old_info.st_uid && info.st_gid == old_info.st_gid) return true;
  if (fchown(fd, old_info.st_uid, old_info.st_gid) == 0) return true;
  if (errno == EPERM) return false;
  ThrowSaveError(errno, path);
}

std::runtime_error SecretRefused(const struct stat& info, const std::string& path) {
  return std::runtime_error(
      "can't save '" + path +
      "': a file that holds a secret must belong to the caller or root with mode 0600, not have " + OwnerAndMode(info));
}

}  // namespace

void CheckSecretOwner(const struct stat& info, const std::string& path) {
  if (info.st_uid != geteuid() && info.st_uid != 0) throw SecretRefused(info, path);
}

StoredFile::StoredFile(std::string path, bool holds_secret)
    : path_(std::move(path)), holds_secret_(holds_secret), directory_readable_(false) {
  Location where = Locate(path_, "save", true);
  name_ = std::move(where.name);
  if (!where.directory.valid()) return;
  // A directory the caller may search but not read still takes the file, unflushed.
  directory_.Reset(openat(where.directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  directory_readable_ = directory_.valid();
  if (!directory_readable_) directory_ = std::move(where.directory);
  // What the caller may not write is refused before anyone is kept waiting for it. Only a
  // regular file is opened to find out: opening a device may do something.
  struct stat info {};
  if (fstatat(directory_.get(), name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISREG(info.st_mode)) {
      const Descriptor probe(openat(directory_.get(), name_.c_str(), O_RDWR | kFileFlags | O_CLOEXEC));
      if (!probe.valid() && Refused(errno)) throw WriteRefused(path_, info);
    }
  } else if (errno == ENOENT && faccessat(directory_.get(), ".", W_OK, AT_EACCESS) != 0 && Refused(errno) &&
             fstat(directory_.get(), &info) == 0) {
    throw WriteRefused(path_, info, true);
  }
  lock_.emplace(directory_.get(), name_, JoinPath(where.directory_path, name_));
}

std::optional<std::string> StoredFile::Load() {
  if (!directory_.valid()) return std::nullopt;
  Descriptor fd(openat(directory_.get(), name_.c_str(), O_RDONLY | kFileFlags | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::nullopt;
    throw std::system_error(errno, std::generic_category(), "can't read '" + path_ + "'");
  }
  if (fstat(fd.get(), &loaded_) != 0)
    throw std::system_error(errno, std::generic_category(), "can't read '" + path_ + "'");
  StoredText loaded;  // cleared when it goes, as the text of an owner-only file
  loaded.info = loaded_;
  loaded.text = ReadWhole(fd.get(), path_, loaded_);
  // Under the lock no saver of this library is at work: the mark is that of a killed one.
  if (CarriesRewriteMark(loaded.text)) throw InterruptedRewrite(path_);
  return std::move(loaded.text);
}

void StoredFile::Save(const std::string& content) {
  if (!lock_ || !lock_->Held()) {
    throw std::system_error(lock_ ? lock_->Failure() : ENOENT, std::generic_category(), "can't save '" + path_ + "'");
  }
  const int directory = directory_.get();
  // Only what the caller could have opened for writing may be replaced; open() checks
  // with the effective ids, as the write itself would.
  Descriptor existing(OpenAtDisk(directory, name_.c_str(), O_RDWR | kFileFlags));
  if (!existing.valid() && errno != ENOENT) ThrowSaveError(errno, path_);
  struct stat old_info {};
  if (existing.valid()) {
    if (fstat(existing.get(), &old_info) != 0) ThrowSaveError(errno, path_);
    if (!S_ISREG(old_info.st_mode)) throw std::runtime_error("'" + path_ + "' is not a regular file");
    if (holds_secret_) CheckSecretOwner(old_info, path_);
  }
  // A secret's file ends with mode 0600 whatever it had; any other keeps its mode.
  const mode_t kept_mode = holds_secret_ ? 0600 : old_info.st_mode & 07777;
  auto rewrite_in_place = [&] {
    if ((old_info.st_mode & 07777) != kept_mode && fchmod(existing.get(), kept_mode) != 0) {
      if (errno == EPERM) throw SecretRefused(old_info, path_);  // the caller may write it, not own it
      ThrowSaveError(errno, path_);
    }
    StoredText old;  // cleared when it goes, as the text of an owner-only file
    old.info = old_info;
    old.text = ReadWhole(existing.get(), path_, old_info);
    RewriteInPlace(existing.get(), old.text, content, path_);
  };

  if (directory_readable_) {
    RemoveStaleTemporaries(directory, name_);
    RemoveStaleTemporaries(directory, name_ + ".lock");
  }
  const mode_t mode = existing.valid() || holds_secret_ ? 0600 : 0666;
  TemporaryFile temp(directory, name_);
  // A second round, with a named file, where an unnamed one could not be linked.
  for (const bool unnamed : {true, false}) {
    Descriptor fd(temp.Create(mode, unnamed));
    if (!fd.valid()) {
      const int error = errno;
      if (existing.valid() && (Refused(error) || error == EROFS)) return rewrite_in_place();
      ThrowSaveError(error, path_);
    }
    if (existing.valid()) {
      if (!KeepOwner(fd.get(), old_info, path_)) {
        fd.Close();
        temp.Remove();
        return rewrite_in_place();
      }
      // After fchown, which may clear the set-id bits.
      if (fchmod(fd.get(), kept_mode) != 0) ThrowSaveError(errno, path_);
    } else if (holds_secret_ && fchmod(fd.get(), 0600) != 0) {
      ThrowSaveError(errno, path_);  // exactly 0600, whatever the umask
    }
    if (!WriteAllAt(fd.get(), content.data(), content.size(), 0) || !Synced(fd.get())) ThrowSaveError(errno, path_);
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
