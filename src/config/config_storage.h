// The configuration files on disk: finding one file once, whatever happens to its path
// afterwards, reading it whole, and replacing it so that readers see either the old or the
// new content, never a mix, and a save never takes away what the caller could not have
// written itself.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "config/file_lock.h"
#include "config/file_system.h"

namespace tav {

// Larger files are refused: a configuration file never is, and a link to a device could
// otherwise be read until memory runs out.
constexpr size_t kMaxConfigFileSize = size_t{16} * 1024 * 1024;

// One configuration file for one load-modify-save cycle.
//
// The path is resolved once, component by component. A symbolic link is followed only
// when it belongs to the caller's effective user or to root, anywhere in the chain;
// otherwise the constructor throws std::runtime_error "can't save '<path>': refusing to
// follow a link owned by uid N" ("can't read" for a file opened for reading). The
// directory of the final target is then held open, and the load, the lock, the temporary
// file, the rename and the flush all go through it, so that they reach the same file in
// the same directory however the path changes meanwhile.
//
// For update, missing directories on the way are created (mode 0755) and the exclusive
// FileLock is taken; for reading, the shared one, and a missing directory reads as a
// missing file.
class StoredFile {
 public:
  StoredFile(std::string path, bool for_update, bool owner_only);
  StoredFile(const StoredFile&) = delete;
  StoredFile& operator=(const StoredFile&) = delete;

  // The content; nothing only when the file does not exist. A file that is not a regular
  // one throws std::runtime_error "'<path>' is not a regular file", one above
  // kMaxConfigFileSize "'<path>' is larger than 16 MiB", any other failure to read it
  // std::system_error "can't read '<path>': <reason>".
  std::optional<std::string> Load() const;

  // Gives the file the new content. An existing file must be a regular file the caller
  // can open for reading and writing. The content goes to a temporary file beside the
  // target, which takes over the old file's mode, owner and group, is flushed to disk and
  // renamed over the target; the directory is flushed after the rename. Where the
  // temporary file cannot be created or cannot keep the owner, the existing file is
  // rewritten in place instead: never cut first, and the old content written back when
  // the new one does not fit. A new file is readable by its owner only when owner_only is
  // set. Throws std::system_error or std::runtime_error "can't save '<path>': <reason>",
  // and std::system_error when the exclusive lock could not be taken. A failure leaves the
  // old file as it was, except when the directory cannot be flushed after the rename; no
  // temporary file is left behind.
  void Save(const std::string& content);

 private:
  std::string path_;  // as given, for messages
  bool owner_only_;
  bool for_update_;
  Descriptor directory_;     // of the final target; invalid when it does not exist
  bool directory_readable_;  // opened for reading, so that it can be listed and flushed
  std::string name_;         // of the final target in it
  std::optional<FileLock> lock_;
};

}  // namespace tav
