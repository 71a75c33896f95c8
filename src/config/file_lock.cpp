#include "config/file_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "api/call_abort.h"
#include "api/mutex.h"
#include "config/file_permissions.h"
#include "config/file_system.h"
#include "config/lock_file.h"

namespace tav {

namespace {

std::atomic<long long> lock_wait_ms{10000};

using Clock = std::chrono::steady_clock;

// The threads of this process that hold or wait for one file's lock.
struct Entry {
  int users = 0;  // FileLocks that hold or wait for it
  bool held = false;
  std::deque<unsigned long long> queue;  // tickets of the waiting threads, first come first
  // Lock files open in this process: a fork child closes them, so that it does not keep a
  // lock its parent releases.
  std::vector<int> descriptors;
  CondVar turn;
};

// Entries of every file locked in this process, by resolved path. The mutex is held only
// to look at them and to open lock files, never across a wait for a file.
struct Registry {
  Mutex mutex;
  unsigned long long next_ticket GUARDED_BY(mutex) = 0;
  std::map<std::string, std::unique_ptr<Entry>> entries GUARDED_BY(mutex);
};

Registry& Locks();

// Around fork(): no thread changes the entries while the process is copied, and the child
// starts with every lock free and none of its parent's lock files open. Entries are kept:
// the threads that waited on them in the parent do not exist in the child.
void BeforeFork() NO_THREAD_SAFETY_ANALYSIS { Locks().mutex.Lock(); }
void AfterForkInParent() NO_THREAD_SAFETY_ANALYSIS { Locks().mutex.Unlock(); }
void AfterForkInChild() NO_THREAD_SAFETY_ANALYSIS {
  Registry& locks = Locks();
  for (auto& [path, entry] : locks.entries) {
    for (const int fd : entry->descriptors) close(fd);
    entry->descriptors.clear();
    entry->queue.clear();
    entry->held = false;
  }
  locks.mutex.Unlock();
}

Registry& Locks() {
  static Registry registry;
  static std::once_flag handlers;
  std::call_once(handlers, [] { pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild); });
  return registry;
}

// Wakes every thread waiting for a lock of this process, so that an aborted one can leave.
void WakeWaiters(void* registry) {
  auto* locks = static_cast<Registry*>(registry);
  MutexLock hold(locks->mutex);
  for (auto& [path, entry] : locks->entries) entry->turn.SignalAll();
}

// Gives up this thread's place: its ticket (when it never got the turn) or the turn.
void Leave(Registry& locks, const std::string& path, const unsigned long long* ticket) REQUIRES(locks.mutex) {
  auto found = locks.entries.find(path);
  if (found == locks.entries.end()) return;
  Entry& entry = *found->second;
  if (ticket != nullptr) {
    auto queued = std::find(entry.queue.begin(), entry.queue.end(), *ticket);
    if (queued != entry.queue.end()) entry.queue.erase(queued);
  } else {
    entry.held = false;
  }
  if (--entry.users == 0) {
    locks.entries.erase(found);
  } else {
    entry.turn.SignalAll();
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
  close(fd);  // releases the flock and the marks on it
}

// --- Turns between processes -------------------------------------------------------------
//
// A waiter marks its arrival with a shared OFD lock on one byte of the lock file, at the
// offset of its arrival time in microseconds of the monotonic clock, which all processes
// share. Before it tries the lock it asks (F_OFD_GETLK) whether another waiter marked an
// earlier byte, and leaves the lock to that one. flock and OFD locks do not meet on local
// file systems, so the marks never block the lock itself. A mark goes with the descriptor:
// a waiter killed while waiting leaves none; one that stops without ending is passed over
// after kStuckWaiter, and marks older than the longest wait are not looked at.

const auto kStuckWaiter = std::chrono::seconds(1);
const auto kPoll = std::chrono::milliseconds(1);

long long Microseconds(Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
}

// Network and user-space file systems emulate flock with byte-range locks, which the marks
// would block: there the waiters take turns as they come.
bool MarksFit(int fd) {
  const unsigned long kEmulatingFlock[] = {
      0x6969,      // NFS
      0x517B,      // SMB
      0xFF534D42,  // CIFS
      0xFE534D42,  // SMB2
      0x65735546,  // FUSE
      0x00C36400,  // Ceph
      0x01161970,  // GFS2
      0x7461636F,  // OCFS2
      0x5346414F,  // AFS
      0x01021997,  // 9P
  };
  struct statfs info {};
  if (fstatfs(fd, &info) != 0) return false;
  const auto type = static_cast<unsigned long>(info.f_type);
  return std::find(std::begin(kEmulatingFlock), std::end(kEmulatingFlock), type) == std::end(kEmulatingFlock);
}

bool SetMark(int fd, long long at, short type) {
  struct flock mark {};
  mark.l_type = type;
  mark.l_whence = SEEK_SET;
  mark.l_start = static_cast<off_t>(at);
  mark.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &mark) == 0;
}

// The arrival of a waiter that came before `mine`, 0 when there is none; marks stops being
// used when the file system refuses the query.
long long EarlierWaiter(int fd, long long mine, bool& marks) {
  const long long horizon =
      2 * std::max<long long>(lock_wait_ms.load(), 10000) * 1000;  // microseconds: older marks are stale
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = static_cast<off_t>(std::max(1LL, mine - horizon));
  probe.l_len = static_cast<off_t>(mine) - probe.l_start;
  if (probe.l_len <= 0) return 0;
  if (fcntl(fd, F_OFD_GETLK, &probe) != 0) {
    marks = false;
    return 0;
  }
  return probe.l_type == F_UNLCK ? 0 : static_cast<long long>(probe.l_start);
}

// Takes the lock (LOCK_EX or LOCK_SH) on fd by the deadline, in turn with the other
// processes' waiters; false when the deadline passed.
bool TakeInTurn(int fd, int operation, Clock::time_point arrival, Clock::time_point deadline,
                const std::string& lock_path) {
  const long long mine = Microseconds(arrival);
  bool marks = MarksFit(fd), marked = false;
  long long blocker = 0;
  Clock::time_point blocker_since;
  for (;;) {
    const Clock::time_point now = Clock::now();
    bool defer = false;
    if (marks) {
      const long long earlier = EarlierWaiter(fd, mine, marks);
      if (earlier != 0 && earlier != blocker) {
        blocker = earlier;
        blocker_since = now;
      }
      defer = earlier != 0 && now - blocker_since < kStuckWaiter;
    }
    if (!defer) {
      if (flock(fd, operation | LOCK_NB) == 0) {
        if (marked) SetMark(fd, mine, F_UNLCK);
        return true;
      }
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        const int error = errno;
        if (marked) SetMark(fd, mine, F_UNLCK);
        throw std::system_error(error, std::generic_category(), "can't lock '" + lock_path + "'");
      }
    }
    if (marks && !marked) marked = SetMark(fd, mine, F_RDLCK);
    if (now >= deadline || CallAborted()) {
      if (marked) SetMark(fd, mine, F_UNLCK);
      ThrowIfCallAborted();
      return false;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(kPoll, deadline - now));
  }
}

