// The configuration files on disk: reading them whole, and replacing them so that readers
// see either the old or the new content, never a mix, and a save never takes away what
// the caller could not have written itself.
#pragma once

#include <optional>
#include <string>

namespace tav {

// An advisory lock (flock) that keeps the load-modify-save cycles of processes apart; the
// threads of one process are kept apart by ConfigLock. It is taken on "<path>.lock" beside
// the file, which outlives every rename of the file and is therefore never removed.
//
// Exclusive, for a cycle that saves: the lock file is created when missing (mode 0644: it
// holds nothing, and whoever may write the file must be able to open it). Where it neither
// exists nor can be created, as in a directory the caller may not write, the directory is
// locked instead. Where the directory does not exist, nothing is locked, and Failure()
// tells why; a save must not then go ahead. Any other failure throws std::system_error
// "can't lock '<lock path>': <reason>".
//
// Shared, for a plain load: a save replaces the file by a rename, which readers see whole
// anyway, but a file rewritten in place is not, and the shared lock waits for that. It
// creates nothing and never fails: where the lock file (or the directory, without one)
// cannot be opened or locked, the load goes on without it.
class FileLock {
 public:
  enum class Mode { kShared, kExclusive };
  FileLock(const std::string& path, Mode mode);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool Held() const { return fd_ >= 0; }
  // The errno that kept an exclusive lock from being taken; 0 when it is held.
  int Failure() const { return failure_; }

 private:
  int fd_ = -1;
  int failure_ = 0;
};

// The content of the file; nothing only when it does not exist. Any other failure to open
// or read it throws std::system_error "can't read '<path>': <reason>".
std::optional<std::string> ReadFileIfPresent(const std::string& path);

// Gives the file at path the new content. A symbolic link is followed and its target
// replaced, so the link stays a link. An existing file must be a regular file the caller
// can open for writing. The content goes to a temporary file beside the target, which
// takes over the old file's mode, owner and group, is flushed to disk and renamed over the
// target; the directory is flushed after the rename. Where the temporary file cannot be
// created or cannot keep the owner, the existing file is rewritten in place instead. A new
// file is created readable by its owner only when owner_only is set.
// Throws std::system_error or std::runtime_error "can't save '<path>': <reason>". A failure
// leaves the old file as it was, except when an in-place rewrite fails part way or the
// directory cannot be flushed after the rename; no temporary file is left behind.
void ReplaceFileSafely(const std::string& path, const std::string& content, bool owner_only);

}  // namespace tav
