#include "config/yaml_writer.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "config/yaml_block_scalar.h"
#include "config/yaml_scalar_style.h"

namespace tav {

const char kQuotedTag[] = "!";
const char kPlainTag[] = "?";

namespace {

// yaml-cpp tags every scalar it reads "?" when plain and "!" when quoted or block.
Replaced ReplacedBy(const YAML::Node* before) {
  if (before == nullptr || !before->IsScalar()) return Replaced::kNothing;
  return before->Tag() == kPlainTag ? Replaced::kPlain : Replaced::kQuoted;
}

// yaml-cpp gives no node identity, but every node read from a text keeps the mark of where
// it began, which no other node of the same kind shares; nodes made in memory have none
// and are never shared.
using NodeKey = std::pair<int, YAML::NodeType::value>;

// How a scalar read from the text was written there.
enum class SourceStyle { kUnknown, kPlain, kSingle, kDouble, kLiteral, kFolded };

// Single quotes where they carry the text on one line, double quotes otherwise.
void Quoted(YAML::Emitter& out, const std::string& text, bool double_quotes = false) {
  if (double_quotes || !SingleQuotesCarry(text)) {
    out << YAML::DoubleQuoted << text;
  } else {
    out << YAML::SingleQuoted << text;
  }
}

// A plain word no value holds, replaced by a block scalar once the emitter has written the
// rest: yaml-cpp cannot write the chomping that a block scalar's value needs.
const char kBlockPlaceholder[] = "tav-block-scalar-placeholder-";

class Writer {
 public:
  explicit Writer(bool flow, const WholeSource* source = nullptr) : flow_(flow), source_(source) {}

  // The block scalars to put in place of the placeholders, in order.
  const std::vector<std::pair<std::string, BlockStyle>>& Blocks() const { return blocks_; }

  void Write(YAML::Emitter& out, const YAML::Node& node, bool in_flow = false) {
    if (!node.IsDefined()) {
      out << YAML::Null;
      return;
    }
    const bool shareable = node.Mark().pos >= 0 && (node.IsMap() || node.IsSequence() || node.IsScalar());
    const NodeKey key{node.Mark().pos, node.Type()};
    if (shareable) {
      auto seen = seen_.find(key);
      if (seen != seen_.end() && !seen->second.anchor.empty() && seen->second.node.is(node)) {
        if (seen->second.written) {
          out << YAML::Alias(seen->second.anchor);
          return;
        }
        seen->second.written = true;
        out << YAML::Anchor(seen->second.anchor);
      }
    }
    const std::string& tag = node.Tag();
    if (!tag.empty() && tag != kQuotedTag && tag != kPlainTag) out << YAML::VerbatimTag(tag);
    switch (node.Type()) {
      case YAML::NodeType::Scalar:
        WriteScalar(out, node, in_flow || flow_);
        break;
      case YAML::NodeType::Sequence: {
        const bool flow = flow_ || in_flow || node.Style() == YAML::EmitterStyle::Flow;
        if (flow) out << YAML::Flow;
        out << YAML::BeginSeq;
        for (const YAML::Node& item : node) Write(out, item, flow);
        out << YAML::EndSeq;
        break;
      }
      case YAML::NodeType::Map: {
        const bool flow = flow_ || in_flow || node.Style() == YAML::EmitterStyle::Flow;
        if (flow) out << YAML::Flow;
        out << YAML::BeginMap;
        for (const auto& entry : node) {
          out << YAML::Key;
          Write(out, entry.first, true);  // a key holds no block node
          out << YAML::Value;
          Write(out, entry.second, flow);
        }
        out << YAML::EndMap;
        break;
      }
      default:
        out << YAML::Null;
        break;
    }
  }

  // Finds the nodes reached more than once and names them; each is then walked once.
  void Count(const YAML::Node& node) {
    if (!node.IsDefined()) return;
    if (node.Mark().pos >= 0) {
      const NodeKey key{node.Mark().pos, node.Type()};
      auto seen = seen_.find(key);
      if (seen != seen_.end()) {
        if (seen->second.node.is(node)) {
          if (seen->second.anchor.empty()) seen->second.anchor = std::to_string(++anchors_);
          return;
        }
      } else {
        seen_.emplace(key, Seen{node, "", false});
      }
    }
    if (node.IsSequence()) {
      for (const YAML::Node& item : node) Count(item);
    } else if (node.IsMap()) {
      for (const auto& entry : node) {
        Count(entry.first);
        Count(entry.second);
      }
    }
  }

