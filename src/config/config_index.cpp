#include "config/config_index.h"

#include <string_view>

namespace tav {

bool LibyamlReadsAs(const TextMap& map, size_t node, const std::string& text) {
  if (node == TextNode::kNone) return false;
  const TextNode& read = map.Node(map.Resolved(node));
  return read.kind == TextNode::Kind::kScalar && read.value == text &&
         !(read.style == TextNode::Style::kPlain && IsNullWord(read.value));
}

std::shared_ptr<const ConfigIndex> ConfigIndex::Build(const YAML::Node& document, const std::string& text,
                                                      size_t budget) {
  auto index = std::make_shared<ConfigIndex>();
  const std::optional<TextMap> map = TextMap::Read(text);
  const TextMap* libyaml = map ? &*map : nullptr;
  if (!index->Add("", document, libyaml, libyaml != nullptr ? libyaml->Root() : TextNode::kNone, budget)) {
    return nullptr;
  }
  return index;
}

void ConfigIndex::AppendName(std::string& key, const std::string& name) {
  key.append(std::to_string(name.size())).append(1, ':').append(name);
}

void ConfigIndex::AppendPosition(std::string& key, size_t position) {
  key.append(1, '#').append(std::to_string(position)).append(1, ';');
}

const ConfigIndex::Entry* ConfigIndex::Find(const std::string& key) const {
  auto found = nodes_.find(key);
  return found == nodes_.end() ? nullptr : &found->second;
}

// Depth first and in document order, so that the first of equal keys is the one kept, for
// its own entry and for everything under it. libyaml's node of the same path goes along:
// a map entry is the first whose key is a scalar of that text (a plain null is none), as
// the readers of key paths find it.
bool ConfigIndex::Add(const std::string& key, const YAML::Node& node, const TextMap* text, size_t text_node,
                      size_t& budget) {
  const size_t cost = 1 + key.size();  // deep documents make long keys
  if (budget < cost) return false;
  budget -= cost;
  Entry entry{node, false};
  if (text != nullptr && node.IsScalar()) entry.read_differently = !LibyamlReadsAs(*text, text_node, node.Scalar());
  if (!nodes_.emplace(key, std::move(entry)).second) return true;
  const TextNode* read =
      text != nullptr && text_node != TextNode::kNone ? &text->Node(text->Resolved(text_node)) : nullptr;
  if (node.IsMap()) {
    std::unordered_map<std::string_view, size_t> values;
    if (read != nullptr && read->kind == TextNode::Kind::kMap) {
      for (size_t i = 0; i + 1 < read->children.size(); i += 2) {
        const TextNode& name = text->Node(read->children[i]);
        if (name.kind != TextNode::Kind::kScalar || (name.style == TextNode::Style::kPlain && IsNullWord(name.value))) {
          continue;
        }
        values.emplace(name.value, read->children[i + 1]);
      }
    }
    for (const auto& child : node) {
      // A const subscript by text only matches scalar keys.
      if (!child.first.IsScalar()) continue;
      std::string child_key = key;
      AppendName(child_key, child.first.Scalar());
      auto found = values.find(child.first.Scalar());
      if (!Add(child_key, child.second, text, found != values.end() ? found->second : TextNode::kNone, budget)) {
        return false;
      }
    }
  } else if (node.IsSequence()) {
    const bool sequence = read != nullptr && read->kind == TextNode::Kind::kSequence;
    size_t position = 0;
    for (const YAML::Node& element : node) {
      std::string child_key = key;
      AppendPosition(child_key, position);
      const size_t child = sequence && position < read->children.size() ? read->children[position] : TextNode::kNone;
      if (!Add(child_key, element, text, child, budget)) return false;
      ++position;
    }
  }
  return true;
}

}  // namespace tav