// Takes the lock only when it is free.
bool TakeIfFree(int fd) {
  return Retried([&] { return flock(fd, LOCK_EX | LOCK_NB); }) == 0;
}

std::runtime_error NotWaitedFor(const LockTarget& target, const std::string& path, const std::string& lock_path) {
  if (target.kind == LockTarget::Kind::kDirectory) {
    const std::string directory = path.substr(0, std::max<size_t>(path.rfind('/'), 1));
    return std::runtime_error("can't lock '" + directory + "': held by another process, and a directory (" +
                              OwnerAndMode(target.info) + ") is not waited for");
  }
  return std::runtime_error("can't lock '" + lock_path + "': held by another process, and a lock file of " +
                            OwnerAndMode(target.info) + " is not waited for");
}

}  // namespace

std::chrono::milliseconds LockWait() { return std::chrono::milliseconds(lock_wait_ms.load()); }

void SetLockWaitForTesting(std::chrono::milliseconds wait) { lock_wait_ms = wait.count(); }

size_t QueuedForTesting(const std::string& path) {
  Registry& locks = Locks();
  MutexLock hold(locks.mutex);
  auto found = locks.entries.find(path);
  return found == locks.entries.end() ? 0 : found->second->queue.size();
}

bool TakeSharedInTurn(int fd, std::chrono::steady_clock::time_point deadline, const std::string& lock_path) {
  return TakeInTurn(fd, LOCK_SH, Clock::now(), deadline, lock_path);
}

FileLock::FileLock(int directory, const std::string& name, const std::string& path) : path_(path) {
  const std::string lock_path = path + ".lock";
  const Clock::time_point arrival = Clock::now();
  const Clock::time_point deadline = arrival + LockWait();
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
    const unsigned long long ticket = locks.next_ticket++;
    try {
      entry.queue.push_back(ticket);
    } catch (...) {
      Leave(locks, path_, &ticket);
      throw;
    }
    auto waiting = [&]() REQUIRES(locks.mutex) { return entry.held || entry.queue.front() != ticket; };
    while (waiting()) {
      const bool signalled = !hook.Woken() && entry.turn.WaitUntil(locks.mutex, deadline);
      if (signalled || !waiting()) continue;
      // Given up: the wait timed out, or the calling thread's abort fired.
      Leave(locks, path_, &ticket);
      if (hook.Woken()) throw CallAbortedError();
      throw std::runtime_error("can't lock '" + lock_path + "': held by another thread");
    }
    entry.queue.pop_front();
    entry.held = true;
  }
  try {
    // A saver that waited for a lock file another saver then replaced takes the new one.
    for (int round = 0;; ++round) {
      if (round == 8) throw std::runtime_error("can't lock '" + lock_path + "': another process keeps replacing it");
      LockTarget target;
      {
        // Opened under the mutex, so that a fork cannot copy it before it is listed.
        MutexLock hold(locks.mutex);
        std::vector<int>& descriptors = locks.entries.at(path_)->descriptors;
        descriptors.reserve(descriptors.size() + 2);
        target = OpenLockTarget(directory, name, lock_path);
        if (target.fd < 0) {
          failure_ = target.error;
          return;
        }
        descriptors.push_back(target.fd);
        fd_ = target.fd;
      }
      if (target.kind == LockTarget::Kind::kTrusted) {
        if (!TakeInTurn(fd_, LOCK_EX, arrival, deadline, lock_path)) {
          throw std::runtime_error("can't lock '" + lock_path + "': held by another process");
        }
      } else if (!TakeIfFree(fd_)) {
        throw NotWaitedFor(target, path_, lock_path);
      }
      if (target.replace) {
        MutexLock hold(locks.mutex);
        const int fresh = ReplaceLockFile(directory, name);
        if (fresh >= 0) {
          locks.entries.at(path_)->descriptors.push_back(fresh);
          CloseListed(locks, path_, fd_);
          fd_ = fresh;
        }
        return;
      }
      if (target.kind == LockTarget::Kind::kDirectory || StillInPlace(directory, name, fd_)) return;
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
  Leave(locks, path_, nullptr);
}

}  // namespace tav
