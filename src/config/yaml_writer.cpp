#include "config/yaml_writer.h"

#include <map>
#include <utility>
#include <vector>

namespace tav {

const char kQuotedTag[] = "!";
const char kPlainTag[] = "?";

namespace {

// yaml-cpp gives no node identity, but every node read from a text keeps the mark of where
// it began, which no other node of the same kind shares; nodes made in memory have none
// and are never shared.
using NodeKey = std::pair<int, YAML::NodeType::value>;

class Writer {
 public:
  explicit Writer(bool flow) : flow_(flow) {}

  void Write(YAML::Emitter& out, const YAML::Node& node) {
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
        if (tag == kQuotedTag) out << YAML::DoubleQuoted;
        out << node.Scalar();
        break;
      case YAML::NodeType::Sequence:
        if (flow_ || node.Style() == YAML::EmitterStyle::Flow) out << YAML::Flow;
        out << YAML::BeginSeq;
        for (const YAML::Node& item : node) Write(out, item);
        out << YAML::EndSeq;
        break;
      case YAML::NodeType::Map:
        if (flow_ || node.Style() == YAML::EmitterStyle::Flow) out << YAML::Flow;
        out << YAML::BeginMap;
        for (const auto& entry : node) {
          out << YAML::Key;
          Write(out, entry.first);
          out << YAML::Value;
          Write(out, entry.second);
        }
        out << YAML::EndMap;
        break;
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

  bool flow_;
  std::map<NodeKey, Seen> seen_;
  unsigned anchors_ = 0;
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
  out << YAML::BeginMap << YAML::Key << key << YAML::Value;
  writer.Write(out, value);
  out << YAML::EndMap;
  return Emitted(out);
}

}  // namespace

std::string WriteDocument(const YAML::Node& document) {
  if (!document.IsDefined()) return "\n";
  Writer writer(false);
  writer.Count(document);
  YAML::Emitter out;
  writer.Write(out, document);
  return Lines(Emitted(out));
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
