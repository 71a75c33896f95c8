#include "config/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "config/file_permissions.h"
#include "config/temporary_names.h"

namespace tav {

namespace {

const int kLockFileFlags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;

std::string LockName(const std::string& name) { return name + ".lock"; }

[[noreturn]] void Fail(int error, const std::string& lock_path) {
  throw std::system_error(error, std::generic_category(), "can't lock '" + lock_path + "'");
}

// A lock file just made, open to its maker alone, gets its owners and then its mode.
void GiveTo(int fd, const LockOwner& owner) {
  struct stat info {};
  if (fstat(fd, &info) == 0 && (info.st_uid != owner.uid || info.st_gid != owner.gid)) {
    (void)!fchown(fd, owner.uid, owner.gid);  // not the caller's to give away: stays the caller's
  }
  (void)!fchmod(fd, owner.mode);
}

bool AsThisLibraryMakesIt(const struct stat& lock, const LockOwner& owner) {
  return lock.st_uid == owner.uid && (lock.st_mode & 07777) == owner.mode &&
         (owner.mode != 0660 || lock.st_gid == owner.gid);
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

LockOwner LockOwnerFor(int directory, const std::string& name) {
  LockOwner owner;
  struct stat info {};
  if (fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
    owner.uid = geteuid();
    owner.gid = getegid();
    return owner;
  }
  owner.uid = info.st_uid;
  owner.gid = info.st_gid;
  owner.mode = (info.st_mode & S_IWGRP) != 0 ? 0660 : 0600;
  return owner;
}

bool MayWaitFor(const struct stat& lock) {
  if (!S_ISREG(lock.st_mode)) return false;
  const uid_t caller = geteuid();
  if (caller == 0) return lock.st_uid == 0 && (lock.st_mode & 077) == 0;
  return (lock.st_uid == caller || lock.st_uid == 0) && (lock.st_mode & 007) == 0;
}

LockTarget OpenLockTarget(int directory, const std::string& name, const std::string& lock_path) {
  const std::string lock_name = LockName(name);
  LockTarget target;
  // Another saver may make or replace it meanwhile: look again, a few times.
  for (int attempt = 0; attempt < 8; ++attempt) {
    struct stat found {};
    if (fstatat(directory, lock_name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) Fail(errno, lock_path);
      // Made open to the caller alone, so that no one else holds it before it has its owners.
      target.fd = openat(directory, lock_name.c_str(), O_RDWR | O_CREAT | O_EXCL | kLockFileFlags, 0600);
      if (target.fd < 0) {
        const int error = errno;
        if (error == EEXIST) continue;
        if (error == ENOENT || error == ENOTDIR) {  // the directory is gone
          target.error = error;
          return target;
        }
        if (error != EACCES && error != EPERM && error != EROFS) Fail(error, lock_path);
        // None there and none can be made: the directory stands in for it.
        target.kind = LockTarget::Kind::kDirectory;
        target.fd = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (target.fd < 0 || fstat(target.fd, &target.info) != 0) Fail(errno, lock_path);
        return target;
      }
      GiveTo(target.fd, LockOwnerFor(directory, name));
      if (fstat(target.fd, &target.info) != 0) Fail(errno, lock_path);
      target.kind = MayWaitFor(target.info) ? LockTarget::Kind::kTrusted : LockTarget::Kind::kUntrusted;
      return target;
    }
    if (!S_ISREG(found.st_mode)) {
      // Planted, or left by hand: never opened, and replaced where it can be.
      if (S_ISDIR(found.st_mode)) Fail(EISDIR, lock_path);
      target.fd = ReplaceLockFile(directory, name);
      if (target.fd < 0) throw std::runtime_error("can't lock '" + lock_path + "': it is not a regular file");
      if (fstat(target.fd, &target.info) != 0) Fail(errno, lock_path);
      target.kind = MayWaitFor(target.info) ? LockTarget::Kind::kTrusted : LockTarget::Kind::kUntrusted;
      return target;
    }
    target.fd = openat(directory, lock_name.c_str(), O_RDWR | kLockFileFlags);
    if (target.fd < 0) {
      if (errno == ENOENT) continue;
      if (errno == EACCES || errno == EPERM) {
        throw std::runtime_error("can't lock '" + lock_path + "': permission denied (" + OwnerAndMode(found) + ")");
      }
      Fail(errno, lock_path);
    }
    if (fstat(target.fd, &target.info) != 0) Fail(errno, lock_path);
    if (!SameFile(target.info, found)) {
      close(target.fd);
      target.fd = -1;
      continue;
    }
    if (MayWaitFor(target.info)) {
      target.kind = LockTarget::Kind::kTrusted;
    } else {
      target.kind = LockTarget::Kind::kUntrusted;
      // One the file's less privileged owner holds by right stays; any other is replaced.
      target.replace = !AsThisLibraryMakesIt(target.info, LockOwnerFor(directory, name));
    }
    return target;
  }
  throw std::runtime_error("can't lock '" + lock_path + "': another process keeps replacing it");
}

int ReplaceLockFile(int directory, const std::string& name) {
  const std::string lock_name = LockName(name);
  int fd = -1;
  std::string temporary;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = NextTemporaryName(lock_name);
    fd = openat(directory, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | kLockFileFlags, 0600);
    if (fd < 0 && errno != EEXIST) return -1;
  }
  if (fd < 0) return -1;
  GiveTo(fd, LockOwnerFor(directory, name));
  // No one else knows it yet, so it is free; held before its name makes it known.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || renameat(directory, temporary.c_str(), directory, lock_name.c_str()) != 0) {
    unlinkat(directory, temporary.c_str(), 0);
    close(fd);
    return -1;
  }
  return fd;
}

bool StillInPlace(int directory, const std::string& name, int fd) {
  struct stat held {
  }, named{};
  return fstat(fd, &held) == 0 && fstatat(directory, LockName(name).c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         SameFile(held, named);
}

}  // namespace tav
