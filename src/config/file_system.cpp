/*
 * Passes file operations to the system calls through an object that can be swapped while the
 * program runs. The free helpers reach it through Disk() and repeat a call that a signal
 * interrupted. Descriptor calls close() directly, outside that object.
 */
#include "config/file_system.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>

namespace tav {

int FileSystem::OpenAt(int directory, const char* name, int flags, mode_t mode) {
  // Added to whatever the caller asks for, so that no descriptor opened here survives an exec.
  return openat(directory, name, flags | O_CLOEXEC, mode);
}

ssize_t FileSystem::ReadAt(int fd, void* data, size_t size, off_t offset) { return pread(fd, data, size, offset); }

ssize_t FileSystem::WriteAt(int fd, const void* data, size_t size, off_t offset) {
  return pwrite(fd, data, size, offset);
}

int FileSystem::Fsync(int fd) { return fsync(fd); }

int FileSystem::Ftruncate(int fd, off_t length) { return ftruncate(fd, length); }

int FileSystem::RenameAt(int from_directory, const char* from, int to_directory, const char* to) {
  return renameat(from_directory, from, to_directory, to);
}

int FileSystem::LinkAt(int from_directory, const char* from, int to_directory, const char* to, int flags) {
  return linkat(from_directory, from, to_directory, to, flags);
}

int FileSystem::UnlinkAt(int directory, const char* name, int flags) { return unlinkat(directory, name, flags); }

namespace {

FileSystem& RealDisk() {
  static FileSystem disk;  // no state: the plain system calls
  return disk;
}

// Not owned. The release store and acquire load make a thread that sees the pointer also see the
// object behind it fully built.
std::atomic<FileSystem*> replaced{nullptr};

}  // namespace

FileSystem& Disk() {
  FileSystem* disk = replaced.load(std::memory_order_acquire);
  return disk != nullptr ? *disk : RealDisk();
}

void SetDiskForTesting(FileSystem* disk) { replaced.store(disk, std::memory_order_release); }

int OpenAtDisk(int directory, const char* name, int flags, mode_t mode) {
  return Retried([&] { return Disk().OpenAt(directory, name, flags, mode); });
}

bool WriteAllAt(int fd, const char* data, size_t size, off_t offset) {
  size_t written = 0;
  while (written < size) {
    // A short write goes on where it stopped: if 4 of 10 bytes were taken, the next call writes 6
    // from data + 4 at offset + 4.
    const ssize_t count = Retried(
        [&] { return Disk().WriteAt(fd, data + written, size - written, offset + static_cast<off_t>(written)); });
    if (count < 0) return false;
    // A count of 0 sets no errno, and trying again could loop forever.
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

bool TruncatedTo(int fd, size_t length) {
  return Retried([&] { return Disk().Ftruncate(fd, static_cast<off_t>(length)); }) == 0;
}

void Descriptor::Reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

int Descriptor::Close() {
  const int result = close(fd_);
  // Cleared even when close fails: Linux has freed the number by then, and a second close could
  // hit a descriptor opened since.
  fd_ = -1;
  return result;
}

}  // namespace tav
