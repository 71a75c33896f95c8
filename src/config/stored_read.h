// Reading a configuration file whole, and a plain read of one without any lock: saves
// replace a file by a rename, which a reader sees whole, and a reader checks that a file
// rewritten in place did not change under it.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

namespace tav {

// Larger files are refused: a configuration file never is, and a link to a device could
// otherwise be read until memory runs out.
constexpr size_t kMaxConfigFileSize = size_t{16} * 1024 * 1024;

// Whether no one but its owner may read the file: its text is then kept nowhere after the
// call, and cleared before its memory is given back.
inline bool OwnerOnly(const struct stat& info) { return (info.st_mode & (S_IRGRP | S_IROTH)) == 0; }

// Clears a text's bytes, the spare capacity included.
void Wipe(std::string& text);

// What a plain read found. The text of an owner-only file is cleared when it goes.
struct StoredText {
  StoredText() = default;
  StoredText(StoredText&&) = default;
  StoredText& operator=(StoredText&&) = default;
  ~StoredText() {
    if (OwnerOnly(info)) Wipe(text);
  }

  bool exists = false;
  bool same_as_kept = false;  // the bytes are the kept text; text is then empty
  std::string text;
  struct stat info {};  // of the file read
};

// Reads the file at path (links judged as OpenForReading does), nothing when it does not
// exist. The reading counts only when the file's identity, size and times are the same
// before and after it and it does not carry the mark of a rewrite in place; otherwise it
// is made again. Where that keeps failing, the lock of the file tells whether a save is at
// work: a writer the caller may wait for (see MayWaitFor) is waited for up to LockWait();
// with none at work a marked file throws InterruptedRewrite, and otherwise
// std::runtime_error "can't read '<path>': another process is rewriting it in place" or
// "... it kept changing while it was read". kept, given for a file that is not owner-only,
// is compared with the bytes while they are read: same_as_kept then spares the copy. A file
// that is not a regular one throws std::runtime_error "'<path>' is not a regular file", one
// above kMaxConfigFileSize "'<path>' is larger than 16 MiB", any other failure to read it
// std::system_error "can't read '<path>': <reason>".
StoredText ReadStoredFile(const std::string& path, const std::string* kept);

// The whole content of the open regular file fd, whose fstat is info; throws as
// ReadStoredFile does.
std::string ReadWhole(int fd, const std::string& path, const struct stat& info);

// Throws as ReadStoredFile does for a file that is not a regular one or is too large.
void CheckReadable(const struct stat& info, const std::string& path);

}  // namespace tav