 private:
  struct Seen {
    YAML::Node node;
    std::string anchor;  // empty: reached once
    bool written;
  };

  // The style the scalar had in the text: after its anchor and tag, the first character.
  SourceStyle StyleInSource(const YAML::Node& node) const {
    if (source_ == nullptr || source_->text == nullptr || node.Mark().pos < 0) return SourceStyle::kUnknown;
    const std::string& text = *source_->text;
    // yaml-cpp counts bytes, without a byte order mark.
    size_t at = (text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0) + static_cast<size_t>(node.Mark().pos);
    while (at < text.size() && (text[at] == '&' || text[at] == '!')) {
      while (at < text.size() && text[at] != ' ' && text[at] != '\t' && text[at] != '\n' && text[at] != '\r') ++at;
      while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    }
    if (at >= text.size()) return SourceStyle::kUnknown;
    switch (text[at]) {
      case '|':
        return SourceStyle::kLiteral;
      case '>':
        return SourceStyle::kFolded;
      case '\'':
        return SourceStyle::kSingle;
      case '"':
        return SourceStyle::kDouble;
      default:
        return SourceStyle::kPlain;
    }
  }

  bool Changed(const YAML::Node& node) const {
    if (source_ == nullptr) return false;
    for (const YAML::Node& changed : source_->changed) {
      if (changed.is(node)) return true;
    }
    return false;
  }

  // Plain as read or as set; quoted in the quotes it was read in, else in single quotes
  // where they carry the text; block scalars kept as blocks outside flow collections.
  void WriteScalar(YAML::Emitter& out, const YAML::Node& node, bool in_flow) {
    const std::string& text = node.Scalar();
    const std::string& tag = node.Tag();
    const SourceStyle style = StyleInSource(node);
    bool quoted = tag == kQuotedTag;
    if (tag.empty()) {
      quoted = !SetsPlain(text, Replaced::kNothing);
    } else if (tag != kQuotedTag && tag != kPlainTag) {
      quoted = style != SourceStyle::kPlain && style != SourceStyle::kUnknown;  // a tag of its own: as read
    }
    if (!quoted) {
      out << text;
      return;
    }
    const bool changed = Changed(node);
    const BlockStyle block = style == SourceStyle::kFolded ? BlockStyle::kFolded : BlockStyle::kLiteral;
    if (!changed && !in_flow && source_ != nullptr && source_->blocks &&
        (style == SourceStyle::kLiteral || style == SourceStyle::kFolded) && WriteBlockScalar(text, block, 2)) {
      out << kBlockPlaceholder + std::to_string(blocks_.size());
      blocks_.emplace_back(text, block);
      return;
    }
    Quoted(out, text, style == SourceStyle::kDouble);
  }

  bool flow_;
  const WholeSource* source_;
  std::map<NodeKey, Seen> seen_;
  unsigned anchors_ = 0;
  std::vector<std::pair<std::string, BlockStyle>> blocks_;
};

std::string Emitted(const YAML::Emitter& out) {
  if (!out.good()) throw std::runtime_error(out.GetLastError());
  return std::string(out.c_str(), out.size());
}

std::string Lines(std::string text) {
  if (text.empty() || text.back() != '\n') text += '\n';
  return text;
}

std::string WriteEntry(const std::string& key, const YAML::Node& value, bool flow) {
  Writer writer(flow);
  writer.Count(value);
  YAML::Emitter out;
  if (flow) out << YAML::Flow;
  out << YAML::BeginMap << YAML::Key;
  // A key is written as a new value would be: the key a path names stays that text.
  if (SetsPlain(key, Replaced::kNothing)) {
    out << key;
  } else {
    Quoted(out, key);
  }
  out << YAML::Value;
  writer.Write(out, value);
  out << YAML::EndMap;
  return Emitted(out);
}

// Where the text has "%" directives or a "---" before its document, they are written again
// (comments and blank lines are not), after its byte order mark, with its line breaks.
class SourceLayout {
 public:
  explicit SourceLayout(const std::string* text) {
    if (text == nullptr) return;
    size_t at = 0;
    if (text->compare(0, 3, "\xEF\xBB\xBF") == 0) {
      bom_ = true;
      at = 3;
    }
    const size_t newline = text->find('\n');
    crlf_ = newline != std::string::npos && newline > 0 && (*text)[newline - 1] == '\r';
    while (at < text->size()) {
      size_t end = text->find('\n', at);
      if (end == std::string::npos) end = text->size();
      std::string line = text->substr(at, end - at);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      at = end + 1;
      if (line.empty() || line[0] == '#' || line.find_first_not_of(" \t") == std::string::npos) continue;
      if (line[0] == '%') {
        directives_ += line + "\n";
        continue;
      }
      start_ = line.compare(0, 3, "---") == 0 && (line.size() == 3 || line[3] == ' ' || line[3] == '\t');
      break;
    }
  }

