/*
 * Splits a key's text into the components that Resolve walks, and finds the parent's path that
 * messages quote.
 */
#include "config/config_path.h"

#include <algorithm>
#include <cstdlib>

#include "api/paths.h"

namespace tav {

namespace {

// The text must not be empty, since back() reads its last character; ParseKeyPath drops empty
// parts first.
PathComponent ParseComponent(const std::string& text) {
  PathComponent component;
  if (text.back() != ']') {
    component.name = text;
    return component;
  }
  component.indexed = true;
  const size_t open = text.rfind('[');
  // Only the last bracket counts: "a[1][2]" gives the name "a[1]" and index 2.
  if (open == std::string::npos) {
    component.name = text.substr(0, text.size() - 1);
    return component;
  }
  component.name = text.substr(0, open);
  const std::string index = text.substr(open + 1, text.size() - open - 2);
  // An index without leading digits, as in "a[x]", becomes 0.
  component.index = std::strtol(index.c_str(), nullptr, 10);
  return component;
}

}  // namespace

// Also true for an empty list, so "" and "[2]" both mean the root.
bool AtRoot(const std::vector<PathComponent>& components) {
  return std::all_of(components.begin(), components.end(), [](const PathComponent& c) { return c.Skipped(); });
}

// Steps over runs of slashes: "a//b/" gives "a", "/b" gives an empty text.
std::string KeyPath::ParentText() const {
  const size_t last_end = text.find_last_not_of('/');
  const size_t slash = last_end == std::string::npos ? std::string::npos : text.rfind('/', last_end);
  const size_t parent_end = slash == std::string::npos ? std::string::npos : text.find_last_not_of('/', slash);
  return parent_end == std::string::npos ? "" : text.substr(0, parent_end + 1);
}

KeyPath ParseKeyPath(const std::string& text) {
  KeyPath path;
  path.text = text;
  for (const std::string& part : SplitAt(text, '/', EmptyParts::kSkip)) path.components.push_back(ParseComponent(part));
  return path;
}

}  // namespace tav
