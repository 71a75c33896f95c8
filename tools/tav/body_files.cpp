#include "body_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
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

namespace {

// Another user's FIFO or device could hand what is written to that user, or stall the
// command; the caller's own and root's are what the caller named.
bool OwnedByCallerOrRoot(const struct stat &info) { return info.st_uid == geteuid() || info.st_uid == 0; }

const char *KindOf(mode_t mode) {
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISDIR(mode)) return "directory";
  return "special file";
}

// How long to wait between looks for the reader of a FIFO.
constexpr std::chrono::milliseconds kReaderPoll{10};

}  // namespace

OutputFile::OutputFile(std::string path, unsigned reader_wait_ms) : path_(std::move(path)) {
  if (OpenInPlace(reader_wait_ms)) return;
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

bool OutputFile::OpenInPlace(unsigned reader_wait_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(reader_wait_ms);
  for (;;) {
    // A regular file, a link (never followed, whatever it leads to) and nothing at all are
    // replaced; a regular file is not even opened.
    struct stat info {};
    if (lstat(path_.c_str(), &info) != 0 || S_ISREG(info.st_mode) || S_ISLNK(info.st_mode)) return false;
    if (!OwnedByCallerOrRoot(info)) RefuseOwner(info);
    // O_NOFOLLOW and the fstat judge what was opened, whatever took the place of what lstat
    // saw; O_NONBLOCK keeps a FIFO without a reader from holding the open.
    const int fd = open(path_.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const int error = errno;
    if (fd >= 0) {
      if (fstat(fd, &info) != 0) {
        const int saved = errno;
        close(fd);
        throw CommandExit{kExitFile, "cannot write " + path_ + ": " + ErrnoText(saved)};
      }
      if (S_ISREG(info.st_mode)) {
        close(fd);
        return false;
      }
      if (!OwnedByCallerOrRoot(info)) {
        close(fd);
        RefuseOwner(info);
      }
      // Writes wait for the reader, as they would without the flag.
      const int flags = fcntl(fd, F_GETFL);
      if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int saved = errno;
        close(fd);
        throw CommandExit{kExitFile, "cannot write " + path_ + ": " + ErrnoText(saved)};
      }
      fd_ = fd;
      return true;
    }
    if (error == ELOOP) return false;  // a link took its place: replaced
    if (error != ENXIO || !S_ISFIFO(info.st_mode))
      throw CommandExit{kExitFile, "cannot write " + path_ + ": " + ErrnoText(error)};
    // The caller's FIFO has no reader yet; it may be starting.
    if (std::chrono::steady_clock::now() >= deadline) {
      throw CommandExit{kExitTimeout, "cannot write " + path_ + ": no process opened the FIFO for reading within " +
                                          std::to_string(reader_wait_ms) + " ms"};
    }
    std::this_thread::sleep_for(kReaderPoll);
  }
}

void OutputFile::RefuseOwner(const struct stat &info) const {
  const std::string owners = geteuid() == 0 ? "root's" : UserName(geteuid()) + "'s or root's";
  throw CommandExit{kExitFile, "can't write '" + path_ + "': the " + KindOf(info.st_mode) + " there belongs to " +
                                   UserName(info.st_uid) + "; a device or FIFO is written in place only when it is " +
                                   owners};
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
