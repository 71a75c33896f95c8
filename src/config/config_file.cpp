#include "config/config_file.h"

#include <cstdlib>
#include <map>
#include <optional>

#include "api/paths.h"
#include "codecs/utf8.h"
#include "config/config_cache.h"
#include "config/config_storage.h"
#include "config/config_text.h"
#include "config/yaml_scalar_style.h"
#include "config/yaml_writer.h"

namespace tav {

namespace {

struct ConfigName {
  const char* name;
  const char* relative_path;
  bool owner_only;
};

const ConfigName kConfigNames[] = {
    {"velnor", "etc/velnor.yaml", false},    {"info", "var/run/velnor/velnor.info", false},
    {"reg", "var/velnor/reg.yml", false},    {"http-proxy", "var/velnor/http-proxy.yaml", false},
    {"oauth", "var/velnor/oauth.yml", true},  // holds the client secret
};

const ConfigName& FindConfigName(const std::string& key) {
  if (key.empty()) throw ConfigParserException("config name is empty");
  const std::string name = key.substr(0, key.find('/'));
  for (const ConfigName& entry : kConfigNames) {
    if (name == entry.name) return entry;
  }
  throw ConfigParserException("'" + key + "' config name is incorrect");
}

ConfigParserException NotFound(const std::string& path) {
  return ConfigParserException("'" + path + "' parameter is not found");
}

// Deeper keys make documents that the emitter cannot write, or that no longer read back.
const size_t kMaxKeyComponents = 64;

// Checked before a write changes the document, so that a refused write leaves the file as
// it was. The texts are not quoted: a value may be a secret.
void CheckWrittenKey(const std::string& path) {
  if (!IsUtf8(path)) throw ConfigParserException("key is not valid UTF-8");
  size_t components = 0;
  for (const std::string& text : SplitPath(path)) {
    // "a//b" would be written at "a/b", and "/c" at the top of the file.
    if (text.empty()) throw ConfigParserException("key has an empty path component");
    ++components;
  }
  if (components > kMaxKeyComponents) {
    throw ConfigParserException("key has more than " + std::to_string(kMaxKeyComponents) + " path components");
  }
}

void CheckWrittenValue(const std::string& value) {
  if (!IsUtf8(value)) throw ConfigParserException("value is not valid UTF-8");
}

// Const subscripts look up without inserting; a missing entry comes back undefined.
template <typename Key>
YAML::Node Lookup(const YAML::Node& node, const Key& key) {
  return node[key];
}

enum class WalkMode { kRead, kCreate };

// Node::reset rebinds the handle; assigning one node to another would instead rewrite the
// document.
// With the document's index a read looks each step up there, as long as the steps are map
// keys and sequence positions.
YAML::Node WalkPath(const YAML::Node& root, const std::string& path, WalkMode mode,
                    const ConfigIndex* index = nullptr) {
  YAML::Node current(root);
  std::string key;  // the index's key of current
  for (const PathComponent& component : PathComponents(path)) {
    if (mode == WalkMode::kCreate) {
      current.reset(current[component.name]);
      if (component.indexed) current.reset(current[component.index]);
      continue;
    }
    // A missing entry comes back as an invalid node, which reset() refuses.
    if (index != nullptr && current.IsMap()) ConfigIndex::AppendName(key, component.name);
    const YAML::Node child = index != nullptr && current.IsMap() ? index->Find(key) : Lookup(current, component.name);
    if (!child.IsDefined()) throw NotFound(path);
    if (!component.indexed) {
      current.reset(child);
      continue;
    }
    if (index != nullptr && child.IsSequence() && component.index >= 0) {
      ConfigIndex::AppendPosition(key, static_cast<size_t>(component.index));
    } else {
      index = nullptr;  // a map keyed by numbers: its keys match by value, not by text
    }
    const YAML::Node element = index != nullptr ? index->Find(key) : Lookup(child, component.index);
    if (!element.IsDefined()) throw NotFound(path);
    current.reset(element);
  }
  return current;
}

std::optional<YAML::Node> FindNode(const YAML::Node& root, const std::string& path, const ConfigIndex* index) {
  try {
    return WalkPath(root, path, WalkMode::kRead, index);
  } catch (const ConfigParserException&) {
    return std::nullopt;
  }
}

// yaml-cpp would read a null as the text "null"; a string value must be a scalar.
// A key that names a map says which keys it holds, so that the caller can pick one. It is
// still a bad conversion, as for any other node that holds no text.
class MapIsNoText : public YAML::TypedBadConversion<std::string> {
 public:
  explicit MapIsNoText(const YAML::Node& map) : TypedBadConversion(map.Mark()), text_(BadConversion::what()) {
    text_ += ": the key names a map, not a value; its keys:";
    for (const auto& entry : map) {
      text_ += (entry.first.IsScalar() ? " " + entry.first.Scalar() : std::string(" ?")) + ",";
    }
    text_.pop_back();
  }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

std::string ScalarText(const YAML::Node& node) {
  if (node.IsMap() && node.size() > 0) throw MapIsNoText(node);
  if (!node.IsScalar()) throw YAML::TypedBadConversion<std::string>(node.Mark());
  return node.Scalar();
}

// The file is read whole before parsing: yaml-cpp leaks its buffer when reading from a
// stream fails, and a save edits the text it was read from.
YAML::Node ParseDocument(const std::string& path, const std::optional<std::string>& text) {
  if (!text) return YAML::Node(YAML::NodeType::Undefined);  // a missing file reads as an empty one
  try {
    YAML::Node document = YAML::Load(*text);
    // An empty file loads as a handle without a node; give it one, so that handles copied
    // from the root share it.
    if (document.IsNull()) return YAML::Node(YAML::NodeType::Null);
    return document;
  } catch (const YAML::Exception& e) {
    throw ConfigParserException("Failed to parse config at '" + path + "' with error: " + e.what());
  }
}

// A file opened for reading may get the document kept from an earlier read of the same
// bytes (files that hold secrets are not kept).
ConfigCache::Parsed KeptDocument(const std::string& path, std::string text) {
  return ConfigCache::Process().Document(path, std::move(text),
                                         [&path](const std::string& bytes) { return ParseDocument(path, bytes); });
}

// How a scalar the library sets is to be written: a string stays one for typed readers, a
// text given by a caller stays plain wherever plain reads back as the same text.
const char* TagOfString(const std::string& value) { return PlainReadsAsString(value) ? kPlainTag : kQuotedTag; }
const char* TagOfText(const std::string& value) { return PlainReadsAsText(value, false) ? kPlainTag : kQuotedTag; }

}  // namespace

ConfigFile::ConfigFile(std::string path, const YAML::Node& document, bool owner_only, ConfigAccess access)
    : path_(std::move(path)), stored_(path_, access == ConfigAccess::kUpdate, owner_only), document_(document) {}

ConfigFile::~ConfigFile() = default;

std::string ConfigFile::GetString(const std::string& path) {
  return ScalarText(WalkPath(document_, path, WalkMode::kRead, index_.get()));
}

std::string ConfigFile::GetStringOr(const std::string& path, const std::string& fallback) {
  std::optional<YAML::Node> node = FindNode(document_, path, index_.get());
  return node ? ScalarText(*node) : fallback;
}

bool ConfigFile::GetBoolOr(const std::string& path, bool fallback) {
  std::optional<YAML::Node> node = FindNode(document_, path, index_.get());
  return node ? node->as<bool>() : fallback;
}

int64_t ConfigFile::GetIntOr(const std::string& path, int64_t fallback) {
  std::optional<YAML::Node> node = FindNode(document_, path, index_.get());
  return node ? node->as<int64_t>() : fallback;
}

std::vector<std::string> ConfigFile::GetStringElements(const std::string& path) {
  std::vector<std::string> values;
  std::optional<YAML::Node> list = FindNode(document_, path, index_.get());
  if (!list) return values;
  if (list->IsSequence()) {
    for (const YAML::Node& element : *list) values.push_back(ScalarText(element));
    return values;
  }
  if (!list->IsMap()) {
    Lookup(*list, 0);  // a scalar refuses the subscript as an element read would
    return values;
  }
  // The first entry whose key converts to an index, as a lookup by index would find it;
  // looking each index up instead costs a scan of the map per element.
  std::map<long, YAML::Node> entries;
  for (const auto& entry : *list) {
    long index = 0;
    if (YAML::convert<long>::decode(entry.first, index)) entries.emplace(index, entry.second);
  }
  for (long index = 0;; ++index) {
    auto found = entries.find(index);
    if (found == entries.end()) return values;
    values.push_back(ScalarText(found->second));
  }
}

std::vector<std::string> ConfigFile::GetStringList(const std::string& path) {
  const YAML::Node node = WalkPath(document_, path, WalkMode::kRead, index_.get());
  if (!node.IsSequence()) throw YAML::TypedBadConversion<std::vector<std::string>>(node.Mark());
  std::vector<std::string> values;
  for (const YAML::Node& element : node) values.push_back(ScalarText(element));
  return values;
}

// A kept document is shared with every reader of the same bytes: the first change works on
// a parse of its own of the kept text, as a file opened for update would (a copy of the
// nodes would lose where each stands in the text, which a save needs).
void ConfigFile::BeforeWrite(const std::string& path) {
  CheckWrittenKey(path);
  if (!kept_text_) return;
  text_ = *kept_text_;
  document_.reset(ParseDocument(path_, text_));
  index_.reset();
  kept_text_.reset();
}

YAML::Node ConfigFile::ChangedNode(const std::string& path) {
  BeforeWrite(path);
  ConfigEdit edit;
  edit.path = path;
  edit.node = PathComponents(path);
  if (std::optional<YAML::Node> old = FindNode(document_, path, nullptr)) edit.before = YAML::Clone(*old);
  YAML::Node node = WalkPath(document_, path, WalkMode::kCreate);
  if (edit.node.empty()) whole_ = true;
  edits_.push_back(std::move(edit));
  return node;
}

void ConfigFile::SetString(const std::string& path, const std::string& value) {
  CheckWrittenValue(value);
  YAML::Node node = ChangedNode(path);
  node = value;
  node.SetTag(TagOfString(value));
}

void ConfigFile::SetText(const std::string& path, const std::string& value) {
  CheckWrittenValue(value);
  YAML::Node node = ChangedNode(path);
  node = value;
  node.SetTag(TagOfText(value));
}

void ConfigFile::SetBool(const std::string& path, bool value) {
  YAML::Node node = ChangedNode(path);
  node = value;
  node.SetTag(kPlainTag);
}

void ConfigFile::SetInt(const std::string& path, int64_t value) {
  YAML::Node node = ChangedNode(path);
  node = value;
  node.SetTag(kPlainTag);
}

void ConfigFile::SetStringList(const std::string& path, const std::vector<std::string>& values) {
  for (const std::string& value : values) CheckWrittenValue(value);
  YAML::Node sequence(YAML::NodeType::Sequence);
  for (const std::string& value : values) {
    YAML::Node item(value);
    item.SetTag(TagOfString(value));
    sequence.push_back(item);
  }
  ChangedNode(path) = sequence;
}

void ConfigFile::DeleteValue(const std::string& path) {
  BeforeWrite(path);
  if (path.empty()) {
    document_.reset(YAML::Node(YAML::NodeType::Undefined));
    whole_ = true;
    return;
  }
  const size_t slash = path.rfind('/');
  const std::string parent_path = slash == std::string::npos ? "" : path.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  YAML::Node parent = WalkPath(document_, parent_path, WalkMode::kRead);

  ConfigEdit edit;
  edit.kind = ConfigEdit::Kind::kDelete;
  edit.path = path;
  edit.node = PathComponents(parent_path);
  edit.leaf = leaf.empty() ? PathComponent{} : ParseComponent(leaf);
  const PathComponent component = edit.leaf;  // a copy: the edit is moved away below
  // remove() takes the first matching entry only; a map may hold a key more than once.
  if (!component.indexed) {
    if (parent.IsMap()) {
      const YAML::Node old = Lookup(parent, component.name);
      if (old.IsDefined()) edit.before = YAML::Clone(old);
      edits_.push_back(std::move(edit));
      while (parent.remove(component.name)) {
      }
    }
    return;
  }
  if (component.name.empty()) return;
  YAML::Node list = Lookup(parent, component.name);
  if (!list.IsDefined() || !Lookup(list, component.index).IsDefined()) throw NotFound(path);
  if (list.IsSequence()) edit.before = YAML::Clone(Lookup(list, component.index));
  const bool sequence = !list.IsMap();
  edits_.push_back(std::move(edit));
  if (sequence) {
    list.remove(component.index);  // later elements move down
    return;
  }
  while (list.remove(component.index)) {
  }
}

void ConfigFile::Save() {
  std::string text = SavedConfigText(path_, text_, whole_, edits_, document_);
  stored_.Save(text);
  // Later changes edit the text now on disk.
  text_ = std::move(text);
  edits_.clear();
  whole_ = false;
}

void ConfigFile::CheckSave() const { SavedConfigText(path_, text_, whole_, edits_, document_); }

bool ConfigFile::IsEmpty() { return !document_.IsDefined(); }

std::string ResolveConfigPath(const std::string& key) {
  return JoinPath(GetHomePath(), FindConfigName(key).relative_path);
}

std::unique_ptr<ConfigFile> OpenConfig(const std::string& key, ConfigAccess access) {
  const ConfigName& entry = FindConfigName(key);
  auto file = std::make_unique<ConfigFile>(ResolveConfigPath(key), YAML::Node(YAML::NodeType::Undefined),
                                           entry.owner_only, access);
  // Loaded under the locks the file now holds.
  std::optional<std::string> text = file->stored_.Load();
  if (access == ConfigAccess::kRead && !entry.owner_only && text) {
    ConfigCache::Parsed kept = KeptDocument(file->path_, std::move(*text));
    file->document_.reset(kept.document);
    file->index_ = std::move(kept.index);
    file->kept_text_ = std::move(kept.text);
    return file;
  }
  file->document_.reset(ParseDocument(file->path_, text));
  file->text_ = std::move(text);
  return file;
}

std::string StripConfigName(const std::string& key) {
  const size_t slash = key.find('/');
  return slash == std::string::npos ? "" : key.substr(slash + 1);
}

}  // namespace tav
