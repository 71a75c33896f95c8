// Home directory resolution and small path helpers.
#pragma once

#include <string>
#include <vector>

namespace tav {

std::string GetHomePath();
std::string JoinPath(const std::string& base, const std::string& path);
int MakeParentDirs(const std::string& path);
std::string DirName(const std::string& path);
std::vector<std::string> SplitPath(const std::string& text);
bool IsDirectory(const std::string& path);

}  // namespace tav
