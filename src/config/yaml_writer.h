// Writing yaml-cpp documents and pieces of them as text that keeps their types: a scalar
// tagged "!" (quoted when it was read, or marked so when it was set) is written in double
// quotes, a null as "~", collections in the style they were read in, and nodes shared
// through aliases once, with an anchor.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>

namespace tav {

// The whole document, ending with a line break; an undefined document is one line break.
std::string WriteDocument(const YAML::Node& document);

// One entry "key: value" of a block map (lines, the last ending with "\n", not indented)
// or of a flow map (one line, no break).
std::string WriteBlockEntry(const std::string& key, const YAML::Node& value);
std::string WriteFlowEntry(const std::string& key, const YAML::Node& value);
// One item "- value" of a block sequence (lines as above), or the value alone for a flow
// sequence.
std::string WriteBlockItem(const YAML::Node& value);
std::string WriteFlowItem(const YAML::Node& value);

// The tags that say how a scalar set by the library is to be written.
extern const char kQuotedTag[];
extern const char kPlainTag[];

}  // namespace tav
