// The calls through which configuration files are read and written, behind one interface,
// so that a test can make any one of them fail, watch the order in which they are made, or
// act between two of them.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>

namespace tav {

// Every call behaves as the system call of its name: -1 (or a short count) with errno set
// on failure. Callers retry EINTR themselves.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual int OpenAt(int directory, const char* name, int flags, mode_t mode);
  virtual ssize_t ReadAt(int fd, void* data, size_t size, off_t offset);
  virtual ssize_t WriteAt(int fd, const void* data, size_t size, off_t offset);
  virtual int Fsync(int fd);
  virtual int Ftruncate(int fd, off_t length);
  virtual int RenameAt(int from_directory, const char* from, int to_directory, const char* to);
  virtual int LinkAt(int from_directory, const char* from, int to_directory, const char* to, int flags);
  virtual int UnlinkAt(int directory, const char* name, int flags);
};

// The one in use: the real one unless a test has put another in place.
FileSystem& Disk();
// For tests: nullptr puts the real one back. Not for use while a save runs.
void SetDiskForTesting(FileSystem* disk);

// A call made again for as long as a signal interrupts it (-1 with errno EINTR).
template <typename Call>
auto Retried(Call call) {
  for (;;) {
    auto result = call();
    if (result < 0 && errno == EINTR) continue;
    return result;
  }
}

// Calls through Disk(), made again for as long as a signal interrupts them.
int OpenAtDisk(int directory, const char* name, int flags, mode_t mode = 0);
// The whole buffer at offset; false with errno set (ENOSPC for a write that makes no
// progress) otherwise.
bool WriteAllAt(int fd, const char* data, size_t size, off_t offset);
bool Synced(int fd);
bool TruncatedTo(int fd, size_t length);

// Closes the descriptor it owns when it goes.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { Reset(); }
  Descriptor(Descriptor&& other) noexcept : fd_(other.Release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1);
  // Closes now and reports the result, which matters after a write.
  int Close();

 private:
  int fd_ = -1;
};

}  // namespace tav
