// A file system that fails one chosen call, records the calls a save makes, and can run a
// step of the test at a chosen call.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "config/file_system.h"

namespace tav_test {

class FakeFileSystem : public tav::FileSystem {
 public:
  FakeFileSystem() { tav::SetDiskForTesting(this); }
  ~FakeFileSystem() override { tav::SetDiskForTesting(nullptr); }

  // The call with this 1-based number fails with error, once (0: none fails).
  void FailCall(int number, int error) {
    fail_at_ = number;
    error_ = error;
  }
  // Runs before the call with this number is made.
  void AtCall(int number, std::function<void()> step) {
    step_at_ = number;
    step_ = std::move(step);
  }
  // The calls made so far: "open", "read", "write", "fsync", "fsync-dir", "truncate",
  // "rename", "link", "unlink".
  const std::vector<std::string>& calls() const { return calls_; }

  int OpenAt(int directory, const char* name, int flags, mode_t mode) override {
    if (Fails("open")) return -1;
    return tav::FileSystem::OpenAt(directory, name, flags, mode);
  }
  ssize_t ReadAt(int fd, void* data, size_t size, off_t offset) override {
    if (Fails("read")) return -1;
    return tav::FileSystem::ReadAt(fd, data, size, offset);
  }
  ssize_t WriteAt(int fd, const void* data, size_t size, off_t offset) override {
    if (Fails("write")) return -1;
    return tav::FileSystem::WriteAt(fd, data, size, offset);
  }
  int Fsync(int fd) override {
    struct stat info {};
    fstat(fd, &info);
    if (Fails(S_ISDIR(info.st_mode) ? "fsync-dir" : "fsync")) return -1;
    return tav::FileSystem::Fsync(fd);
  }
  int Ftruncate(int fd, off_t length) override {
    if (Fails("truncate")) return -1;
    return tav::FileSystem::Ftruncate(fd, length);
  }
  int RenameAt(int from_directory, const char* from, int to_directory, const char* to) override {
    if (Fails("rename")) return -1;
    return tav::FileSystem::RenameAt(from_directory, from, to_directory, to);
  }
  int LinkAt(int from_directory, const char* from, int to_directory, const char* to, int flags) override {
    if (Fails("link")) return -1;
    return tav::FileSystem::LinkAt(from_directory, from, to_directory, to, flags);
  }
  int UnlinkAt(int directory, const char* name, int flags) override {
    if (Fails("unlink")) return -1;
    return tav::FileSystem::UnlinkAt(directory, name, flags);
  }

 private:
  bool Fails(const char* call) {
    calls_.push_back(call);
    const int number = static_cast<int>(calls_.size());
    if (number == step_at_ && step_) step_();
    if (number != fail_at_) return false;
    errno = error_;
    return true;
  }

  int fail_at_ = 0;
  int error_ = 0;
  int step_at_ = 0;
  std::function<void()> step_;
  std::vector<std::string> calls_;
};

}  // namespace tav_test
