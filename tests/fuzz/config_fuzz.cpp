// The configuration exports on arbitrary file contents and keys. A value that was set reads
// back, also from a fresh load of the file written, which equals the document with the
// value set; a splice of the text changes no byte outside the node it changes, and is what
// the save writes wherever it reads back right; a deleted entry is gone; a refused write
// leaves the file byte for byte as it was.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config_path.h"
#include "config/key_readers.h"
#include "config/yaml_scalar_style.h"
#include "config/yaml_splice.h"
#include "config/yaml_text_map.h"
#include "config/yaml_writer.h"
#include "fuzz_home.h"
#include "fuzz_support.h"
#include "tav.h"

namespace {

struct Name {
  const char* name;
  const char* file;
};

const Name kNames[] = {{"velnor", "etc/velnor.yaml"},
                       {"info", "var/run/velnor/velnor.info"},
                       {"reg", "var/velnor/reg.yml"},
                       {"http-proxy", "var/velnor/http-proxy.yaml"},
                       {"oauth", "var/velnor/oauth.yml"}};

// The value at the key, or the error code.
int Get(const std::string& key, std::string& value) {
  std::vector<char> buffer(64);
  unsigned required = 0;
  tav_error_t* error =
      tav_config_get_value(key.c_str(), buffer.data(), static_cast<unsigned>(buffer.size()), &required);
  if (error != nullptr && error->code == TAV_ERROR_BUFFER_TOO_SMALL) {
    tav_error_free(error);
    FUZZ_CHECK(required > buffer.size(), "a short buffer was refused for a value that fits");
    buffer.resize(required);
    error = tav_config_get_value(key.c_str(), buffer.data(), static_cast<unsigned>(buffer.size()), &required);
  }
  const int code = error != nullptr ? error->code : 0;
  FUZZ_CHECK(error == nullptr || error->message != nullptr, "an error record without a message");
  tav_error_free(error);
  if (code == 0) {
    FUZZ_CHECK(required >= 1 && required <= buffer.size() && buffer[required - 1] == '\0', "value not terminated");
    value.assign(buffer.data(), required - 1);
  }
  return code;
}

bool Unchanged(const std::string& file, bool existed, const std::string& before) {
  std::string after;
  const bool exists = tav_fuzz::ReadHomeFile(file, after);
  return exists == existed && (!exists || after == before);
}

// Equal documents, tags that only say "plain" or "quoted" aside; written apart from the
// library's own check so that the two cannot share a fault.
bool SameTree(const YAML::Node& a, const YAML::Node& b) {
  if (a.Type() != b.Type()) return false;
  if (a.IsScalar()) return a.Scalar() == b.Scalar();
  if (!a.IsSequence() && !a.IsMap()) return true;
  if (a.size() != b.size()) return false;
  auto j = b.begin();
  for (auto i = a.begin(); i != a.end(); ++i, ++j) {
    if (a.IsSequence() ? !SameTree(*i, *j) : !SameTree(i->first, j->first) || !SameTree(i->second, j->second)) {
      return false;
    }
  }
  return true;
}

std::optional<YAML::Node> Parse(const std::string& text) {
  try {
    YAML::Node node = YAML::Load(text);
    return node.IsNull() ? YAML::Node(YAML::NodeType::Null) : node;
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
}

// The document the file held, with the value set as yaml-cpp's subscripts set it (through
// a copy of an anchored node where the path meets an alias), tagged as the library tags it.
std::optional<YAML::Node> WithValueSet(const std::string& before, bool existed, const std::string& path,
                                       const std::string& value) {
  std::optional<YAML::Node> document = existed ? Parse(before) : YAML::Node(YAML::NodeType::Undefined);
  if (!document) return std::nullopt;
  try {
    const std::vector<PathComponent> components = ParseKeyPath(path).components;
    std::optional<YAML::Node> old;
    const Resolution<YAML::Node> found = Resolve(TreeReader(*document), components, Aliases::kFollow);
    if (found.found()) old = YAML::Clone(found.node);
    YAML::Node node = Resolve(TreeReader(*document, TreeReader::Missing::kCreate, TreeReader::Shared::kCopied),
                              components, Aliases::kFollow)
                          .node;
    node = value;
    node.SetTag(TagOfSetText(value, old ? &*old : nullptr));
  } catch (const YAML::Exception&) {
    return std::nullopt;
  }
  return document;
}

// Every file written ends with a line break, but one that ends in a block scalar.
bool EndsRight(const std::string& text) {
  if (!text.empty() && text.back() == '\n') return true;
  const std::optional<TextMap> map = TextMap::Read(text);
  return map && OpenBlockScalar(text, *map) != TextNode::kNone;
}

// Where the text held the node, the splice stays inside it; a new entry or element only
// inserts. A splice that reads back as the document is the one saved.
void CheckSplice(const std::string& before, const std::string& path, const YAML::Node& expected,
                 const std::string& saved) {
  const std::optional<TextMap> map = TextMap::Read(before);
  if (!map) return;
  std::vector<PathComponent> components;
  for (const PathComponent& component : ParseKeyPath(path).components) {
    if (!component.Skipped()) components.push_back(component);
  }
  std::optional<Splice> splice;
  try {
    splice = SpliceSet(before, *map, components, expected);
  } catch (const std::exception&) {
    return;  // the writer refused a piece; the whole document was written
  }
  if (!splice || splice->Empty()) return;
  FUZZ_CHECK(splice->offset + splice->removed <= before.size(), "a splice past the end of the text");
  const size_t node = FindTextNode(*map, components);
  const bool through_alias =
      Resolve(TextReader(*map), components, Aliases::kStop).end == Resolution<TextStep>::End::kAlias;
  if (through_alias) {
    // written in the alias's place
  } else if (node == TextNode::kNone) {
    // Only a block scalar at the end of a text without a final line break gets a new header.
    const bool header =
        OpenBlockScalar(before, *map) != TextNode::kNone && splice->offset + splice->removed == before.size();
    FUZZ_CHECK(splice->removed == 0 || header, "a new entry took away bytes");
  } else if (splice->removed > 0) {
    // A node that changes kind takes the lines of its entry, from its key's line on.
    size_t from = map->Node(node).start;
    size_t to = map->Node(node).end;
    if (!components.back().indexed) {
      const std::vector<PathComponent> above(components.begin(), components.end() - 1);
      const size_t parent = FindTextNode(*map, above);
      const size_t key = parent == TextNode::kNone ? TextNode::kNone : map->KeyOf(parent, components.back().name);
      if (key != TextNode::kNone) {
        const size_t line = before.rfind('\n', map->Node(key).start);
        from = std::min(from, line == std::string::npos ? 0 : line + 1);
        const size_t line_end = before.find('\n', std::max(to, map->Node(key).end));
        to = line_end == std::string::npos ? before.size() : line_end + 1;
      }
    }
    FUZZ_CHECK(splice->offset >= from && splice->offset + splice->removed <= to,
               "a splice changed bytes outside the entry it sets");
  }
  std::string spliced = before;
  splice->ApplyTo(spliced);
  if (!EndsRight(spliced)) spliced += spliced.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  const std::optional<YAML::Node> read = Parse(spliced);
  if (read && SameTree(expected, *read) && TextMap::Read(spliced)) {
    FUZZ_CHECK(saved == spliced, "a splice that reads back right was not the text saved");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tav_fuzz::FuzzHome();
  tav_fuzz::CaptureLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const Name& name = kNames[data[0] % 5];
  const unsigned operation = data[1] % 3;
  std::vector<std::string> fields = tav_fuzz::SplitFields(data + 2, size - 2, 3);
  // The exports take C strings.
  const std::string path = fields[1].c_str();
  const std::string value = fields[2].c_str();
  const std::string key = path.empty() ? name.name : std::string(name.name) + "/" + path;
  tav_fuzz::ResetHome();
  const bool existed = !(data[1] & 0x80);
  if (existed) tav_fuzz::WriteHomeFile(name.file, fields[0]);

  std::string read;
  Get(key, read);
  FUZZ_CHECK(Unchanged(name.file, existed, fields[0]), "reading a value changed the file");

  if (operation == 1) {
    tav_error_t* error = tav_config_set_value(key.c_str(), value.c_str());
    const bool saved = error == nullptr;
    tav_error_free(error);
    if (!saved) {
      FUZZ_CHECK(Unchanged(name.file, existed, fields[0]), "a refused write changed the file");
      return 0;
    }
    std::string back;
    FUZZ_CHECK(Get(key, back) == 0, "a value that was set does not read back");
    FUZZ_CHECK(back == value, "a value that was set reads back as another");
    std::string text;
    FUZZ_CHECK(tav_fuzz::ReadHomeFile(name.file, text), "a saved file is missing");
    FUZZ_CHECK(EndsRight(text), "a saved file does not end with a line break");
    const std::optional<YAML::Node> expected = WithValueSet(fields[0], existed, path, value);
    const std::optional<YAML::Node> fresh = Parse(text);
    FUZZ_CHECK(fresh.has_value(), "a saved file does not parse");
    if (expected) {
      FUZZ_CHECK(SameTree(*expected, *fresh), "a saved file does not read as the document with the value set");
      if (existed) CheckSplice(fields[0], path, *expected, text);
    }
  } else if (operation == 2) {
    tav_error_t* error = tav_config_delete_value(key.c_str());
    const bool deleted = error == nullptr;
    tav_error_free(error);
    if (!deleted) {
      FUZZ_CHECK(Unchanged(name.file, existed, fields[0]), "a refused delete changed the file");
      return 0;
    }
    // A plain last component names a map entry, which is then gone; an indexed one lets
    // the next element move up.
    const std::vector<PathComponent> components = ParseKeyPath(path).components;
    if (!components.empty() && !components.back().indexed) {
      FUZZ_CHECK(Get(key, read) != 0, "a deleted value still reads");
    }
  }
  return 0;
}
