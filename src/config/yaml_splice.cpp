#include "config/yaml_splice.h"

#include <algorithm>

#include "config/key_readers.h"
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
// first. A block scalar that ends the text then gets the "-" indicator, so that the break
// does not become part of its value.
Splice InsertLines(const std::string& text, const TextMap& map, size_t at, std::string lines,
                   const std::string& line_break) {
  if (at != text.size() || text.empty() || text.back() == '\n') return Splice{at, 0, std::move(lines)};
  lines.insert(0, line_break);
  const size_t block = OpenBlockScalar(text, map);
  if (block == kNone) return Splice{at, 0, std::move(lines)};
  const size_t header = map.Node(block).content_start;
  size_t indicators = header + 1;
  while (indicators < text.size() && std::string("0123456789+-").find(text[indicators]) != std::string::npos) {
    ++indicators;
  }
  std::string tail = text.substr(header);
  const size_t keep = tail.find('+');
  if (keep != std::string::npos && keep < indicators - header) {
    tail[keep] = '-';
  } else if (tail.find('-') >= indicators - header) {
    tail.insert(1, "-");
  }
  return Splice{header, text.size() - header, tail + lines};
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
    return InsertLines(text, map, text.size(), Indented(WriteBlockEntry(key, value), 0, *line_break), *line_break);
  const TextNode& node = map.Node(at_map);
  if (HasComplexKeys(map, node)) return std::nullopt;
  if (node.style == Style::kFlow) {
    if (node.children.empty()) return Splice{node.close, 0, WriteFlowEntry(key, value)};
    return Splice{map.Node(node.children.back()).end, 0, ", " + WriteFlowEntry(key, value)};
  }
  const std::optional<size_t> indent = BlockIndent(text, map.Node(node.children.front()).start);
  if (!indent) return std::nullopt;
  const size_t at = NextLine(text, map.Node(node.children.back()).end);
  return InsertLines(text, map, at, Indented(WriteBlockEntry(key, value), *indent, *line_break), *line_break);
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
  return InsertLines(text, map, at, Indented(WriteBlockItem(value), *indent, *line_break), *line_break);
}

// Plain where the value was set plain and plain reads back the same here; otherwise in the
// quotes the old scalar had, or in single quotes.
std::string ScalarText(const TextNode& old, const YAML::Node& value) {
  const std::string& text = value.Scalar();
  if (value.Tag() != kQuotedTag && PlainReadsAsText(text, old.in_flow)) return text;
  return QuotedScalar(text, old.style == Style::kDoubleQuoted ? Quoting::kDouble : Quoting::kSingle);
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
  const std::optional<std::string> line_break = LineBreak(text);
  // The entry may follow the "- " of the sequence item its map is.
  const std::optional<size_t> column = BlockIndent(text, key_node.start);
  if (!line_break || !column) return std::nullopt;
  const size_t end = NextLine(text, std::max(node.end, key_node.end));
  // The key keeps its bytes: the entry is written with a key of one letter in its place.
  std::string entry = WriteBlockEntry("k", value);
  entry.replace(0, 1, text, key_node.start, key_node.end - key_node.start);
  const std::string lines = Indented(entry, *column, *line_break);
  return Splice{key_node.start, end - key_node.start, lines.substr(*column)};
}

// The "," between two members of a flow collection, which comments may follow; npos when
// there is none.
size_t Separator(const std::string& text, size_t from, size_t to) {
  for (size_t at = from; at < to; ++at) {
    if (text[at] == ',') return at;
    if (text[at] == '#') {
      at = text.find('\n', at);
      if (at == std::string::npos || at >= to) return std::string::npos;
    }
  }
  return std::string::npos;
}

// The last member of a flow collection: the "," before it and the member go, and a comment
// after that "," stays; a member on lines of its own takes them along.
std::optional<Splice> RemoveLastFlowMember(const std::string& text, size_t previous_end, size_t start, size_t end) {
  const size_t comma = Separator(text, previous_end, start);
  if (comma == std::string::npos) return std::nullopt;
  size_t from = start;
  const size_t line = LineStart(text, start);
  if (line > comma && OnlySpaces(text, line, start)) {
    size_t after = end;
    while (after < text.size() && (text[after] == ' ' || text[after] == '\t')) ++after;
    if (after < text.size() && text[after] == '\r') ++after;
    if (after < text.size() && text[after] == '\n') {
      from = line;
      end = after + 1;
    }
  }
  std::string kept = text.substr(comma + 1, from - comma - 1);
  if (kept.find_first_not_of(" \t") == std::string::npos) kept.clear();
  return Splice{comma, end - comma, kept};
}

