// Home directory resolution and small path helpers.
#pragma once

#include <string>
#include <vector>

namespace tav {

std::string GetHomePath();
std::string JoinPath(const std::string& base, const std::string& path);
int MakeParentDirs(const std::string& path);
std::string DirName(const std::string& path);
// The parts between separators: every separator ends a part, so empty parts between two
// separators stay and a trailing separator adds none.
std::vector<std::string> SplitAt(const std::string& text, char separator);
// The names of a path or key, split at "/".
std::vector<std::string> SplitPath(const std::string& text);
bool IsDirectory(const std::string& path);

}  // namespace tav
