#include "config/yaml_splice.h"

#include <algorithm>

#include "config/yaml_scalar_style.h"
#include "config/yaml_writer.h"

namespace tav {

namespace {

using Kind = TextNode::Kind;
using Style = TextNode::Style;
const size_t kNone = TextNode::kNone;

// The line breaks of the file, so that new lines match the old ones. Nothing for a text
// with lone carriage returns, where lines are not worth editing.
std::optional<std::string> LineBreak(const std::string& text) {
  const size_t first = text.find('\n');
  for (size_t at = text.find('\r'); at != std::string::npos; at = text.find('\r', at + 1)) {
    if (at + 1 == text.size() || text[at + 1] != '\n') return std::nullopt;
  }
  if (first != std::string::npos && first > 0 && text[first - 1] == '\r') return std::string("\r\n");
  return std::string("\n");
}

size_t LineStart(const std::string& text, size_t at) {
  const size_t newline = at == 0 ? std::string::npos : text.rfind('\n', at - 1);
  return newline == std::string::npos ? 0 : newline + 1;
}

// The start of the line after the one holding the character before at; at itself when it
// already starts a line.
size_t NextLine(const std::string& text, size_t at) {
  if (at == 0 || text[at - 1] == '\n') return at;
  const size_t newline = text.find('\n', at);
  return newline == std::string::npos ? text.size() : newline + 1;
}

bool OnlySpaces(const std::string& text, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (text[i] != ' ') return false;
  }
  return true;
}

// Lines written with "\n" as the file writes them, each indented.
std::string Indented(const std::string& lines, size_t indent, const std::string& line_break) {
  std::string result;
  size_t from = 0;
  while (from < lines.size()) {
    size_t newline = lines.find('\n', from);
    if (newline == std::string::npos) newline = lines.size();
    if (newline > from) result.append(indent, ' ');
    result.append(lines, from, newline - from);
    result += line_break;
    from = newline + 1;
  }
  return result;
}

// New lines inserted at a line start; a text that does not end with a line break gets one
// first.
Splice InsertLines(const std::string& text, size_t at, std::string lines, const std::string& line_break) {
  if (at == text.size() && !text.empty() && text.back() != '\n') lines.insert(0, line_break);
  return Splice{at, 0, std::move(lines)};
}

// The column where the entries of a block map start, when its first key starts its line
// (after the blanks, or the "- " of the sequence item it is in).
std::optional<size_t> BlockIndent(const std::string& text, size_t first_start) {
  const size_t line = LineStart(text, first_start);
  for (size_t i = line; i < first_start; ++i) {
    if (text[i] == ' ') continue;
    if (text[i] == '-' && i + 1 < first_start && text[i + 1] == ' ') continue;
    return std::nullopt;
  }
  return first_start - line;
}

bool HasComplexKeys(const TextMap& map, const TextNode& node) {
  for (size_t i = 0; i < node.children.size(); i += 2) {
    if (map.Node(node.children[i]).kind != Kind::kScalar) return true;
  }
  return false;
}

std::optional<Splice> InsertEntry(const std::string& text, const TextMap& map, size_t at_map, const std::string& key,
                                  const YAML::Node& value) {
  const std::optional<std::string> line_break = LineBreak(text);
  if (!line_break) return std::nullopt;
  if (at_map == kNone)
    return InsertLines(text, text.size(), Indented(WriteBlockEntry(key, value), 0, *line_break), *line_break);
  const TextNode& node = map.Node(at_map);
  if (HasComplexKeys(map, node)) return std::nullopt;
  if (node.style == Style::kFlow) {
    if (node.children.empty()) return Splice{node.close, 0, WriteFlowEntry(key, value)};
    return Splice{map.Node(node.children.back()).end, 0, ", " + WriteFlowEntry(key, value)};
  }
  const std::optional<size_t> indent = BlockIndent(text, map.Node(node.children.front()).start);
  if (!indent) return std::nullopt;
  const size_t at = NextLine(text, map.Node(node.children.back()).end);
  return InsertLines(text, at, Indented(WriteBlockEntry(key, value), *indent, *line_break), *line_break);
}

// The column of the "-" of a block sequence's first item.
std::optional<size_t> DashIndent(const std::string& text, size_t first_start) {
  size_t at = first_start;
  while (at > 0 && text[at - 1] == ' ') --at;
  if (at == 0 || text[at - 1] != '-') return std::nullopt;
  --at;
  const size_t line = LineStart(text, at);
  if (!OnlySpaces(text, line, at)) return std::nullopt;  // an item of an item
  return at - line;
}

std::optional<Splice> AppendItem(const std::string& text, const TextMap& map, size_t sequence,
                                 const YAML::Node& value) {
  const TextNode& node = map.Node(sequence);
  if (node.style == Style::kFlow) {
    if (node.children.empty()) return Splice{node.close, 0, WriteFlowItem(value)};
    return Splice{map.Node(node.children.back()).end, 0, ", " + WriteFlowItem(value)};
  }
  const std::optional<std::string> line_break = LineBreak(text);
  const std::optional<size_t> indent = DashIndent(text, map.Node(node.children.front()).start);
  if (!line_break || !indent) return std::nullopt;
  const size_t at = NextLine(text, map.Node(node.children.back()).end);
  return InsertLines(text, at, Indented(WriteBlockItem(value), *indent, *line_break), *line_break);
}

// Plain where the value was set plain and plain reads back the same here, in the quotes
// the old scalar had otherwise.
std::string ScalarText(const TextNode& old, const YAML::Node& value) {
  const std::string& text = value.Scalar();
  if (value.Tag() != kQuotedTag && PlainReadsAsText(text, old.in_flow)) return text;
  return QuotedScalar(text, old.style == Style::kSingleQuoted ? Quoting::kSingle : Quoting::kDouble);
}

std::optional<Splice> ReplaceScalar(const std::string& text, const TextMap& map, size_t target, size_t key,
                                    const YAML::Node& value) {
  const TextNode& node = map.Node(target);
  if (node.has_tag) return std::nullopt;
  if (node.content_start != node.end) {
    return Splice{node.content_start, node.end - node.content_start, ScalarText(node, value)};
  }
  // An empty value of a block map: written after the key's ":".
  if (key == kNone || node.in_flow || node.has_anchor) return std::nullopt;
  size_t at = map.Node(key).end;
  while (at < text.size() && text[at] == ' ') ++at;
  if (at == text.size() || text[at] != ':') return std::nullopt;
  return Splice{at + 1, 0, " " + ScalarText(node, value)};
}

// A node that changes between a scalar and a collection, or a collection replaced: inside a
// flow collection the node's text, in a block map the lines of its entry.
std::optional<Splice> ReplaceNode(const std::string& text, const TextMap& map, size_t target, size_t key,
                                  const YAML::Node& value) {
  const TextNode& node = map.Node(target);
  if (key == kNone || node.has_tag || node.has_anchor) return std::nullopt;
  if (node.in_flow) return Splice{node.start, node.end - node.start, WriteFlowItem(value)};
  const TextNode& key_node = map.Node(key);
  const size_t line = LineStart(text, key_node.start);
  const std::optional<std::string> line_break = LineBreak(text);
  if (!line_break || !OnlySpaces(text, line, key_node.start)) return std::nullopt;
  const size_t end = NextLine(text, std::max(node.end, key_node.end));
  const std::string lines = Indented(WriteBlockEntry(key_node.value, value), key_node.start - line, *line_break);
  return Splice{line, end - line, lines};
}

// A const subscript that never inserts; undefined when missing.
template <typename Key>
YAML::Node Child(const YAML::Node& node, const Key& key) {
  if (!node.IsDefined() || !(node.IsMap() || node.IsSequence())) return YAML::Node(YAML::NodeType::Undefined);
  const YAML::Node& constant = node;
  return constant[key];
}

// Removes width children of the container from position on: a map's key and value, or
// one item of a sequence.
std::optional<Splice> RemoveMember(const std::string& text, const TextMap& map, size_t container, size_t position,
                                   size_t width) {
  const TextNode& node = map.Node(container);
  const std::vector<size_t>& children = node.children;
  const size_t first = children[position];
  const size_t last = children[position + width - 1];
  if (node.style == Style::kFlow) {
    if (position + width < children.size()) {
      const size_t next = map.Node(children[position + width]).start;
      return Splice{map.Node(first).start, next - map.Node(first).start, ""};
    }
    const size_t from = position > 0 ? map.Node(children[position - 1]).end : map.Node(first).start;
    return Splice{from, map.Node(last).end - from, ""};
  }
  const std::optional<std::string> line_break = LineBreak(text);
  if (!line_break) return std::nullopt;
  const size_t line = LineStart(text, map.Node(first).start);
  const size_t end = NextLine(text, map.Node(last).end);
  const bool sequence = node.kind == Kind::kSequence;
  std::optional<size_t> indent;
  if (sequence) {
    indent = DashIndent(text, map.Node(first).start);
  } else if (OnlySpaces(text, line, map.Node(first).start)) {
    indent = map.Node(first).start - line;
  }
  if (!indent) return std::nullopt;
  // A collection left without members stays one, written in flow style.
  std::string replacement;
  if (children.size() == width) replacement = std::string(*indent, ' ') + (sequence ? "[]" : "{}") + *line_break;
  return Splice{line, end - line, replacement};
}

}  // namespace

