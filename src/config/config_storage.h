// A configuration file on disk for one load-modify-save cycle: found once, whatever happens
// to its path afterwards, locked, read whole, and replaced so that readers see either the
// old or the new content, never a mix, and a save never takes away what the caller could
// not have written itself. Plain reads go without any of this (ReadStoredFile).
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "config/file_lock.h"
#include "config/file_system.h"
#include "config/stored_read.h"

namespace tav {

// The path is resolved once, component by component, as Locate does (missing directories
// are made), and the directory of the final target is then held open: the load, the lock,
// the temporary file, the rename and the flush all go through it, so that they reach the
// same file in the same directory however the path changes meanwhile. A file the caller may
// not read and write, or a new one in a directory the caller may not write, is refused at
// once with WriteRefused's "can't write '<path>': permission denied (...)", before any lock
// is taken. Then the FileLock is taken.
//
// A file that holds a secret (holds_secret) is written only where it ends up owned by the
// caller or root with mode 0600: an existing file of another owner throws
// std::runtime_error "can't save '<path>': a file that holds a secret must belong to the
// caller or root with mode 0600, not have <owner and mode>", and one of the right owner gets
// mode 0600.
class StoredFile {
 public:
  StoredFile(std::string path, bool holds_secret);
  StoredFile(const StoredFile&) = delete;
  StoredFile& operator=(const StoredFile&) = delete;

  // The content; nothing only when the file does not exist. Throws as ReadStoredFile does,
  // and InterruptedRewrite for a file that a killed rewrite in place left marked.
  std::optional<std::string> Load();
  // Of the file as loaded; meaningful once Load found it.
  const struct stat& LoadedInfo() const { return loaded_; }

  // Gives the file the new content. An existing file must be a regular file the caller can
  // open for reading and writing. The content goes to a temporary file beside the target,
  // which takes over the old file's mode, owner and group, is flushed to disk and renamed
  // over the target; the directory is flushed after the rename. Where the temporary file
  // cannot be created or cannot keep the owner, the existing file is rewritten in place
  // (RewriteInPlace). A new file is readable by its owner only when it holds a secret.
  // Throws std::system_error or std::runtime_error "can't save '<path>': <reason>", and
  // std::system_error when the lock could not be taken. A failure leaves the old file as it
  // was, except when the directory cannot be flushed after the rename; no temporary file is
  // left behind.
  void Save(const std::string& content);

 private:
  std::string path_;  // as given, for messages
  bool holds_secret_;
  Descriptor directory_;     // of the final target; invalid when it does not exist
  bool directory_readable_;  // opened for reading, so that it can be listed and flushed
  std::string name_;         // of the final target in it
  std::optional<FileLock> lock_;
  struct stat loaded_ {};
};

// Throws as StoredFile does for a file that holds a secret but has another owner.
void CheckSecretOwner(const struct stat& info, const std::string& path);

}  // namespace tav
