// The paths inside a configuration file: slash-separated components that are map keys or
// "name[index]" elements of the sequence stored under name.
#pragma once

#include <string>
#include <vector>

namespace tav {

struct PathComponent {
  std::string name;
  bool indexed = false;
  long index = 0;
};

// A component with a final "]" is indexed: the name is the text before the last "[" (the
// whole text without "]" when there is none, index 0), the index is read as strtol does.
PathComponent ParseComponent(const std::string& text);

// The components a walk follows: empty ones and indexed ones without a name are skipped.
std::vector<PathComponent> PathComponents(const std::string& path);

}  // namespace tav
