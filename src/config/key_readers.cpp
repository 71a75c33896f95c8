#include "config/key_readers.h"

namespace tav {

namespace {

std::optional<YAML::Node> Defined(const YAML::Node& node) {
  if (!node.IsDefined()) return std::nullopt;
  return node;
}

// A const subscript, which never inserts; a scalar would throw.
template <typename Key>
std::optional<YAML::Node> Subscript(const YAML::Node& node, const Key& key) {
  if (node.IsScalar()) return std::nullopt;
  return Defined(node[key]);
}

}  // namespace

std::optional<YAML::Node> TreeReader::Entry(const Node& map, const std::string& name) { return Subscript(map, name); }

std::optional<YAML::Node> TreeReader::Element(const Node& collection, long index) {
  return Subscript(collection, index);
}

std::optional<IndexedNode> IndexedTreeReader::Entry(const Node& map, const std::string& name) const {
  if (!map.indexed || !map.node.IsMap()) {
    std::optional<YAML::Node> child = TreeReader::Entry(map.node, name);
    if (!child) return std::nullopt;
    return IndexedNode{*child, "", false};
  }
  std::string key = map.key;
  ConfigIndex::AppendName(key, name);
  std::optional<YAML::Node> child = Defined(index_.Find(key));
  if (!child) return std::nullopt;
  return IndexedNode{*child, std::move(key), true};
}

std::optional<IndexedNode> IndexedTreeReader::Element(const Node& collection, long index) const {
  if (!collection.indexed || !collection.node.IsSequence() || index < 0) {
    std::optional<YAML::Node> child = TreeReader::Element(collection.node, index);
    if (!child) return std::nullopt;
    return IndexedNode{*child, "", false};
  }
  std::string key = collection.key;
  ConfigIndex::AppendPosition(key, static_cast<size_t>(index));
  std::optional<YAML::Node> child = Defined(index_.Find(key));
  if (!child) return std::nullopt;
  return IndexedNode{*child, std::move(key), true};
}

std::optional<YAML::Node> TreeBuilder::Entry(const Node& map, const std::string& name) {
  YAML::Node handle(map);
  return handle[name];
}

std::optional<YAML::Node> TreeBuilder::Element(const Node& collection, long index) {
  YAML::Node handle(collection);
  return handle[index];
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
