// The lock file "<file>.lock" beside a configuration file: which lock a save may wait for,
// making a lock file, and replacing one that a less privileged user could hold.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace tav {

// Whom a lock file should belong to: the owner and group of the file it guards (the caller
// for a file not there yet), and only those who may write that file may open it.
struct LockOwner {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0600;  // 0660 where the file is group-writable
};
LockOwner LockOwnerFor(int directory, const std::string& name);

// Whether the caller may wait for a lock held on this lock file: one that a less privileged
// user can hold is never waited for. That is a lock file owned by the caller or root that
// no one else may open (for root: mode 0600; for another caller, the group that may write
// the file may open it too). Directories never count.
bool MayWaitFor(const struct stat& lock);

// What a save locks with. kTrusted: MayWaitFor holds. kUntrusted: a lock file that another
// user could hold, taken only when free. kDirectory: no lock file exists or can be made, and
// the directory stands in for it, also only when free.
struct LockTarget {
  enum class Kind { kTrusted, kUntrusted, kDirectory };
  Kind kind = Kind::kTrusted;
  int fd = -1;
  int error = 0;  // why fd is -1: ENOENT or ENOTDIR
  struct stat info {};
  // kUntrusted: not one this library would make for the file, so that it is replaced by one
  // of the caller's own once the caller holds it.
  bool replace = false;
};

// Opens the lock file of `name` in the directory, making it (with the owner and mode of
// LockOwnerFor, from its first instant) where it is missing; fd is -1 and error ENOENT or
// ENOTDIR where the directory is gone. A directory or other file that is no regular file at
// the lock file's name throws std::system_error "can't lock '<lock path>': <reason>" unless
// it can be replaced; so does any other failure. A lock file the caller may not open throws
// std::runtime_error "can't lock '<lock path>': permission denied (owner N, mode M)".
LockTarget OpenLockTarget(int directory, const std::string& name, const std::string& lock_path);

// Puts a fresh lock file of the caller's making, already held (LOCK_EX), in place of the
// one at fd, which the caller holds; returns it, or -1 when it cannot be made or moved in
// place (the caller then keeps the old one). Savers that took the old one afterwards see
// that the name leads elsewhere and take the new one.
int ReplaceLockFile(int directory, const std::string& name);

// Whether fd is still the lock file at the name: false once another saver replaced it.
bool StillInPlace(int directory, const std::string& name, int fd);

}  // namespace tav