size_t FindTextNode(const TextMap& map, const std::vector<PathComponent>& path) {
  size_t node = map.Root();
  for (const PathComponent& component : path) {
    if (node == kNone) return kNone;
    node = map.ValueOf(map.Resolved(node), component.name);
    if (node == kNone || !component.indexed) continue;
    node = map.Resolved(node);
    const TextNode& sequence = map.Node(node);
    if (sequence.kind != Kind::kSequence || component.index < 0 ||
        static_cast<size_t>(component.index) >= sequence.children.size()) {
      return kNone;
    }
    node = sequence.children[static_cast<size_t>(component.index)];
  }
  return node == kNone ? kNone : map.Resolved(node);
}

std::optional<Splice> SpliceSet(const std::string& text, const TextMap& map, const std::vector<PathComponent>& path,
                                const YAML::Node& document) {
  if (path.empty()) return std::nullopt;
  size_t node = map.Root();
  size_t key = kNone;
  YAML::Node value = document;
  for (const PathComponent& component : path) {
    const YAML::Node named = Child(value, component.name);
    if (!named.IsDefined()) return Splice{};  // removed again after the change
    if (node != kNone && map.Node(node).kind != Kind::kMap) return std::nullopt;
    const size_t child = node == kNone ? kNone : map.ValueOf(node, component.name);
    if (child == kNone) {
      if (node == kNone && map.Root() != kNone) return std::nullopt;
      return InsertEntry(text, map, node, component.name, named);
    }
    key = map.KeyOf(node, component.name);
    node = child;
    value.reset(named);  // rebinds; assigning would rewrite the document
    if (!component.indexed) continue;
    const TextNode& sequence = map.Node(node);
    if (sequence.kind != Kind::kSequence || !value.IsSequence() || component.index < 0) return std::nullopt;
    const auto index = static_cast<size_t>(component.index);
    if (index > sequence.children.size()) return std::nullopt;
    const YAML::Node element = Child(value, index);
    if (!element.IsDefined()) return Splice{};
    if (index == sequence.children.size()) return AppendItem(text, map, node, element);
    node = sequence.children[index];
    key = kNone;
    value.reset(element);
  }
  if (map.Node(node).kind == Kind::kAlias) return std::nullopt;
  if (map.Node(node).kind == Kind::kScalar && value.IsScalar()) return ReplaceScalar(text, map, node, key, value);
  return ReplaceNode(text, map, node, key, value);
}