// The first entry of a map that is a "- " item, with more entries after it: the next entry
// moves up behind the "- ", and the comment lines between stay above the item.
std::optional<Splice> RemoveFirstItemEntry(const std::string& text, size_t line, size_t key_start, size_t end,
                                           size_t next_key) {
  const size_t next_line = LineStart(text, next_key);
  if (next_line < end || !OnlySpaces(text, next_line, next_key) || next_key - next_line != key_start - line) {
    return std::nullopt;
  }
  return Splice{line, next_key - line, text.substr(end, next_line - end) + text.substr(line, key_start - line)};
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
    if (position == 0) return Splice{map.Node(first).start, map.Node(last).end - map.Node(first).start, ""};
    return RemoveLastFlowMember(text, map.Node(children[position - 1]).end, map.Node(first).start, map.Node(last).end);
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
  } else if (position == 0 && children.size() > width && BlockIndent(text, map.Node(first).start)) {
    return RemoveFirstItemEntry(text, line, map.Node(first).start, end, map.Node(children[width]).start);
  }
  if (!indent) return std::nullopt;
  // A collection left without members stays one, written in flow style; past the "-",
  // which may stand in its key's column.
  std::string replacement;
  if (children.size() == width) {
    replacement = std::string(*indent + (sequence ? 2 : 0), ' ') + (sequence ? "[]" : "{}") + *line_break;
  }
  return Splice{line, end - line, replacement};
}

// How many components of path lead to the first alias its walk meets, where that alias is
// a whole component's node (an entry, or an element); nothing otherwise.
std::optional<size_t> AliasPrefix(const TextMap& map, const std::vector<PathComponent>& path) {
  const TextReader reader(map);
  for (size_t count = 1; count <= path.size(); ++count) {
    const Resolution<TextStep> at = Resolve(reader, path, Aliases::kStop, count);
    if (at.found()) continue;
    if (at.end != Resolution<TextStep>::End::kAlias) return std::nullopt;
    const PathComponent& component = path[count - 1];
    if (component.indexed) {
      // An alias at the name of "name[i]" leaves no node of the document to write in its place.
      const Resolution<TextStep> before = Resolve(reader, path, Aliases::kStop, count - 1);
      const std::optional<TextStep> named = before.found() ? reader.Entry(before.node, component.name) : std::nullopt;
      if (!named || reader.IsAlias(*named)) return std::nullopt;
    }
    return count;
  }
  return std::nullopt;
}

// A change through an alias: the document has a node of its own in the alias's place (see
// TreeReader::Shared), written where the alias was.
std::optional<Splice> ReplaceAlias(const std::string& text, const TextMap& map, const std::vector<PathComponent>& path,
                                   const YAML::Node& document) {
  const std::optional<size_t> count = AliasPrefix(map, path);
  if (!count) return std::nullopt;
  const std::vector<PathComponent> prefix(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(*count));
  const Resolution<TextStep> alias = Resolve(TextReader(map), prefix, Aliases::kStop);
  const Resolution<YAML::Node> value = Resolve(TreeReader(document), prefix, Aliases::kFollow);
  if (alias.end != Resolution<TextStep>::End::kAlias || !value.found()) return std::nullopt;
  const TextNode& node = map.Node(alias.node.node);
  if (value.node.IsScalar()) return Splice{node.start, node.end - node.start, ScalarText(node, value.node)};
  // A flow collection takes the alias's place on its line, and a comment after it stays.
  if (node.in_flow || value.node.Style() == YAML::EmitterStyle::Flow) {
    return Splice{node.start, node.end - node.start, WriteFlowItem(value.node)};
  }
  return ReplaceNode(text, map, alias.node.node, alias.node.key, value.node);
}

// The element of a sequence that is the map a delete leaves without entries, removed with
// it as the document removes it; nothing where the map is no element of a sequence.
std::optional<Splice> RemoveItemOf(const std::string& text, const TextMap& map, const std::vector<PathComponent>& path,
                                   size_t item) {
  if (path.size() < 2) return std::nullopt;
  const PathComponent& holder = path[path.size() - 2];
  if (!holder.indexed || holder.Skipped() || holder.index < 0) return std::nullopt;
  const Resolution<TextStep> above = Resolve(TextReader(map), path, Aliases::kStop, path.size() - 2);
  if (!above.found()) return std::nullopt;
  const std::optional<TextStep> list = TextReader(map).Entry(above.node, holder.name);
  if (!list || map.Node(list->node).kind != Kind::kSequence) return std::nullopt;
  const std::vector<size_t>& items = map.Node(list->node).children;
  const auto index = static_cast<size_t>(holder.index);
  if (index >= items.size() || items[index] != item) return std::nullopt;
  return RemoveMember(text, map, list->node, index, 1);
}

}  // namespace

