#include "config/config_path.h"

#include <cstdlib>

#include "api/paths.h"

namespace tav {

PathComponent ParseComponent(const std::string& text) {
  PathComponent component;
  if (text.empty() || text.back() != ']') {
    component.name = text;
    return component;
  }
  component.indexed = true;
  const size_t open = text.rfind('[');
  if (open == std::string::npos) {
    component.name = text.substr(0, text.size() - 1);
    return component;
  }
  component.name = text.substr(0, open);
  const std::string index = text.substr(open + 1, text.size() - open - 2);
  component.index = std::strtol(index.c_str(), nullptr, 10);
  return component;
}

std::vector<PathComponent> PathComponents(const std::string& path) {
  std::vector<PathComponent> components;
  for (const std::string& text : SplitAt(path, '/', EmptyParts::kSkip)) {
    PathComponent component = ParseComponent(text);
    if (component.indexed && component.name.empty()) continue;
    components.push_back(std::move(component));
  }
  return components;
}

}  // namespace tav
