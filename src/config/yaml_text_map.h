// Where each node of a YAML text starts and ends, as the reference C parser (libyaml) reads
// it, with that parser's reading of every scalar: the map that in-place edits of a
// configuration file work from, and the second reader its saves are checked against.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tav {

struct TextNode {
  enum class Kind { kScalar, kSequence, kMap, kAlias };
  enum class Style { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral, kFolded, kBlock, kFlow };

  Kind kind = Kind::kScalar;
  Style style = Style::kPlain;
  // Byte offsets into the text. [start, end) holds the whole node, anchor and tag
  // included; content_start is where the node's own text begins after them. A block
  // scalar ends at its last character that is not a blank or a line break, a block
  // collection where its last descendant ends, a flow collection after its closing bracket.
  size_t start = 0;
  size_t content_start = 0;
  size_t end = 0;
  bool in_flow = false;  // inside a flow collection, which plain scalars must respect
  bool has_anchor = false;
  bool has_tag = false;
  std::string value;             // a scalar's text as libyaml reads it
  std::vector<size_t> children;  // a sequence's items; a map's keys and values in turn
  size_t alias_target = kNone;   // the anchored node an alias names
  size_t close = 0;              // a flow collection: offset of its closing bracket

  static constexpr size_t kNone = static_cast<size_t>(-1);
};

class TextMap {
 public:
  // Nothing when libyaml cannot read the text, when it holds more than one document, or
  // when it is not UTF-8.
  static std::optional<TextMap> Read(const std::string& text);

  // kNone when the text holds no document at all (empty, or comments only).
  size_t Root() const { return root_; }
  const TextNode& Node(size_t index) const { return nodes_[index]; }

  // The node a plain path component names in a map, as yaml-cpp finds it: the first entry
  // whose key is a scalar of that text (a null is not). kNone when there is none.
  size_t ValueOf(size_t map, const std::string& key) const;
  size_t KeyOf(size_t map, const std::string& key) const;
  // The node an alias names, the node itself otherwise.
  size_t Resolved(size_t index) const;

 private:
  std::vector<TextNode> nodes_;
  size_t root_ = TextNode::kNone;
};

// "", "~" and the spellings of null that YAML readers take for no value.
bool IsNullWord(const std::string& text);

}  // namespace tav