size_t EntriesNamed(const TextMap& map, const std::vector<PathComponent>& path) {
  if (path.empty()) return 0;
  const Resolution<TextStep> at = Resolve(TextReader(map), path, Aliases::kFollow, path.size() - 1);
  if (!at.found() || at.node.node == kNone || map.Node(at.node.node).kind != Kind::kMap) return 0;
  const std::vector<size_t>& children = map.Node(at.node.node).children;
  size_t count = 0;
  for (size_t i = 0; i < children.size(); i += 2) {
    const TextNode& key = map.Node(children[i]);
    const bool null = key.style == Style::kPlain && IsNullWord(key.value);
    if (key.kind == Kind::kScalar && !null && key.value == path.back().name) ++count;
  }
  return count;
}

size_t OpenBlockScalar(const std::string& text, const TextMap& map) {
  if (map.Root() == kNone) return kNone;
  size_t last = map.Root();
  while (!map.Node(last).children.empty()) last = map.Node(last).children.back();
  const TextNode& node = map.Node(last);
  const bool block = node.kind == Kind::kScalar && (node.style == Style::kLiteral || node.style == Style::kFolded);
  return block && text.find('\n', node.end) == std::string::npos ? last : kNone;
}

std::optional<Splice> SpliceSet(const std::string& text, const TextMap& map, const std::vector<PathComponent>& path,
                                const YAML::Node& document) {
  if (AtRoot(path)) return std::nullopt;
  const Resolution<TextStep> at = Resolve(TextReader(map), path, Aliases::kStop);
  if (at.end == Resolution<TextStep>::End::kAlias) return ReplaceAlias(text, map, path, document);
  if (at.found()) {
    const Resolution<YAML::Node> value = Resolve(TreeReader(document), path, Aliases::kFollow);
    if (!value.found()) return Splice{};  // removed again after the change
    if (map.Node(at.node.node).kind == Kind::kScalar && value.node.IsScalar()) {
      return ReplaceScalar(text, map, at.node.node, at.node.key, value.node);
    }
    return ReplaceNode(text, map, at.node.node, at.node.key, value.node);
  }
  // The text has no entry of that name, or no element at that index: the document's node
  // there goes in, as a new entry or a new last element.
  const PathComponent& missing = path[at.step];
  const Resolution<YAML::Node> above = Resolve(TreeReader(document), path, Aliases::kFollow, at.step);
  const std::optional<YAML::Node> named =
      above.found() ? TreeReader(document).Entry(above.node, missing.name) : std::nullopt;
  if (!named) return Splice{};
  const size_t container = at.node.node;
  if (!at.element) {
    if (container != kNone && map.Node(container).kind != Kind::kMap) return std::nullopt;
    return InsertEntry(text, map, container, missing.name, *named);
  }
  const TextNode& sequence = map.Node(container);
  if (sequence.kind != Kind::kSequence || !named->IsSequence() || missing.index < 0 ||
      static_cast<size_t>(missing.index) != sequence.children.size()) {
    return std::nullopt;
  }
  const std::optional<YAML::Node> element = TreeReader(document).Element(*named, missing.index);
  if (!element) return Splice{};
  return AppendItem(text, map, container, *element);
}

std::optional<Splice> SpliceDelete(const std::string& text, const TextMap& map, const std::vector<PathComponent>& path,
                                   const YAML::Node& document) {
  if (path.empty()) return std::nullopt;
  const PathComponent& leaf = path.back();
  if (leaf.Skipped()) return Splice{};
  const Resolution<TextStep> at = Resolve(TextReader(map), path, Aliases::kStop, path.size() - 1);
  if (at.end == Resolution<TextStep>::End::kAlias) return ReplaceAlias(text, map, path, document);
  const size_t node = at.node.node;
  if (!at.found() || node == kNone) return Splice{};
  if (map.Node(node).kind != Kind::kMap) return leaf.indexed ? std::nullopt : std::optional<Splice>(Splice{});
  if (HasComplexKeys(map, map.Node(node))) return std::nullopt;
  const size_t key = map.KeyOf(node, leaf.name);
  if (key == kNone) return Splice{};
  const std::vector<size_t>& children = map.Node(node).children;
  size_t position = 0;
  while (children[position] != key) position += 2;
  if (!leaf.indexed) {
    if (children.size() == 2) {
      if (std::optional<Splice> item = RemoveItemOf(text, map, path, node)) return item;
    }
    return RemoveMember(text, map, node, position, 2);
  }
  const size_t list = children[position + 1];
  const TextNode& sequence = map.Node(list);
  if (sequence.kind != Kind::kSequence) return std::nullopt;
  if (leaf.index < 0 || static_cast<size_t>(leaf.index) >= sequence.children.size()) return Splice{};
  return RemoveMember(text, map, list, static_cast<size_t>(leaf.index), 1);
}

}  // namespace tav