  std::string Around(const std::string& body) const {
    std::string text = (bom_ ? "\xEF\xBB\xBF" : "") + directives_ + (start_ || !directives_.empty() ? "---\n" : "");
    text += body;
    if (!crlf_) return text;
    std::string lines;
    lines.reserve(text.size() + text.size() / 16);
    for (const char c : text) {
      if (c == '\n') lines += '\r';
      lines += c;
    }
    return lines;
  }

 private:
  bool bom_ = false;
  bool crlf_ = false;
  bool start_ = false;
  std::string directives_;
};

// Puts each block scalar in place of its placeholder, which ends its line: the header there,
// the lines below, indented past the node that holds it. False where a placeholder is not
// found once at a line's end, or a value cannot be written as a block.
bool PutBlocks(std::string& text, const std::vector<std::pair<std::string, BlockStyle>>& blocks) {
  if (blocks.empty()) return true;
  const std::string prefix = kBlockPlaceholder;
  size_t count = 0;
  for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) ++count;
  if (count != blocks.size()) return false;
  std::string result;
  size_t from = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const std::string token = prefix + std::to_string(i);
    const size_t at = text.find(token, from);
    const size_t after = at + token.size();
    if (at == std::string::npos || (after < text.size() && text[after] != '\n')) return false;
    // The node holding the scalar starts after the line's indentation and "- " items: the
    // scalar is that node (an item) or one of its values.
    const size_t line = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
    size_t holder = line;
    while (holder < at && text[holder] == ' ') ++holder;
    while (holder + 1 < at && text[holder] == '-' && text[holder + 1] == ' ') holder += 2;
    const size_t indent = std::max<size_t>(holder == at ? at - line : holder - line + 2, 2);
    const std::optional<std::string> block = WriteBlockScalar(blocks[i].first, blocks[i].second, indent);
    if (!block) return false;
    result.append(text, from, at - from);
    result += *block;
    from = after;
  }
  result.append(text, from, std::string::npos);
  text = std::move(result);
  return true;
}

}  // namespace

const char* TagOfSetText(const std::string& value, const YAML::Node* before) {
  const Replaced replaced = ReplacedBy(before);
  return SetsPlain(value, replaced, replaced == Replaced::kPlain ? before->Scalar() : "") ? kPlainTag : kQuotedTag;
}

const char* TagOfSetString(const std::string& value, const YAML::Node* before) {
  return ReplacedBy(before) != Replaced::kQuoted && PlainReadsAsString(value) ? kPlainTag : kQuotedTag;
}

std::string WriteDocument(const YAML::Node& document, const WholeSource& source) {
  const SourceLayout layout(source.text);
  std::string body = "\n";
  if (document.IsDefined()) {
    Writer writer(false, &source);
    writer.Count(document);
    YAML::Emitter out;
    writer.Write(out, document);
    body = Lines(Emitted(out));
    if (!PutBlocks(body, writer.Blocks())) {
      WholeSource without_blocks = source;
      without_blocks.blocks = false;
      return WriteDocument(document, without_blocks);
    }
  }
  return layout.Around(body);
}

std::string WriteBlockEntry(const std::string& key, const YAML::Node& value) {
  return Lines(WriteEntry(key, value, false));
}

std::string WriteFlowEntry(const std::string& key, const YAML::Node& value) {
  // "{key: value}" without its braces.
  const std::string text = WriteEntry(key, value, true);
  return text.size() >= 2 ? text.substr(1, text.size() - 2) : text;
}

std::string WriteBlockItem(const YAML::Node& value) {
  Writer writer(false);
  writer.Count(value);
  YAML::Emitter out;
  out << YAML::BeginSeq;
  writer.Write(out, value);
  out << YAML::EndSeq;
  return Lines(Emitted(out));
}

std::string WriteFlowItem(const YAML::Node& value) {
  Writer writer(true);
  writer.Count(value);
  YAML::Emitter out;
  writer.Write(out, value);
  return Emitted(out);
}

}  // namespace tav
