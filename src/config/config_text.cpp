#include "config/config_text.h"

#include <algorithm>
#include <stdexcept>

#include "config/key_readers.h"
#include "config/yaml_load.h"
#include "config/yaml_splice.h"
#include "config/yaml_text_map.h"
#include "config/yaml_writer.h"

namespace tav {

namespace {

[[noreturn]] void Refuse(const std::string& file, const std::string& why) {
  throw std::runtime_error("can't save '" + file + "': " + why);
}

// Aliases make the walks below visit shared nodes again; the budget of visits keeps them
// linear in the size of the text and refuses documents that exceed it.
class BudgetExceeded : public std::runtime_error {
 public:
  BudgetExceeded() : std::runtime_error("too many shared nodes to check") {}
};

class VisitBudget {
 public:
  explicit VisitBudget(size_t text_size) : left_(16 * text_size + 4096) {}
  void Spend() {
    if (left_-- == 0) throw BudgetExceeded();
  }

 private:
  size_t left_;
};

// Whether the text reads back as the document: tags that only say "plain" or "quoted" do
// not count.
bool SameDocument(const YAML::Node& written, const YAML::Node& read, VisitBudget& budget) {
  budget.Spend();
  auto specific_tag = [](const YAML::Node& node) {
    const std::string& tag = node.Tag();
    return tag == kPlainTag || tag == kQuotedTag ? "" : tag;
  };
  if (written.Type() != read.Type() || specific_tag(written) != specific_tag(read)) return false;
  switch (written.Type()) {
    case YAML::NodeType::Scalar:
      return written.Scalar() == read.Scalar();
    case YAML::NodeType::Sequence:
    case YAML::NodeType::Map: {
      if (written.size() != read.size()) return false;
      auto r = read.begin();
      for (auto w = written.begin(); w != written.end(); ++w, ++r) {
        if (r == read.end()) return false;
        const bool same = written.IsSequence()
                              ? SameDocument(*w, *r, budget)
                              : SameDocument(w->first, r->first, budget) && SameDocument(w->second, r->second, budget);
        if (!same) return false;
      }
      return r == read.end();
    }
    default:
      return true;
  }
}

// yaml-cpp's reading of the text, when it parses; an empty text reads as a null.
std::optional<YAML::Node> ReadBack(const std::string& text, std::string* error) {
  try {
    return LoadYaml(text);
  } catch (const YAML::Exception& e) {
    if (error != nullptr) *error = e.what();
    return std::nullopt;
  }
}

bool ReadsBackAs(const std::string& text, const YAML::Node& document) {
  const std::optional<YAML::Node> read = ReadBack(text, nullptr);
  if (!read) return false;
  const YAML::Node written = document.IsDefined() ? document : YAML::Node(YAML::NodeType::Null);
  VisitBudget budget(text.size());
  return SameDocument(written, *read, budget);
}

// The whole document written anew, refused when it would not read back as the document.
// Block scalars go back into quotes where the blocks would not read back.
std::string WrittenWhole(const std::string& file, const YAML::Node& document, WholeSource source) {
  std::string text;
  try {
    text = WriteDocument(document, source);
    if (source.blocks && !ReadsBackAs(text, document)) {
      source.blocks = false;
      text = WriteDocument(document, source);
    }
  } catch (const std::runtime_error& e) {
    Refuse(file, e.what());
  }
  std::string error;
  if (!ReadBack(text, &error)) Refuse(file, "the written text would not parse: " + error);
  bool same = false;
  try {
    same = ReadsBackAs(text, document);
  } catch (const std::runtime_error& e) {
    Refuse(file, e.what());
  }
  if (!same) Refuse(file, "the written text would not read back the same");
  return text;
}

// What the whole writer keeps of the loaded text; the nodes set since are written as set.
WholeSource SourceOf(const std::optional<std::string>& loaded, const std::vector<ConfigEdit>& edits,
                     const YAML::Node& document) {
  WholeSource source;
  if (loaded) source.text = &*loaded;
  for (const ConfigEdit& edit : edits) {
    if (edit.kind != ConfigEdit::Kind::kSet) continue;
    const Resolution<YAML::Node> written = Resolve(TreeReader(document), edit.path.components, Aliases::kFollow);
    if (written.found()) source.changed.push_back(written.node);
  }
  return source;
}

// Whether libyaml's reading of a node equals yaml-cpp's.
bool SameReading(const TextMap& map, size_t index, const YAML::Node& node, VisitBudget& budget) {
  budget.Spend();
  const TextNode& text = map.Node(map.Resolved(index));
  switch (node.Type()) {
    case YAML::NodeType::Null:
      return text.kind == TextNode::Kind::kScalar && text.style == TextNode::Style::kPlain && IsNullWord(text.value);
    case YAML::NodeType::Scalar:
      // A plain null in the text is no string, whatever its letters.
      return text.kind == TextNode::Kind::kScalar && text.value == node.Scalar() &&
             !(text.style == TextNode::Style::kPlain && IsNullWord(text.value));
    case YAML::NodeType::Sequence: {
      if (text.kind != TextNode::Kind::kSequence || text.children.size() != node.size()) return false;
      size_t i = 0;
      for (const YAML::Node& item : node) {
        if (!SameReading(map, text.children[i++], item, budget)) return false;
      }
      return true;
    }
    case YAML::NodeType::Map: {
      if (text.kind != TextNode::Kind::kMap || text.children.size() != 2 * node.size()) return false;
      size_t i = 0;
      for (const auto& entry : node) {
        if (!SameReading(map, text.children[i], entry.first, budget) ||
            !SameReading(map, text.children[i + 1], entry.second, budget)) {
          return false;
        }
        i += 2;
      }
      return true;
    }
    default:
      return false;
  }
}

[[noreturn]] void ReadDifferently(const std::string& file, const std::string& path) {
  Refuse(file, "'" + path + "' is read differently by yaml-cpp and libyaml");
}

// The node a change replaces or removes must read the same for both parsers, in the text
// as it is before that change.
void CheckBefore(const std::string& file, const TextMap& map, const ConfigEdit& edit, size_t text_size) {
  if (!edit.before) return;
  VisitBudget budget(text_size);
  const size_t node = FindTextNode(map, edit.path.components);
  if (node != TextNode::kNone && !SameReading(map, node, *edit.before, budget)) ReadDifferently(file, edit.path.text);
}

// And the node each change wrote must read, in the text written, as the document holds it.
void CheckAfter(const std::string& file, const std::string& text, const std::optional<TextMap>& map,
                const std::vector<ConfigEdit>& edits, const YAML::Node& document) {
  VisitBudget budget(text.size());
  for (const ConfigEdit& edit : edits) {
    if (edit.kind != ConfigEdit::Kind::kSet) continue;
    if (!map) ReadDifferently(file, edit.path.text);
    const Resolution<YAML::Node> written = Resolve(TreeReader(document), edit.path.components, Aliases::kFollow);
    if (!written.found()) continue;  // removed again after the change
    const size_t node = FindTextNode(*map, edit.path.components);
    if (node == TextNode::kNone || !SameReading(*map, node, written.node, budget)) {
      ReadDifferently(file, edit.path.text);
    }
  }
}

std::string LineBreakOf(const std::string& text) {
  const size_t newline = text.find('\n');
  return newline != std::string::npos && newline > 0 && text[newline - 1] == '\r' ? "\r\n" : "\n";
}

// The loaded text with every change spliced in, and its TextMap; nothing where a change
// cannot be made in place.
std::optional<std::string> Spliced(const std::string& file, std::string text, const std::vector<ConfigEdit>& edits,
                                   const YAML::Node& document, std::optional<TextMap>& map) {
  for (const ConfigEdit& edit : edits) {
    CheckBefore(file, *map, edit, text.size());
    // A delete takes every entry of a repeated key, one splice at a time, but one element;
    // the rounds are counted first, since the last entry may take its map's item along and
    // the path then names the next item.
    const bool entries = edit.kind == ConfigEdit::Kind::kDelete && !edit.path.components.back().indexed;
    const size_t rounds = entries ? std::max<size_t>(1, EntriesNamed(*map, edit.path.components)) : 1;
    for (size_t round = 0; round < rounds; ++round) {
      std::optional<Splice> splice;
      try {
        splice = edit.kind == ConfigEdit::Kind::kSet ? SpliceSet(text, *map, edit.path.components, document)
                                                     : SpliceDelete(text, *map, edit.path.components, document);
      } catch (const std::runtime_error&) {
        return std::nullopt;  // a piece the emitter refused: the whole document is written
      }
      if (!splice) return std::nullopt;
      if (splice->Empty()) break;
      splice->ApplyTo(text);
      map = TextMap::Read(text);
      if (!map) return std::nullopt;
    }
  }
  // A file that ends in a block scalar without a line break keeps its end, which is part
  // of the scalar's value.
  if (!text.empty() && text.back() != '\n' && OpenBlockScalar(text, *map) == TextNode::kNone) {
    text += LineBreakOf(text);
    map = TextMap::Read(text);
    if (!map) return std::nullopt;
  }
  return text;
}

// A file written whole takes yaml-cpp's reading of every value; where libyaml read any of
// them otherwise, that would change what other readers see.
void CheckWholeReadings(const std::string& file, const std::string& loaded) {
  const std::optional<TextMap> map = TextMap::Read(loaded);
  const std::optional<YAML::Node> read = ReadBack(loaded, nullptr);
  if (!map || map->Root() == TextNode::kNone || !read) return;
  VisitBudget budget(loaded.size());
  if (!SameReading(*map, map->Root(), *read, budget)) {
    Refuse(file, "the file is read differently by yaml-cpp and libyaml, and the change cannot be made in place");
  }
}

// The document a file is loaded as is its first one: written whole, the file would lose
// every document after it.
void RefuseLaterDocuments(const std::string& file, const std::string& loaded) {
  size_t documents = 0;
  try {
    documents = YAML::LoadAll(loaded).size();
  } catch (const YAML::Exception&) {
    documents = 2;  // the first document parsed, so what follows it does not
  }
  if (documents > 1) {
    Refuse(file, "the file holds more than one YAML document, and the change cannot be made in place");
  }
}

std::string SavedText(const std::string& file, const std::optional<std::string>& loaded, bool whole,
                      const std::vector<ConfigEdit>& edits, const YAML::Node& document) {
  std::optional<TextMap> map = loaded ? TextMap::Read(*loaded) : std::nullopt;
  // The whole document is written where the root changed, the file is new, or libyaml
  // cannot read it (then there is nothing to compare before the change either).
  if (loaded && map && !whole) {
    std::optional<std::string> text = Spliced(file, *loaded, edits, document, map);
    bool reads_back = false;
    try {
      reads_back = text && ReadsBackAs(*text, document);
    } catch (const std::runtime_error&) {
      // too many shared nodes: the whole document is checked below and refused the same way
    }
    if (reads_back) {
      CheckAfter(file, *text, map, edits, document);
      return std::move(*text);
    }
    CheckWholeReadings(file, *loaded);
  }
  if (loaded) RefuseLaterDocuments(file, *loaded);
  std::string text = WrittenWhole(file, document, SourceOf(loaded, edits, document));
  CheckAfter(file, text, TextMap::Read(text), edits, document);
  return text;
}

}  // namespace

std::string SavedConfigText(const std::string& file, const std::optional<std::string>& loaded, bool whole,
                            const std::vector<ConfigEdit>& edits, const YAML::Node& document) {
  try {
    return SavedText(file, loaded, whole, edits, document);
  } catch (const BudgetExceeded& e) {
    Refuse(file, e.what());
  }
}

}  // namespace tav
