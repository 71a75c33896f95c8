// The configuration files on disk: reading them whole, and replacing them so that readers
// see either the old or the new content, never a mix, and a save never takes away what
// the caller could not have written itself.
#pragma once

#include <optional>
#include <string>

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
