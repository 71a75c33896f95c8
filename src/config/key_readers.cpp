#include "config/key_readers.h"

namespace tav {

namespace {

std::optional<YAML::Node> Defined(const YAML::Node& node) {
  if (!node.IsDefined()) return std::nullopt;
  return node;
}

// A subscript as the reader makes it: one that inserts what is missing, or a const one,
// which never does (and would throw on a scalar).
template <typename Key>
std::optional<YAML::Node> Subscript(const YAML::Node& node, const Key& key, TreeReader::Missing missing) {
  if (missing == TreeReader::Missing::kCreate) {
    YAML::Node handle(node);
    return handle[key];
  }
  if (node.IsScalar()) return std::nullopt;
  return Defined(node[key]);
}

// A step past what the index holds: yaml-cpp's subscript, and no index for the rest.
template <typename Key>
std::optional<IndexedNode> Unindexed(const YAML::Node& node, const Key& key) {
  std::optional<YAML::Node> child = Subscript(node, key, TreeReader::Missing::kNothing);
  if (!child) return std::nullopt;
  return IndexedNode{*child, "", false};
}

std::optional<IndexedNode> Indexed(const ConfigIndex& index, std::string key) {
  const ConfigIndex::Entry* entry = index.Find(key);
  if (entry == nullptr || !entry->node.IsDefined()) return std::nullopt;
  return IndexedNode{entry->node, std::move(key), true, entry->read_differently};
}

}  // namespace

std::optional<YAML::Node> TreeReader::Entry(const Node& map, const std::string& name) const {
  return Subscript(map, name, missing_);
}

std::optional<YAML::Node> TreeReader::Element(const Node& collection, long index) const {
  return Subscript(collection, index, missing_);
}

std::optional<IndexedNode> IndexedTreeReader::Entry(const Node& map, const std::string& name) const {
  if (!map.indexed || !map.node.IsMap()) return Unindexed(map.node, name);
  std::string key = map.key;
  ConfigIndex::AppendName(key, name);
  return Indexed(index_, std::move(key));
}

std::optional<IndexedNode> IndexedTreeReader::Element(const Node& collection, long index) const {
  if (!collection.indexed || !collection.node.IsSequence() || index < 0) return Unindexed(collection.node, index);
  std::string key = collection.key;
  ConfigIndex::AppendPosition(key, static_cast<size_t>(index));
  return Indexed(index_, std::move(key));
}

bool TextReader::IsAlias(const Node& node) const {
  return node.node != TextNode::kNone && map_.Node(node.node).kind == TextNode::Kind::kAlias;
}

std::optional<TextStep> TextReader::Entry(const Node& map, const std::string& name) const {
  if (map.node == TextNode::kNone) return std::nullopt;
  const size_t key = map_.KeyOf(map.node, name);
  if (key == TextNode::kNone) return std::nullopt;
  return TextStep{map_.ValueOf(map.node, name), key};
}

std::optional<TextStep> TextReader::Element(const Node& collection, long index) const {
  if (collection.node == TextNode::kNone) return std::nullopt;
  const TextNode& node = map_.Node(collection.node);
  const std::vector<size_t>& children = node.children;
  if (node.kind == TextNode::Kind::kSequence) {
    if (index < 0 || static_cast<size_t>(index) >= children.size()) return std::nullopt;
    return TextStep{children[static_cast<size_t>(index)], TextNode::kNone};
  }
  if (node.kind != TextNode::Kind::kMap) return std::nullopt;
  for (size_t i = 0; i + 1 < children.size(); i += 2) {
    const TextNode& key = map_.Node(children[i]);
    if (key.kind != TextNode::Kind::kScalar || (key.style == TextNode::Style::kPlain && IsNullWord(key.value)))
      continue;
    long number = 0;
    if (YAML::convert<long>::decode(YAML::Node(key.value), number) && number == index) {
      return TextStep{children[i + 1], children[i]};
    }
  }
  return std::nullopt;
}

size_t FindTextNode(const TextMap& map, const std::vector<PathComponent>& path) {
  const Resolution<TextStep> at = Resolve(TextReader(map), path, Aliases::kFollow);
  return at.found() ? at.node.node : TextNode::kNone;
}

}  // namespace tav
