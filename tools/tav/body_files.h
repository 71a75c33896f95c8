// The files of tav request: the body of --data @FILE read through a body
// source, and the reply's body written to -o FILE through a response sink, so
// that neither is held in memory whatever its size.
#pragma once

#include <sys/stat.h>

#include <string>

#include "tav.h"

namespace tav_cli {

// The request body from an open file. A regular file is read at the offsets the
// library asks for (again from the start on every attempt) and never held in
// memory; anything else (a pipe, a terminal, a device) cannot be read twice and
// is read into memory at once.
class BodyFile {
 public:
  // Takes the descriptor; `name` is what messages call it.
  BodyFile(int fd, std::string name);
  ~BodyFile();
  BodyFile(const BodyFile &) = delete;
  BodyFile &operator=(const BodyFile &) = delete;

  // The bytes read, when the file cannot be streamed; they go to
  // tav_http_request_alloc.
  const std::string &Bytes() const { return bytes_; }
  // Makes a regular file the request's body source; nothing for one read into
  // memory.
  void AttachTo(tav_http_request_t *request);
  // Ends the command with the read failure behind an aborted round trip, if
  // there was one.
  void ThrowReadFailure() const;

 private:
  static long long Read(void *self, long long offset, void *buffer, size_t size);

  int fd_;
  std::string name_;
  bool streamed_ = false;
  long long start_ = 0;  // where the descriptor stood
  long long size_ = 0;
  std::string bytes_;  // what was read when the file cannot be streamed
  int read_errno_ = 0;
};

// -o FILE. A regular FILE, a link, or none yet, is written beside it and
// renamed over it by Commit, so that a failed download leaves the old file and
// a link planted at FILE is replaced rather than followed, whatever it leads
// to; the new file gets the mode a created file would. A device or FIFO at
// FILE is written in place when it belongs to the caller or root (another
// user's is refused), where a reply cut off after some bytes cannot be started
// over: the round trip is aborted then.
class OutputFile {
 public:
  // A FIFO without a reader is waited for up to @p reader_wait_ms.
  OutputFile(std::string path, unsigned reader_wait_ms);
  // Removes the file beside FILE unless Commit replaced FILE with it.
  ~OutputFile();
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  void AttachTo(tav_http_request_t *request);
  // Appends bytes after what the sink wrote (a reply body the sink was not
  // given).
  void Append(const char *data, size_t length);
  // Makes what was written FILE's content.
  void Commit();
  // Ends the command with the write failure behind an aborted round trip, if
  // there was one.
  void ThrowWriteFailure() const;

 private:
  // Opens FILE to be written in place; false when it is to be replaced.
  bool OpenInPlace(unsigned reader_wait_ms);
  [[noreturn]] void RefuseOwner(const struct stat &info) const;
  static int Sink(void *self, long long offset, const void *data, size_t size);
  bool Write(const char *data, size_t size);

  std::string path_;
  std::string temporary_;  // empty when FILE is written in place
  int fd_ = -1;
  long long written_ = 0;
  int write_errno_ = 0;
  bool cannot_start_over_ = false;
};

}  // namespace tav_cli
