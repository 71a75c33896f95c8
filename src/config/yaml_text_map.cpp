#include "config/yaml_text_map.h"

#include <yaml.h>

#include <memory>
#include <unordered_map>

namespace tav {

namespace {

bool IsAscii(const std::string& text, size_t from) {
  for (size_t i = from; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  }
  return true;
}

bool HasByteOrderMark(const std::string& text) { return text.compare(0, 3, "\xEF\xBB\xBF") == 0; }

bool IsUtf8Continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// libyaml counts characters, not bytes, and leaves out a byte order mark.
class Offsets {
 public:
  explicit Offsets(const std::string& text) {
    if (HasByteOrderMark(text)) bom_ = 3;
    if (IsAscii(text, bom_)) return;
    for (size_t i = bom_; i < text.size(); ++i) {
      if (!IsUtf8Continuation(static_cast<unsigned char>(text[i]))) starts_.push_back(i);
    }
    starts_.push_back(text.size());
  }

  size_t Byte(size_t character) const {
    if (starts_.empty()) return bom_ + character;
    return character < starts_.size() ? starts_[character] : starts_.back();
  }

 private:
  size_t bom_ = 0;
  std::vector<size_t> starts_;
};

class Parser {
 public:
  explicit Parser(const std::string& text) {
    ok_ = yaml_parser_initialize(&parser_) != 0;
    if (!ok_) return;
    // Told the encoding, libyaml reads a byte order mark as a character of the first line,
    // which then misses its directives, document start and indentation; it finds UTF-8
    // from the mark itself. Without one, the text is UTF-8 whatever its first bytes.
    if (!HasByteOrderMark(text)) yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~Parser() {
    if (ok_) yaml_parser_delete(&parser_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // False on a parse error; the event is then empty.
  bool Next(yaml_event_t& event) { return ok_ && yaml_parser_parse(&parser_, &event) != 0; }

 private:
  yaml_parser_t parser_{};
  bool ok_ = false;
};

struct EventGuard {
  yaml_event_t event{};
  ~EventGuard() { yaml_event_delete(&event); }
};

std::string Text(const yaml_char_t* text) { return text != nullptr ? reinterpret_cast<const char*>(text) : ""; }

TextNode::Style ScalarStyle(yaml_scalar_style_t style) {
  switch (style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE:
      return TextNode::Style::kSingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
      return TextNode::Style::kDoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE:
      return TextNode::Style::kLiteral;
    case YAML_FOLDED_SCALAR_STYLE:
      return TextNode::Style::kFolded;
    default:
      return TextNode::Style::kPlain;
  }
}

bool IsBlankOrBreak(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Where the node's own text begins: after "&anchor" and the tag, and the blanks after
// them, on the same line. The start itself when the properties are not on one line.
size_t ContentStart(const std::string& text, size_t start, size_t end, bool has_properties) {
  if (!has_properties) return start;
  size_t at = start;
  for (int property = 0; property < 2 && at < end && (text[at] == '&' || text[at] == '!'); ++property) {
    while (at < end && !IsBlankOrBreak(text[at])) ++at;
    while (at < end && (text[at] == ' ' || text[at] == '\t')) ++at;
  }
  return at < end && text[at] != '\r' && text[at] != '\n' ? at : start;
}

void StartCollection(TextNode& node, TextNode::Kind kind, bool flow) {
  node.kind = kind;
  node.style = flow ? TextNode::Style::kFlow : TextNode::Style::kBlock;
}

}  // namespace

bool IsNullWord(const std::string& text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

std::optional<TextMap> TextMap::Read(const std::string& text) {
  TextMap map;
  const Offsets offsets(text);
  Parser parser(text);
  std::vector<size_t> open;  // collections being read
  std::unordered_map<std::string, size_t> anchors;
  int documents = 0;
  for (;;) {
    EventGuard guard;
    yaml_event_t& event = guard.event;
    if (!parser.Next(event)) return std::nullopt;
    if (event.type == YAML_STREAM_END_EVENT) break;
    if (event.type == YAML_DOCUMENT_START_EVENT && ++documents > 1) return std::nullopt;
    const bool starts_node = event.type == YAML_SCALAR_EVENT || event.type == YAML_SEQUENCE_START_EVENT ||
                             event.type == YAML_MAPPING_START_EVENT || event.type == YAML_ALIAS_EVENT;
    if (starts_node) {
      TextNode node;
      node.start = offsets.Byte(event.start_mark.index);
      node.end = offsets.Byte(event.end_mark.index);
      node.in_flow =
          !open.empty() && (map.nodes_[open.back()].style == TextNode::Style::kFlow || map.nodes_[open.back()].in_flow);
      const yaml_char_t* anchor = nullptr;
      const yaml_char_t* tag = nullptr;
      switch (event.type) {
        case YAML_SCALAR_EVENT:
          node.style = ScalarStyle(event.data.scalar.style);
          node.value.assign(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
          anchor = event.data.scalar.anchor;
          tag = event.data.scalar.tag;
          if (node.style == TextNode::Style::kLiteral || node.style == TextNode::Style::kFolded) {
            while (node.end > node.start + 1 && IsBlankOrBreak(text[node.end - 1])) --node.end;
          }
          break;
        case YAML_SEQUENCE_START_EVENT: {
          const auto& start = event.data.sequence_start;
          StartCollection(node, TextNode::Kind::kSequence, start.style == YAML_FLOW_SEQUENCE_STYLE);
          anchor = start.anchor;
          tag = start.tag;
          break;
        }
        case YAML_MAPPING_START_EVENT: {
          const auto& start = event.data.mapping_start;
          StartCollection(node, TextNode::Kind::kMap, start.style == YAML_FLOW_MAPPING_STYLE);
          anchor = start.anchor;
          tag = start.tag;
          break;
        }
        default: {
          node.kind = TextNode::Kind::kAlias;
          auto found = anchors.find(Text(event.data.alias.anchor));
          if (found == anchors.end()) return std::nullopt;
          node.alias_target = found->second;
          break;
        }
      }
      node.has_anchor = anchor != nullptr;
      node.has_tag = tag != nullptr;
      node.content_start = ContentStart(text, node.start, node.end, node.has_anchor || node.has_tag);
      const size_t index = map.nodes_.size();
      if (anchor != nullptr) anchors[Text(anchor)] = index;
      if (open.empty()) {
        map.root_ = index;
      } else {
        map.nodes_[open.back()].children.push_back(index);
      }
      map.nodes_.push_back(std::move(node));
      if (event.type == YAML_SEQUENCE_START_EVENT || event.type == YAML_MAPPING_START_EVENT) open.push_back(index);
      continue;
    }
    if (event.type == YAML_SEQUENCE_END_EVENT || event.type == YAML_MAPPING_END_EVENT) {
      TextNode& node = map.nodes_[open.back()];
      open.pop_back();
      if (node.style == TextNode::Style::kFlow) {
        node.close = offsets.Byte(event.start_mark.index);
        node.end = offsets.Byte(event.end_mark.index);
      } else if (!node.children.empty()) {
        node.end = map.nodes_[node.children.back()].end;
      }
    }
  }
  return map;
}

size_t TextMap::KeyOf(size_t map, const std::string& key) const {
  const TextNode& node = nodes_[map];
  if (node.kind != TextNode::Kind::kMap) return TextNode::kNone;
  for (size_t i = 0; i + 1 < node.children.size(); i += 2) {
    const TextNode& candidate = nodes_[node.children[i]];
    if (candidate.kind != TextNode::Kind::kScalar || candidate.value != key) continue;
    if (candidate.style == TextNode::Style::kPlain && IsNullWord(candidate.value)) continue;
    return node.children[i];
  }
  return TextNode::kNone;
}

size_t TextMap::Resolved(size_t index) const {
  return nodes_[index].kind == TextNode::Kind::kAlias ? nodes_[index].alias_target : index;
}

size_t TextMap::ValueOf(size_t map, const std::string& key) const {
  const size_t found = KeyOf(map, key);
  if (found == TextNode::kNone) return found;
  const std::vector<size_t>& children = nodes_[map].children;
  for (size_t i = 0; i + 1 < children.size(); i += 2) {
    if (children[i] == found) return children[i + 1];
  }
  return TextNode::kNone;
}

}  // namespace tav
