// Home directory resolution and the one way a path, key or list is split into its parts.
#pragma once

#include <string>
#include <vector>

namespace tav {

std::string GetHomePath();
std::string JoinPath(const std::string& base, const std::string& path);

// Whether the empty parts between two separators, or before the first, are part of a split.
enum class EmptyParts { kKeep, kSkip };

// The parts between separators: every separator ends a part, so a trailing separator adds
// none; empty parts between two separators stay unless skipped.
std::vector<std::string> SplitAt(const std::string& text, char separator, EmptyParts empty = EmptyParts::kKeep);

}  // namespace tav