std::optional<Splice> SpliceDelete(const std::string& text, const TextMap& map,
                                   const std::vector<PathComponent>& parent, const PathComponent& leaf) {
  if (leaf.indexed && leaf.name.empty()) return Splice{};
  size_t node = map.Root();
  for (const PathComponent& component : parent) {
    if (node == kNone) return Splice{};
    if (map.Node(node).kind == Kind::kAlias) return std::nullopt;
    node = map.ValueOf(node, component.name);
    if (node == kNone || !component.indexed) continue;
    const TextNode& sequence = map.Node(node);
    if (sequence.kind != Kind::kSequence) return std::nullopt;
    if (component.index < 0 || static_cast<size_t>(component.index) >= sequence.children.size()) return Splice{};
    node = sequence.children[static_cast<size_t>(component.index)];
  }
  if (node == kNone) return Splice{};
  if (map.Node(node).kind == Kind::kAlias) return std::nullopt;
  if (map.Node(node).kind != Kind::kMap) return leaf.indexed ? std::nullopt : std::optional<Splice>(Splice{});
  if (HasComplexKeys(map, map.Node(node))) return std::nullopt;
  const size_t key = map.KeyOf(node, leaf.name);
  if (key == kNone) return Splice{};
  const std::vector<size_t>& children = map.Node(node).children;
  size_t position = 0;
  while (children[position] != key) position += 2;
  if (!leaf.indexed) return RemoveMember(text, map, node, position, 2);
  const size_t list = children[position + 1];
  const TextNode& sequence = map.Node(list);
  if (sequence.kind != Kind::kSequence) return std::nullopt;
  if (leaf.index < 0 || static_cast<size_t>(leaf.index) >= sequence.children.size()) return Splice{};
  return RemoveMember(text, map, list, static_cast<size_t>(leaf.index), 1);
}

}  // namespace tav
