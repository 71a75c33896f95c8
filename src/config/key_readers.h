// The readers a key path is resolved over (see Resolve): yaml-cpp's tree as it reads it,
// through the index of a kept document, and as its subscripts build it up, and libyaml's
// map of the text.
#pragma once

#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>
#include <vector>

#include "config/config_index.h"
#include "config/config_path.h"
#include "config/yaml_text_map.h"

namespace tav {

// What the readers of yaml-cpp's tree have in common: yaml-cpp shares an anchored node
// instead of making an alias of it.
template <typename TreeNode>
struct NoAliases {
  using Node = TreeNode;
  static bool IsAlias(const Node&) { return false; }
  static Node Target(const Node& node) { return node; }
};

// yaml-cpp's document as its const subscripts read it: a map entry by its key's text, a
// sequence element by position, the entry of a map keyed by numbers whose key converts to
// the index. Nothing below a scalar, where a subscript would throw.
class TreeReader : public NoAliases<YAML::Node> {
 public:
  // What a step gives where the node has no such entry or element: nothing, or the node
  // created as yaml-cpp's subscripts create it (part of the document once a value is
  // assigned to the last one; an index equal to a sequence's length appends; a scalar
  // refuses with YAML::BadSubscript).
  enum class Missing { kNothing, kCreate };
  // Whether a step that reaches a node through an alias in the text (yaml-cpp shares the
  // anchored node) gives that shared node, or first puts a copy of it in the alias's place,
  // so that a change there reaches neither the anchored node nor its other aliases.
  enum class Shared { kKept, kCopied };
  explicit TreeReader(const YAML::Node& root, Missing missing = Missing::kNothing, Shared shared = Shared::kKept)
      : root_(root), missing_(missing), shared_(shared) {}

  Node Root() const { return root_; }
  std::optional<Node> Entry(const Node& map, const std::string& name) const;
  std::optional<Node> Element(const Node& collection, long index) const;

 private:
  YAML::Node root_;
  Missing missing_;
  Shared shared_;
};

// A node of a kept document with the index's key of it, while every step so far was a map
// key or a sequence position, and whether libyaml reads that path otherwise (see
// ConfigIndex::Entry).
struct IndexedNode {
  YAML::Node node;
  std::string key;
  bool indexed = true;
  bool read_differently = false;
};

// As TreeReader, but a hash lookup per step in the document's index instead of yaml-cpp's
// scan of every entry of each map on the way. A map keyed by numbers matches by value, not
// by text, so the rest of the walk goes without the index.
class IndexedTreeReader : public NoAliases<IndexedNode> {
 public:
  IndexedTreeReader(const YAML::Node& root, const ConfigIndex& index) : root_(root), index_(index) {}

  Node Root() const { return {root_, "", true}; }
  std::optional<Node> Entry(const Node& map, const std::string& name) const;
  std::optional<Node> Element(const Node& collection, long index) const;

 private:
  YAML::Node root_;
  const ConfigIndex& index_;
};

// A node of libyaml's map of the text, with the key it was found under where it is a
// map's value.
struct TextStep {
  size_t node = TextNode::kNone;
  size_t key = TextNode::kNone;
};

// libyaml's map of the text, read as yaml-cpp reads the document: a map entry by its
// key's text (the first scalar key of that text, a null is none), a sequence element by
// position, the entry of a map keyed by numbers whose key converts to the index as
// yaml-cpp converts it.
class TextReader {
 public:
  using Node = TextStep;
  explicit TextReader(const TextMap& map) : map_(map) {}

  Node Root() const { return {map_.Root(), TextNode::kNone}; }
  bool IsAlias(const Node& node) const;
  Node Target(const Node& node) const { return {map_.Resolved(node.node), node.key}; }
  std::optional<Node> Entry(const Node& map, const std::string& name) const;
  std::optional<Node> Element(const Node& collection, long index) const;

 private:
  const TextMap& map_;
};

// The node at path as libyaml reads the text, following aliases; TextNode::kNone when the
// path does not lead to one.
size_t FindTextNode(const TextMap& map, const std::vector<PathComponent>& path);

}  // namespace tav
