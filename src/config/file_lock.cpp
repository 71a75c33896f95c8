#include "config/file_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "api/call_abort.h"
#include "api/mutex.h"

namespace tav {

namespace {

std::atomic<long long> lock_wait_ms{10000};

// The threads of this process that hold or wait for one file's lock.
struct Entry {
  int users = 0;  // FileLocks that hold or wait for it
  int readers = 0;
  bool writer = false;
  // Lock files open in this process: a fork child closes them, so that it does not keep
  // a lock its parent releases.
  std::vector<int> descriptors;
  CondVar released;
};

// Entries of every file locked in this process, by resolved path. The mutex is held only
// to look at them, never across a wait for a file.
struct Registry {
  Mutex mutex;
  std::map<std::string, std::unique_ptr<Entry>> entries GUARDED_BY(mutex);
};

Registry& Locks();

// Around fork(): no thread changes the entries while the process is copied, and the child
// starts with every lock free and none of its parent's lock files open.
void BeforeFork() NO_THREAD_SAFETY_ANALYSIS { Locks().mutex.Lock(); }
void AfterForkInParent() NO_THREAD_SAFETY_ANALYSIS { Locks().mutex.Unlock(); }
void AfterForkInChild() NO_THREAD_SAFETY_ANALYSIS {
  Registry& locks = Locks();
  for (auto& [path, entry] : locks.entries) {
    for (const int fd : entry->descriptors) close(fd);
    entry->descriptors.clear();
    entry->readers = 0;
    entry->writer = false;
  }
  locks.mutex.Unlock();
}

Registry& Locks() {
  static Registry registry;
  static std::once_flag handlers;
  std::call_once(handlers, [] { pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild); });
  return registry;
}

using Clock = std::chrono::steady_clock;

// The lock file's mode and owners: those of the file it guards, where it exists.
struct LockOwner {
  bool known = false;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0600;
};

LockOwner OwnerOf(int directory, const std::string& name) {
  LockOwner owner;
  struct stat info {};
  if (fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) return owner;
  owner.known = true;
  owner.uid = info.st_uid;
  owner.gid = info.st_gid;
  owner.mode = (info.st_mode & S_IWGRP) != 0 ? 0660 : 0600;
  return owner;
}

// Gives a lock file the owner and mode it should have, where the caller may.
void Repair(int fd, const LockOwner& owner) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return;
  if (owner.known && (info.st_uid != owner.uid || info.st_gid != owner.gid)) {
    (void)!fchown(fd, owner.uid, owner.gid);  // not ours to give away: stays as it is
  }
  if ((info.st_mode & 07777) != owner.mode) (void)!fchmod(fd, owner.mode);
}

const int kLockFileFlags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;

int OpenDirectory(int directory) { return openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

}  // namespace

std::chrono::milliseconds LockWait() { return std::chrono::milliseconds(lock_wait_ms.load()); }

void SetLockWaitForTesting(std::chrono::milliseconds wait) { lock_wait_ms = wait.count(); }

