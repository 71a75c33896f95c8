#include "config/config_file.h"

#include <cstdlib>
#include <map>
#include <optional>

#include "api/paths.h"
#include "codecs/utf8.h"
#include "config/config_cache.h"
#include "config/config_storage.h"
#include "config/config_text.h"
#include "config/key_readers.h"
#include "config/stored_read.h"
#include "config/yaml_load.h"
#include "config/yaml_writer.h"

namespace tav {

namespace {

struct ConfigName {
  const char* name;
  const char* relative_path;
  bool holds_secret;
};

const ConfigName kConfigNames[] = {
    {"velnor", "etc/velnor.yaml", false},    {"info", "var/run/velnor/velnor.info", false},
    {"reg", "var/velnor/reg.yml", false},    {"http-proxy", "var/velnor/http-proxy.yaml", false},
    {"oauth", "var/velnor/oauth.yml", true},  // the client secret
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
void CheckWrittenKey(const KeyPath& key) {
  if (!IsUtf8(key.text)) throw ConfigParserException("key is not valid UTF-8");
  if (key.components.size() > kMaxKeyComponents) {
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

const YAML::Node& TreeNodeOf(const YAML::Node& node) { return node; }
const YAML::Node& TreeNodeOf(const IndexedNode& node) { return node.node; }

// The node reached, nothing where the path leads nowhere; a walk into a scalar throws
// yaml-cpp's YAML::BadSubscript, as its subscript would.
template <typename Node>
std::optional<YAML::Node> Reached(const Resolution<Node>& at, const std::vector<PathComponent>& path) {
  const YAML::Node& node = TreeNodeOf(at.node);
  if (at.found()) return node;
  if (!node.IsScalar()) return std::nullopt;
  const PathComponent& step = path[at.step];
  if (at.element) throw YAML::BadSubscript(node.Mark(), step.index);
  throw YAML::BadSubscript(node.Mark(), step.name);
}

// The node the first count components lead to, looked up in the document's index where it
// has one.
std::optional<YAML::Node> FindNode(const YAML::Node& root, const KeyPath& key, const ConfigIndex* index,
                                   size_t count = static_cast<size_t>(-1)) {
  if (index != nullptr) {
    return Reached(Resolve(IndexedTreeReader(root, *index), key.components, Aliases::kFollow, count), key.components);
  }
  return Reached(Resolve(TreeReader(root), key.components, Aliases::kFollow, count), key.components);
}

YAML::Node ReadNode(const YAML::Node& root, const KeyPath& key, const ConfigIndex* index) {
  std::optional<YAML::Node> node = FindNode(root, key, index);
  if (!node) throw NotFound(key.text);
  return *node;
}

std::runtime_error ReadDifferently(const std::string& file, const KeyPath& key) {
  return std::runtime_error("can't read '" + file + "': '" + key.text +
                            "' is read differently by yaml-cpp and libyaml");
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
    YAML::Node document = LoadYaml(*text);
    // An empty file loads as a handle without a node; give it one, so that handles copied
    // from the root share it.
    if (document.IsNull()) return YAML::Node(YAML::NodeType::Null);
    return document;
  } catch (const YAML::Exception& e) {
    throw ConfigParserException("Failed to parse config at '" + path + "' with error: " + e.what());
  }
}

// A map that is an element of a sequence goes with its last entry: a "- " item holds its
// entries, and one left without any would be an empty map in the list.
void RemoveEmptiedItem(const YAML::Node& root, const std::vector<PathComponent>& path, const YAML::Node& map) {
  if (path.size() < 2) return;
  const PathComponent& holder = path[path.size() - 2];
  if (!holder.indexed || holder.Skipped()) return;
  const Resolution<YAML::Node> above = Resolve(TreeReader(root), path, Aliases::kFollow, path.size() - 2);
  if (!above.found() || !above.node.IsMap()) return;
  YAML::Node list = Lookup(above.node, holder.name);
  if (list.IsSequence() && Lookup(list, holder.index).is(map)) list.remove(holder.index);
}

}  // namespace

ConfigFile::ConfigFile(std::string path, const YAML::Node& document, bool holds_secret, ConfigAccess access)
    : path_(std::move(path)), holds_secret_(holds_secret), document_(document) {
  if (access == ConfigAccess::kUpdate) stored_.emplace(path_, holds_secret_);
}

ConfigFile::~ConfigFile() {
  if (owner_only_ && text_) Wipe(*text_);
}

// A kept document answers from its index, which knows libyaml's reading of every path it
// holds; any other compares with libyaml's reading of the loaded text.
std::optional<YAML::Node> ConfigFile::FindString(const KeyPath& key) {
  if (!index_) {
    std::optional<YAML::Node> node = FindNode(document_, key, nullptr);
    if (node && node->IsScalar() && edits_.empty() && !whole_) CheckLibyamlReading(key, *node);
    return node;
  }
  const Resolution<IndexedNode> at = Resolve(IndexedTreeReader(document_, *index_), key.components, Aliases::kFollow);
  std::optional<YAML::Node> node = Reached(at, key.components);
  if (node && node->IsScalar()) {
    if (!at.node.indexed) {
      CheckLibyamlReading(key, *node);
    } else if (at.node.read_differently) {
      throw ReadDifferently(path_, key);
    }
  }
  return node;
}

void ConfigFile::CheckLibyamlReading(const KeyPath& key, const YAML::Node& node) {
  const std::string* text = kept_text_ ? kept_text_.get() : text_ ? &*text_ : nullptr;
  if (text == nullptr) return;
  if (!libyaml_read_) {
    libyaml_ = TextMap::Read(*text);
    libyaml_read_ = true;
  }
  if (libyaml_ && !LibyamlReadsAs(*libyaml_, FindTextNode(*libyaml_, key.components), node.Scalar())) {
    throw ReadDifferently(path_, key);
  }
}

std::string ConfigFile::GetString(const std::string& path) {
  const KeyPath key = ParseKeyPath(path);
  std::optional<YAML::Node> node = FindString(key);
  if (!node) throw NotFound(key.text);
  return ScalarText(*node);
}

std::string ConfigFile::GetStringOr(const std::string& path, const std::string& fallback) {
  std::optional<YAML::Node> node = FindString(ParseKeyPath(path));
  return node ? ScalarText(*node) : fallback;
}

bool ConfigFile::GetBoolOr(const std::string& path, bool fallback) {
  std::optional<YAML::Node> node = FindNode(document_, ParseKeyPath(path), index_.get());
  return node ? node->as<bool>() : fallback;
}

int64_t ConfigFile::GetIntOr(const std::string& path, int64_t fallback) {
  std::optional<YAML::Node> node = FindNode(document_, ParseKeyPath(path), index_.get());
  return node ? node->as<int64_t>() : fallback;
}

std::vector<std::string> ConfigFile::GetStringElements(const std::string& path) {
  std::vector<std::string> values;
  std::optional<YAML::Node> list = FindNode(document_, ParseKeyPath(path), index_.get());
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
  const YAML::Node node = ReadNode(document_, ParseKeyPath(path), index_.get());
  if (!node.IsSequence()) throw YAML::TypedBadConversion<std::vector<std::string>>(node.Mark());
  std::vector<std::string> values;
  for (const YAML::Node& element : node) values.push_back(ScalarText(element));
  return values;
}

// A kept document is shared with every reader of the same bytes: the first change works on
// a parse of its own of the kept text, as a file opened for update would (a copy of the
// nodes would lose where each stands in the text, which a save needs).
void ConfigFile::BeforeWrite(const KeyPath& key) {
  CheckWrittenKey(key);
  if (!kept_text_) return;
  text_ = *kept_text_;
  document_.reset(ParseDocument(path_, text_));
  index_.reset();
  kept_text_.reset();
  libyaml_read_ = false;
  libyaml_.reset();
}

YAML::Node ConfigFile::ChangedNode(const std::string& path) {
  ConfigEdit edit;
  edit.path = ParseKeyPath(path);
  BeforeWrite(edit.path);
  if (std::optional<YAML::Node> old = FindNode(document_, edit.path, nullptr)) edit.before = YAML::Clone(*old);
  YAML::Node node = Resolve(TreeReader(document_, TreeReader::Missing::kCreate, TreeReader::Shared::kCopied),
                            edit.path.components, Aliases::kFollow)
                        .node;
  if (AtRoot(edit.path.components)) whole_ = true;
  edits_.push_back(std::move(edit));
  return node;
}

void ConfigFile::SetScalar(const std::string& path, const std::string& value,
                           const char* (*tag_of)(const std::string&, const YAML::Node*)) {
  CheckWrittenValue(value);
  YAML::Node node = ChangedNode(path);
  // The tag says plain or quoted, judged against what the node held before the change.
  const char* tag = tag_of(value, edits_.back().before ? &*edits_.back().before : nullptr);
  node = value;
  node.SetTag(tag);
}

void ConfigFile::SetString(const std::string& path, const std::string& value) {
  SetScalar(path, value, &TagOfSetString);
}

void ConfigFile::SetText(const std::string& path, const std::string& value) { SetScalar(path, value, &TagOfSetText); }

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
    item.SetTag(TagOfSetString(value, nullptr));
    sequence.push_back(item);
  }
  ChangedNode(path) = sequence;
}

void ConfigFile::DeleteValue(const std::string& path) {
  ConfigEdit edit;
  edit.kind = ConfigEdit::Kind::kDelete;
  edit.path = ParseKeyPath(path);
  BeforeWrite(edit.path);
  const std::vector<PathComponent>& components = edit.path.components;
  if (components.empty()) {
    document_.reset(YAML::Node(YAML::NodeType::Undefined));
    whole_ = true;
    return;
  }
  std::optional<YAML::Node> found = FindNode(document_, edit.path, nullptr, components.size() - 1);
  if (!found) throw NotFound(edit.path.ParentText());
  // What goes through an alias on the way goes from a copy of the anchored node in its place.
  if (FindNode(document_, edit.path, nullptr)) {
    found.emplace(Resolve(TreeReader(document_, TreeReader::Missing::kNothing, TreeReader::Shared::kCopied), components,
                          Aliases::kFollow, components.size() - 1)
                      .node);
  }
  YAML::Node parent(*found);
  const PathComponent leaf = components.back();  // a copy: the edit is moved away below
  // remove() takes the first matching entry only; a map may hold a key more than once.
  if (!leaf.indexed) {
    if (parent.IsMap()) {
      const YAML::Node old = Lookup(parent, leaf.name);
      if (old.IsDefined()) edit.before = YAML::Clone(old);
      edits_.push_back(std::move(edit));
      while (parent.remove(leaf.name)) {
      }
      if (old.IsDefined() && parent.size() == 0) RemoveEmptiedItem(document_, edits_.back().path.components, parent);
    }
    return;
  }
  if (leaf.Skipped()) return;
  YAML::Node list = Lookup(parent, leaf.name);
  if (!list.IsDefined() || !Lookup(list, leaf.index).IsDefined()) throw NotFound(edit.path.text);
  if (list.IsSequence()) edit.before = YAML::Clone(Lookup(list, leaf.index));
  const bool sequence = !list.IsMap();
  edits_.push_back(std::move(edit));
  if (sequence) {
    list.remove(leaf.index);  // later elements move down
    return;
  }
  while (list.remove(leaf.index)) {
  }
}

void ConfigFile::Save() {
  if (!stored_) throw std::logic_error("can't save '" + path_ + "': opened for reading");
  std::string text = SavedConfigText(path_, text_, whole_, edits_, document_);
  try {
    stored_->Save(text);
  } catch (...) {
    if (owner_only_ || holds_secret_) Wipe(text);
    throw;
  }
  // Later changes edit the text now on disk, which holds what the old one held.
  if (owner_only_ && text_) Wipe(*text_);
  owner_only_ = owner_only_ || holds_secret_;
  text_ = std::move(text);
  edits_.clear();
  whole_ = false;
}

void ConfigFile::CheckSave() const {
  if (holds_secret_ && S_ISREG(loaded_.st_mode)) CheckSecretOwner(loaded_, path_);
  std::string text = SavedConfigText(path_, text_, whole_, edits_, document_);
  if (owner_only_ || holds_secret_) Wipe(text);
}

bool ConfigFile::IsEmpty() { return !document_.IsDefined(); }

std::string ResolveConfigPath(const std::string& key) {
  return JoinPath(GetHomePath(), FindConfigName(key).relative_path);
}

std::unique_ptr<ConfigFile> OpenConfig(const std::string& key, ConfigAccess access) {
  const ConfigName& entry = FindConfigName(key);
  auto file = std::make_unique<ConfigFile>(ResolveConfigPath(key), YAML::Node(YAML::NodeType::Undefined),
                                           entry.holds_secret, access);
  const std::string& path = file->path_;
  if (access == ConfigAccess::kUpdate) {
    // Loaded under the lock the file now holds.
    std::optional<std::string> text = file->stored_->Load();
    if (text) {
      file->loaded_ = file->stored_->LoadedInfo();
      file->owner_only_ = OwnerOnly(file->loaded_);
    }
    file->text_ = std::move(text);
    file->document_.reset(ParseDocument(path, file->text_));
    return file;
  }
  // A plain read gets the document kept from an earlier read of the same bytes; a file that
  // no one but its owner may read is never kept.
  ConfigCache& cache = ConfigCache::Process();
  const ConfigCache::Parsed kept = cache.Find(path);
  StoredText read = ReadStoredFile(path, kept.text.get());
  if (!read.exists) {
    if (kept.text) cache.Forget(path);
    return file;
  }
  file->loaded_ = read.info;
  if (OwnerOnly(read.info)) {
    file->owner_only_ = true;
    if (kept.text) cache.Forget(path);
    file->text_ = std::move(read.text);
    file->document_.reset(ParseDocument(path, file->text_));
    return file;
  }
  const ConfigCache::Parsed parsed =
      read.same_as_kept ? kept : cache.Keep(path, std::move(read.text), [&path](const std::string& bytes) {
        return ParseDocument(path, bytes);
      });
  file->document_.reset(parsed.document);
  file->index_ = parsed.index;
  file->kept_text_ = parsed.text;
  return file;
}

std::string StripConfigName(const std::string& key) {
  const size_t slash = key.find('/');
  return slash == std::string::npos ? "" : key.substr(slash + 1);
}

}  // namespace tav
