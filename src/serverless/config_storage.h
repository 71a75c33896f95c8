// The configuration files on disk: reading them whole, and replacing them so that readers
// see either the old or the new content, never a mix.
#pragma once

#include <optional>
#include <string>

// The content of the file; nothing when it cannot be opened. Throws std::system_error when
// it opens but cannot be read (a directory, for one).
std::optional<std::string> ReadFileIfPresent(const std::string& path);

// Writes the content to a temporary file beside the path, flushes it to disk and renames
// it over the path. An existing file keeps its permission bits; a new one is created
// readable by its owner only when owner_only is set. Throws std::system_error; on failure
// the old file is left as it was.
void ReplaceFileAtomically(const std::string& path, const std::string& content, bool owner_only);
