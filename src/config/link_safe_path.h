// Finding a configuration file by its path so that only symbolic links of the caller's
// effective user or of root are followed, anywhere on the way: what is checked is what is
// followed.
#pragma once

#include <string>

#include "config/file_system.h"

namespace tav {

// Where a path ends: the directory that holds its final target, and the target's name in it.
struct Location {
  Descriptor directory;  // O_PATH; invalid when a directory on the way does not exist
  std::string directory_path;
  std::string name;
};

// Walks the path one component at a time with O_NOFOLLOW, reading each link through the
// descriptor that found it. With create_directories, missing directories on the way are
// made (mode 0755); a directory the caller may not make one in throws the refusal of
// WriteRefused. A link of another user throws std::runtime_error "can't <verb> '<path>':
// refusing to follow a link owned by uid N"; other failures std::system_error "can't
// <verb> '<path>': <reason>".
Location Locate(const std::string& path, const char* verb, bool create_directories);

// The file at path opened for reading (O_NONBLOCK, never a controlling terminal), links
// judged as Locate does: one openat2 call that follows no link where the kernel offers it,
// and the walk where a link is on the way. -1 with errno set where it cannot be opened
// (ENOENT where it or a directory on the way does not exist); throws as Locate does.
int OpenForReading(const std::string& path);

}  // namespace tav
