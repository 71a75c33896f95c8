// A home directory of the fuzz run's own, on a memory file system where one exists, so that
// saves with their flushes cost little.
#pragma once

#include <string>

namespace tav_fuzz {

// Made once and set as the library's home; its configuration files are removed by Reset.
const std::string& FuzzHome();
void ResetHome();
// Writes the file under the home, creating its directories; an absent text removes it.
void WriteHomeFile(const std::string& relative_path, const std::string& text);
bool ReadHomeFile(const std::string& relative_path, std::string& text);

}  // namespace tav_fuzz
