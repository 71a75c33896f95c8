// Writing yaml-cpp documents and pieces of them as text that keeps their types: a scalar
// tagged "!" (quoted when it was read, or marked so when it was set) is written in double
// quotes, a null as "~", collections in the style they were read in, and nodes shared
// through aliases once, with an anchor.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>
#include <vector>

namespace tav {

// What a document written whole keeps of the text it replaces: its byte order mark, "%"
// directives, "---", line breaks, quotes and block scalars.
struct WholeSource {
  const std::string* text = nullptr;  // the text loaded; nothing for a new file
  // The nodes changed since: written as they were set, not in their old quotes or block.
  std::vector<YAML::Node> changed;
  bool blocks = true;  // false: block scalars in quotes too
};

// The whole document, ending with a line break; an undefined document is one line break.
std::string WriteDocument(const YAML::Node& document, const WholeSource& source = {});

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

// The tag of a caller's text set over the node before (yaml-cpp's reading, nullptr where
// there was none), by SetsPlain; and of a string the library records, which stays a string
// for typed readers and stays quoted where it was.
const char* TagOfSetText(const std::string& value, const YAML::Node* before);
const char* TagOfSetString(const std::string& value, const YAML::Node* before);

}  // namespace tav
