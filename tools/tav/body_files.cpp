#include "body_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "tav_cli.h"

namespace tav_cli {

BodyFile::BodyFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {
  struct stat info {};
  if (fstat(fd_, &info) == 0 && S_ISREG(info.st_mode)) {
    // Read from where the descriptor stands, as a read would: stdin may be a
    // file a shell has read part of.
    const off_t start = lseek(fd_, 0, SEEK_CUR);
    if (start >= 0 && start <= info.st_size) {
      streamed_ = true;
      start_ = start;
      size_ = static_cast<long long>(info.st_size - start);
      return;
    }
  }
  char buffer[65536];
  for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw CommandExit{kExitFile, "cannot read " + name_ + ": " + ErrnoText(errno)};
    bytes_.append(buffer, static_cast<size_t>(n));
  }
}

BodyFile::~BodyFile() { close(fd_); }

void BodyFile::AttachTo(tav_http_request_t *request) {
  if (streamed_) Check(tav_http_request_set_body_source(request, size_, &BodyFile::Read, this));
}

long long BodyFile::Read(void *self, long long offset, void *buffer, size_t size) {
  auto *file = static_cast<BodyFile *>(self);
  for (;;) {
    const ssize_t got = pread(file->fd_, buffer, size, static_cast<off_t>(file->start_ + offset));
    if (got >= 0) return got;
    if (errno != EINTR) {
      file->read_errno_ = errno;
      return -1;
    }
  }
}

void BodyFile::ThrowReadFailure() const {
  if (read_errno_ != 0) throw CommandExit{kExitFile, "cannot read " + name_ + ": " + ErrnoText(read_errno_)};
}

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
  struct stat info {};
  if (stat(path_.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    // A device or a FIFO is what the caller named: replacing it would be wrong
    // (and as root, -o /dev/null would put a file in its place).
    fd_ = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) throw CommandExit{kExitFile, "cannot write " + path_ + ": " + ErrnoText(errno)};
    return;
  }
  temporary_ = path_ + ".XXXXXX";
  fd_ = mkostemp(temporary_.data(), O_CLOEXEC);
  if (fd_ < 0) {
    const int saved = errno;
    temporary_.clear();
    throw CommandExit{kExitFile, "cannot create a file beside " + path_ + ": " + ErrnoText(saved)};
  }
  const mode_t mask = umask(0);
  umask(mask);
  if (fchmod(fd_, 0666 & ~mask) != 0) throw CommandExit{kExitFile, "cannot write " + path_ + ": " + ErrnoText(errno)};
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) close(fd_);
  if (!temporary_.empty()) unlink(temporary_.c_str());
}

void OutputFile::AttachTo(tav_http_request_t *request) {
  Check(tav_http_request_set_response_sink(request, &OutputFile::Sink, this));
}

int OutputFile::Sink(void *self, long long, const void *data, size_t size) {
  auto *file = static_cast<OutputFile *>(self);
  if (data != nullptr) return file->Write(static_cast<const char *>(data), size) ? 0 : 1;
  // An attempt begins: what an earlier one wrote goes.
  if (file->written_ == 0) return 0;
  if (file->temporary_.empty()) {
    file->cannot_start_over_ = true;
    return 1;
  }
  if (ftruncate(file->fd_, 0) != 0) {
    file->write_errno_ = errno;
    return 1;
  }
  file->written_ = 0;
  return 0;
}

bool OutputFile::Write(const char *data, size_t size) {
  while (size > 0) {
    // In place the file may have no offsets (a FIFO); the one beside FILE is
    // written where the bytes belong.
    const ssize_t n = temporary_.empty() ? write(fd_, data, size) : pwrite(fd_, data, size, written_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      write_errno_ = n < 0 ? errno : EIO;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    written_ += n;
  }
  return true;
}

void OutputFile::Append(const char *data, size_t length) {
  if (!Write(data, length)) ThrowWriteFailure();
}

void OutputFile::Commit() {
  const bool in_place = temporary_.empty();
  // A device need not sync; a file beside FILE must be on disk before it
  // replaces FILE.
  if (!in_place && fsync(fd_) != 0) throw CommandExit{kExitFile, "cannot write " + path_ + ": " + ErrnoText(errno)};
  const int closed = close(fd_);
  fd_ = -1;
  if (closed != 0) throw CommandExit{kExitFile, "cannot write " + path_ + ": " + ErrnoText(errno)};
  if (in_place) return;
  if (rename(temporary_.c_str(), path_.c_str()) != 0)
    throw CommandExit{kExitFile, "cannot replace " + path_ + ": " + ErrnoText(errno)};
  temporary_.clear();
}

void OutputFile::ThrowWriteFailure() const {
  if (write_errno_ != 0) throw CommandExit{kExitFile, "cannot write " + path_ + ": " + ErrnoText(write_errno_)};
  if (cannot_start_over_) {
    throw CommandExit{kExitFile, "cannot write " + path_ + ": the reply was cut off after " + std::to_string(written_) +
                                     " bytes, and " + path_ + " is no regular file that could be started over"};
  }
}

}  // namespace tav_cli
