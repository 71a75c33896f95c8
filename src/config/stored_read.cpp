#include "config/stored_read.h"

#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "config/file_lock.h"
#include "config/file_system.h"
#include "config/in_place_rewrite.h"
#include "config/link_safe_path.h"
#include "config/lock_file.h"

namespace tav {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void ReadError(int error, const std::string& path) {
  throw std::system_error(error, std::generic_category(), "can't read '" + path + "'");
}

std::runtime_error TooLarge(const std::string& path) {
  return std::runtime_error("'" + path + "' is larger than 16 MiB");
}

ssize_t ReadAt(int fd, char* buffer, size_t size, size_t offset) {
  return Retried([&] { return Disk().ReadAt(fd, buffer, size, static_cast<off_t>(offset)); });
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Nothing that a write, a cut or a rename onto the file changes.
bool Unchanged(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && SameTime(a.st_mtim, b.st_mtim) &&
         SameTime(a.st_ctim, b.st_ctim);
}

// Reads from offset to the end into text, which holds offset bytes already; a file that
// grows past what was expected is read on, up to the cap. The capacity grows by copies that
// leave no text behind, and a failure clears what was read.
void ReadOn(int fd, std::string& text, size_t offset, size_t expected, const std::string& path) {
  text.resize(std::max(expected + 1, offset + 1));  // one byte more, to see the end
  for (;;) {
    if (offset == text.size()) {
      if (offset > kMaxConfigFileSize) throw TooLarge(path);
      std::string larger;
      larger.reserve(std::min(2 * offset + 8192, kMaxConfigFileSize + 1));
      larger.assign(text);
      larger.resize(larger.capacity());
      Wipe(text);
      text.swap(larger);
    }
    const size_t wanted = text.size() - offset;
    const ssize_t count = ReadAt(fd, &text[offset], wanted, offset);
    if (count < 0) ReadError(errno, path);
    offset += static_cast<size_t>(count);
    // A short read of a regular file is its end.
    if (static_cast<size_t>(count) < wanted) break;
  }
  if (offset > kMaxConfigFileSize) throw TooLarge(path);
  text.resize(offset);
}

void ReadRest(int fd, std::string& text, size_t offset, size_t expected, const std::string& path) {
  try {
    ReadOn(fd, text, offset, expected, path);
  } catch (...) {
    Wipe(text);
    throw;
  }
}

// Reads the file comparing it with kept chunk by chunk, in a buffer that stays in the
// cache; the text is copied only from the first difference on.
void CompareWhileReading(int fd, const std::string& kept, size_t expected, StoredText& result,
                         const std::string& path) {
  const size_t chunk = std::min<size_t>(expected + 1, size_t{64} * 1024);
  const std::unique_ptr<char[]> buffer(new char[chunk]);  // not cleared: every byte used is read first
  size_t offset = 0;
  for (;;) {
    const ssize_t count = ReadAt(fd, buffer.get(), chunk, offset);
    if (count < 0) ReadError(errno, path);
    const auto size = static_cast<size_t>(count);
    if (offset + size > kept.size() || memcmp(kept.data() + offset, buffer.get(), size) != 0) {
      result.text.reserve(std::max(expected, offset + size) + 1);
      result.text.append(kept, 0, offset).append(buffer.get(), size);
      if (size == chunk) ReadRest(fd, result.text, offset + size, expected, path);
      return;
    }
    offset += size;
    if (size < chunk) break;
  }
  result.same_as_kept = offset == kept.size();
  if (!result.same_as_kept) result.text.assign(kept, 0, offset);  // it ends sooner
}

// One reading of the open file; false where the file changed while it was read.
bool ReadOnce(int fd, const std::string& path, const std::string* kept, StoredText& result) {
  if (fstat(fd, &result.info) != 0) ReadError(errno, path);
  CheckReadable(result.info, path);
  const auto expected = static_cast<size_t>(result.info.st_size);
  if (kept != nullptr && !OwnerOnly(result.info)) {
    CompareWhileReading(fd, *kept, expected, result, path);
  } else {
    ReadRest(fd, result.text, 0, expected, path);
  }
  struct stat after {};
  if (fstat(fd, &after) != 0) ReadError(errno, path);
  return Unchanged(result.info, after);
}

// The lock savers of the file take, held shared so that none starts while the file is
// read once more: at once where no saver holds it, or in turn with the savers where the
// caller may wait for them (see MayWaitFor), until the deadline.
struct SaversLock {
  Descriptor fd;
  bool held = false;  // no saver at work
};

SaversLock TakeSaversLock(const std::string& path, Clock::time_point deadline) {
  SaversLock lock;
  const Location where = Locate(path, "read", false);
  if (!where.directory.valid()) return lock;
  const std::string lock_name = where.name + ".lock";
  lock.fd.Reset(openat(where.directory.get(), lock_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!lock.fd.valid() && errno == ENOENT) {
    // Where no lock file is, savers lock the directory.
    lock.fd.Reset(openat(where.directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  struct stat info {};
  if (!lock.fd.valid() || fstat(lock.fd.get(), &info) != 0) return lock;
  lock.held = Retried([&] { return flock(lock.fd.get(), LOCK_SH | LOCK_NB); }) == 0 ||
              (MayWaitFor(info) && TakeSharedInTurn(lock.fd.get(), deadline, path + ".lock"));
  return lock;
}

}  // namespace

void Wipe(std::string& text) {
  text.resize(text.capacity());
  explicit_bzero(&text[0], text.size());
  text.clear();
}

void CheckReadable(const struct stat& info, const std::string& path) {
  if (!S_ISREG(info.st_mode)) throw std::runtime_error("'" + path + "' is not a regular file");
  if (static_cast<unsigned long long>(info.st_size) > kMaxConfigFileSize) throw TooLarge(path);
}

std::string ReadWhole(int fd, const std::string& path, const struct stat& info) {
  CheckReadable(info, path);
  std::string text;
  ReadRest(fd, text, 0, static_cast<size_t>(info.st_size), path);
  return text;
}

StoredText ReadStoredFile(const std::string& path, const std::string* kept) {
  const Clock::time_point deadline = Clock::now() + LockWait();
  for (int attempt = 1;; ++attempt) {
    SaversLock lock;
    // A save may just have ended; after that, the savers' lock tells whether one is at work.
    if (attempt > 3) {
      lock = TakeSaversLock(path, deadline);
      if (!lock.held && lock.fd.valid()) {
        throw std::runtime_error("can't read '" + path + "': another process is rewriting it in place");
      }
    }
    StoredText result;
    Descriptor fd(OpenForReading(path));
    if (!fd.valid()) {
      if (errno == ENOENT) return result;
      ReadError(errno, path);
    }
    const bool steady = ReadOnce(fd.get(), path, kept, result);
    const bool marked = CarriesRewriteMark(result.text);
    if (steady && !marked) {
      result.exists = true;
      return result;
    }
    // Read with no saver at work (or none that could be asked, after a while): what is
    // marked stays so.
    if (lock.held || (attempt > 8 && !lock.fd.valid())) {
      if (marked) throw InterruptedRewrite(path);
      if (attempt > 8) throw std::runtime_error("can't read '" + path + "': it kept changing while it was read");
    }
  }
}

}  // namespace tav
