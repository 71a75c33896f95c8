// The text a save of a configuration file writes: the loaded text with each change spliced
// in, or, where that cannot be done or would not read back as the document, the whole
// document written anew.
#pragma once

#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>
#include <vector>

#include "config/config_path.h"

namespace tav {

// One change made to the document, in the order made.
struct ConfigEdit {
  enum class Kind { kSet, kDelete };
  Kind kind = Kind::kSet;
  KeyPath path;                      // set: the node written; delete: the entry or element removed
  std::optional<YAML::Node> before;  // yaml-cpp's reading of the node before the change
};

// The bytes to write for the document at file (the absolute path, for messages). loaded is
// the text the document was read from, nothing for a new file; whole asks for the whole
// document. Throws std::runtime_error "can't save '<file>': ..." when the text would not
// read back as the document, or when yaml-cpp and libyaml read a changed node differently
// before or after the change.
std::string SavedConfigText(const std::string& file, const std::optional<std::string>& loaded, bool whole,
                            const std::vector<ConfigEdit>& edits, const YAML::Node& document);

}  // namespace tav