namespace {

// The descriptor to flock, -1 where the load goes on without one; sets failure where an
// exclusive lock cannot be had. Throws as FileLock says.
int OpenLock(int directory, const std::string& name, const std::string& lock_path, FileLock::Mode mode, int& failure) {
  const std::string lock_name = name + ".lock";
  if (mode == FileLock::Mode::kShared) {
    const int fd = openat(directory, lock_name.c_str(), O_RDONLY | kLockFileFlags);
    if (fd < 0 && errno == ENOENT) return OpenDirectory(directory);
    return fd;  // a lock file the reader may not open: it reads without
  }
  const LockOwner owner = OwnerOf(directory, name);
  int fd = openat(directory, lock_name.c_str(), O_RDWR | O_CREAT | kLockFileFlags, owner.mode);
  if (fd >= 0) {
    Repair(fd, owner);
    return fd;
  }
  int error = errno;
  if (error == EACCES || error == EPERM || error == EROFS) {
    struct stat info {};
    // None there, and none can be made: the directory stands in for it.
    if (fstatat(directory, lock_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
      fd = OpenDirectory(directory);
      if (fd >= 0) return fd;
      error = errno;
    }
  }
  if (error == ENOENT || error == ENOTDIR) {
    failure = error;
    return -1;
  }
  throw std::system_error(error, std::generic_category(), "can't lock '" + lock_path + "'");
}

// Wakes every thread waiting for a lock of this process, so that an aborted one can leave.
void WakeWaiters(void* registry) {
  auto* locks = static_cast<Registry*>(registry);
  MutexLock hold(locks->mutex);
  for (auto& [path, entry] : locks->entries) entry->released.SignalAll();
}

// Polls, since flock cannot wait with a deadline; false where a shared lock cannot be had
// for another reason than a holder, so that the load goes on without it.
bool WaitForFlock(int fd, FileLock::Mode mode, const std::string& lock_path, Clock::time_point deadline) {
  const int operation = (mode == FileLock::Mode::kExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  std::chrono::milliseconds pause(1);
  for (;;) {
    if (flock(fd, operation) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      if (mode == FileLock::Mode::kShared) return false;
      throw std::system_error(errno, std::generic_category(), "can't lock '" + lock_path + "'");
    }
    ThrowIfCallAborted();
    const Clock::time_point now = Clock::now();
    if (now >= deadline) throw std::runtime_error("can't lock '" + lock_path + "': held by another process");
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

namespace {

// Gives up this thread's hold of the entry (its lock file already closed).
void Leave(Registry& locks, const std::string& path, FileLock::Mode mode) REQUIRES(locks.mutex) {
  auto found = locks.entries.find(path);
  if (found == locks.entries.end()) return;
  Entry& entry = *found->second;
  if (mode == FileLock::Mode::kExclusive) {
    entry.writer = false;
  } else if (entry.readers > 0) {
    --entry.readers;
  }
  if (--entry.users == 0) {
    locks.entries.erase(found);
  } else {
    entry.released.SignalAll();
  }
}

// Closes a lock file of the entry, unless a fork child has closed its copy already and
// forgotten it.
void CloseListed(Registry& locks, const std::string& path, int fd) REQUIRES(locks.mutex) {
  auto found = locks.entries.find(path);
  if (found == locks.entries.end()) return;
  std::vector<int>& descriptors = found->second->descriptors;
  auto listed = std::find(descriptors.begin(), descriptors.end(), fd);
  if (listed == descriptors.end()) return;
  descriptors.erase(listed);
  close(fd);  // releases the flock
}

}  // namespace

FileLock::FileLock(int directory, const std::string& name, const std::string& path, Mode mode)
    : path_(path), mode_(mode) {
  const std::string lock_path = path + ".lock";
  const Clock::time_point deadline = Clock::now() + LockWait();
  Registry& locks = Locks();
  {
    // Made before the registry's mutex is taken, as the abort's wake takes it.
    const AbortHook hook(&WakeWaiters, &locks);
    MutexLock hold(locks.mutex);
    auto found = locks.entries.find(path_);
    // Made before it is listed, so that running out of memory lists nothing.
    if (found == locks.entries.end()) found = locks.entries.emplace(path_, std::make_unique<Entry>()).first;
    Entry& entry = *found->second;
    ++entry.users;
    auto blocked = [&]() REQUIRES(locks.mutex) {
      return entry.writer || (mode == Mode::kExclusive && entry.readers > 0);
    };
    while (blocked()) {
      const bool signalled = !hook.Woken() && entry.released.WaitUntil(locks.mutex, deadline);
      if (signalled || !blocked()) continue;
      // Given up: the wait timed out, or the calling thread's abort fired.
      --entry.users;
      if (entry.users == 0) locks.entries.erase(path_);
      if (hook.Woken()) throw CallAbortedError();
      throw std::runtime_error("can't lock '" + lock_path + "': held by another thread");
    }
    if (mode == Mode::kExclusive) {
      entry.writer = true;
    } else {
      ++entry.readers;
    }
    try {
      // Opened under the mutex, so that a fork cannot copy it before it is listed.
      entry.descriptors.reserve(entry.descriptors.size() + 1);
      fd_ = OpenLock(directory, name, lock_path, mode, failure_);
      if (fd_ >= 0) entry.descriptors.push_back(fd_);
    } catch (...) {
      Leave(locks, path_, mode_);
      throw;
    }
  }
  try {
    if (fd_ >= 0 && !WaitForFlock(fd_, mode, lock_path, deadline)) {
      MutexLock hold(locks.mutex);
      CloseListed(locks, path_, fd_);
      fd_ = -1;
    }
  } catch (...) {
    Release();
    throw;
  }
}

FileLock::~FileLock() { Release(); }

void FileLock::Release() {
  Registry& locks = Locks();
  MutexLock hold(locks.mutex);
  if (fd_ >= 0) CloseListed(locks, path_, fd_);
  fd_ = -1;
  Leave(locks, path_, mode_);
}

}  // namespace tav
