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

int Position(const YAML::Node& node) { return node.Mark().pos; }

// Whether the tree holds the node (the same one, not an equal one), looking at no more
// than budget nodes: shared nodes may be reached many times over.
bool Holds(const YAML::Node& tree, const YAML::Node& node, size_t& budget) {
  if (budget == 0) return false;
  --budget;
  if (tree.is(node)) return true;
  if (tree.IsSequence()) {
    for (const YAML::Node& item : tree) {
      if (Holds(item, node, budget)) return true;
    }
  } else if (tree.IsMap()) {
    for (const auto& entry : tree) {
      if (Holds(entry.first, node, budget) || Holds(entry.second, node, budget)) return true;
    }
  }
  return false;
}

// The child of a collection that a step reached, where the text has an alias of an
// anchored node there, replaced by a copy of that node in the same place (the members after
// it are put back behind it, as yaml-cpp only appends). An alias comes after its anchor: a
// map's value that yaml-cpp read before its key, or an item read before its sequence or
// inside an item before it. The map entry is the first whose key the step matched.
template <typename KeyMatches>
YAML::Node UnsharedEntry(YAML::Node map, const YAML::Node& child, KeyMatches matches) {
  std::vector<std::pair<YAML::Node, YAML::Node>> moved;
  for (const auto& entry : map) {
    if (moved.empty() && !(entry.second.is(child) && matches(entry.first))) continue;
    if (moved.empty() && (Position(entry.first) < 0 || Position(child) > Position(entry.first))) return child;
    moved.emplace_back(entry.first, entry.second);
  }
  if (moved.empty()) return child;
  moved.front().second.reset(YAML::Clone(child));
  for (const auto& entry : moved) map.remove(entry.first);
  for (const auto& entry : moved) map.force_insert(entry.first, entry.second);
  return moved.front().second;
}

YAML::Node UnsharedItem(YAML::Node sequence, const YAML::Node& child, size_t index) {
  if (index >= sequence.size() || !sequence[index].is(child)) return child;
  bool alias = Position(child) < Position(sequence);
  size_t budget = 1 << 16;
  for (size_t i = 0; i < index && !alias; ++i) alias = Holds(sequence[i], child, budget);
  if (!alias) return child;
  std::vector<YAML::Node> moved;
  for (size_t i = index; i < sequence.size(); ++i) moved.push_back(sequence[i]);
  moved.front().reset(YAML::Clone(child));
  for (size_t i = 0; i < moved.size(); ++i) sequence.remove(index);
  for (const YAML::Node& item : moved) sequence.push_back(item);
  return moved.front();
}

}  // namespace

std::optional<YAML::Node> TreeReader::Entry(const Node& map, const std::string& name) const {
  std::optional<YAML::Node> child = Subscript(map, name, missing_);
  if (child && shared_ == Shared::kCopied && map.IsMap() && Position(*child) >= 0) {
    child.emplace(
        UnsharedEntry(map, *child, [&name](const YAML::Node& key) { return key.IsScalar() && key.Scalar() == name; }));
  }
  return child;
}

std::optional<YAML::Node> TreeReader::Element(const Node& collection, long index) const {
  std::optional<YAML::Node> child = Subscript(collection, index, missing_);
  if (!child || shared_ == Shared::kKept || Position(*child) < 0 || index < 0) return child;
  if (collection.IsSequence()) {
    child.emplace(UnsharedItem(collection, *child, static_cast<size_t>(index)));
  } else if (collection.IsMap()) {
    child.emplace(UnsharedEntry(collection, *child, [index](const YAML::Node& key) {
      long number = 0;
      return YAML::convert<long>::decode(key, number) && number == index;
    }));
  }
  return child;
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
