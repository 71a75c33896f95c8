// The locks that keep the load-modify-save cycles of one configuration file apart: an
// in-process lock per file for the threads of this process, and an advisory lock (flock)
// on "<file>.lock" for other processes. Locks of different files never wait for each
// other, every wait ends after LockWait(), and a child made by fork() inherits none of
// them.
#pragma once

#include <chrono>
#include <string>

namespace tav {

// How long a lock is waited for before the call fails: 10 s.
std::chrono::milliseconds LockWait();
// For tests, so that a lock held on purpose fails the call at once.
void SetLockWaitForTesting(std::chrono::milliseconds wait);

// Locks the file `name` in the directory open as `directory`; `path` is the file's
// resolved path, which names the lock in this process and in messages. The lock file
// outlives every rename of the file and is therefore never removed.
//
// Exclusive, for a cycle that saves: the lock file is created when missing, with the
// owner and group of the file it guards and a mode that lets only those who may write
// that file open it (0600, or 0660 when the file is group-writable); one made earlier
// with other permissions is given these where the caller may. Where the lock file
// neither exists nor can be created, as in a directory the caller may not write, the
// directory is locked instead. Where the directory is gone, nothing is locked and
// Failure() tells why; a save must not then go ahead. A lock file the caller may not
// open, and any other failure, throw std::system_error "can't lock '<lock file>':
// <reason>".
//
// Shared, for a plain load: a save replaces the file by a rename, which readers see whole
// anyway, but a file rewritten in place is not, and the shared lock waits for that. It
// creates nothing: where the lock file (or the directory, without one) cannot be opened,
// the load goes on without it.
//
// A lock still held by another process after LockWait() throws std::runtime_error
// "can't lock '<lock file>': held by another process"; one of another thread, "held by
// another thread".
class FileLock {
 public:
  enum class Mode { kShared, kExclusive };
  FileLock(int directory, const std::string& name, const std::string& path, Mode mode);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Whether another process is kept out (the thread lock is always held).
  bool Held() const { return fd_ >= 0; }
  // The errno that kept an exclusive lock from being taken; 0 when it is held.
  int Failure() const { return failure_; }

 private:
  void Release();

  std::string path_;
  Mode mode_;
  int fd_ = -1;
  int failure_ = 0;
};

}  // namespace tav
