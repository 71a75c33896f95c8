// The lock that keeps the load-modify-save cycles of one configuration file apart: an
// in-process queue per file for the threads of this process, and an advisory lock (flock)
// on "<file>.lock" for other processes. Plain reads take no lock (see StoredFile). Locks of
// different files never wait for each other, every wait ends after LockWait(), and a child
// made by fork() inherits none of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace tav {

// How long a lock is waited for before the call fails: 10 s.
std::chrono::milliseconds LockWait();
// For tests, so that a lock held on purpose fails the call at once.
void SetLockWaitForTesting(std::chrono::milliseconds wait);
// For tests: the threads of this process that wait for the lock of the file at its resolved
// path, not counting the one that holds it.
size_t QueuedForTesting(const std::string& path);

// A shared hold of the lock file open as fd (one the caller may wait for: see MayWaitFor),
// for a reader that must wait for a rewrite in place to end; taken in turn with the savers
// as FileLock says, false when the deadline passed. Closing fd gives it up.
bool TakeSharedInTurn(int fd, std::chrono::steady_clock::time_point deadline, const std::string& lock_path);

// Locks the file `name` in the directory open as `directory`; `path` is the file's resolved
// path, which names the lock in this process and in messages. The lock file outlives every
// rename of the file and is therefore never removed.
//
// Waits are fair: the threads of this process are served in the order they came, and a
// process lets the waiters of other processes that came before it go first (each marks its
// arrival with an OFD lock on the lock file), so that one that saves in a loop cannot keep
// the others out. It polls every millisecond, so a waiter is served within a few
// milliseconds of a release.
//
// A lock that a less privileged user can hold is never waited for (see MayWaitFor): such a
// lock file, and the directory that stands in where no lock file exists or can be made, are
// taken only when free, else the constructor throws std::runtime_error "can't lock '<lock>':
// held by another process, and a lock file of <owner and mode> is not waited for". A lock
// file that this library would not have made for the file is replaced, once taken, by one of
// the caller's own. Where the directory is gone, nothing is locked and Failure() tells why;
// a save must not then go ahead. Other failures throw as OpenLockTarget says.
//
// A lock still held by another process after LockWait() throws std::runtime_error "can't
// lock '<lock>': held by another process"; one of another thread, "held by another thread".
class FileLock {
 public:
  FileLock(int directory, const std::string& name, const std::string& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Whether another process is kept out (the threads of this one always are).
  bool Held() const { return fd_ >= 0; }
  // The errno that kept the lock from being taken; 0 when it is held.
  int Failure() const { return failure_; }

 private:
  void Release();

  std::string path_;
  int fd_ = -1;
  int failure_ = 0;
};

}  // namespace tav
