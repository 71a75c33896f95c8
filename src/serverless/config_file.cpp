#include "serverless/config_file.h"

#include <cstdlib>
#include <optional>

#include "api/paths.h"
#include "serverless/config_storage.h"

namespace {

struct ConfigName {
  const char* name;
  const char* relative_path;
  bool owner_only;
};

const ConfigName kConfigNames[] = {
    {"velnor", "etc/velnor.yaml", false},
    {"info", "var/run/velnor/velnor.info", false},
    {"reg", "var/velnor/reg.yml", false},
    {"http-proxy", "var/velnor/http-proxy.yaml", false},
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

// One component of a path: a map key, or "name[index]" for an element of the sequence
// stored under name.
struct PathComponent {
  std::string name;
  bool indexed = false;
  long index = 0;
};

PathComponent ParseComponent(const std::string& text) {
  PathComponent component;
  if (text.back() != ']') {
    component.name = text;
    return component;
  }
  component.indexed = true;
  const size_t open = text.rfind('[');
  if (open == std::string::npos) {
    component.name = text.substr(0, text.size() - 1);
    return component;
  }
  component.name = text.substr(0, open);
  const std::string index = text.substr(open + 1, text.size() - open - 2);
  component.index = std::strtol(index.c_str(), nullptr, 10);
  return component;
}

// Const subscripts look up without inserting; a missing entry comes back undefined.
template <typename Key>
YAML::Node Lookup(const YAML::Node& node, const Key& key) {
  return node[key];
}

enum class WalkMode { kRead, kCreate };

// Node::reset rebinds the handle; assigning one node to another would instead rewrite the
// document.
YAML::Node WalkPath(const YAML::Node& root, const std::string& path, WalkMode mode) {
  YAML::Node current(root);
  for (const std::string& text : SplitPath(path)) {
    if (text.empty()) continue;
    const PathComponent component = ParseComponent(text);
    if (component.indexed && component.name.empty()) continue;
    if (mode == WalkMode::kCreate) {
      current.reset(current[component.name]);
      if (component.indexed) current.reset(current[component.index]);
      continue;
    }
    // A missing entry comes back as an invalid node, which reset() refuses.
    const YAML::Node child = Lookup(current, component.name);
    if (!child.IsDefined()) throw NotFound(path);
    if (!component.indexed) {
      current.reset(child);
      continue;
    }
    const YAML::Node element = Lookup(child, component.index);
    if (!element.IsDefined()) throw NotFound(path);
    current.reset(element);
  }
  return current;
}

std::optional<YAML::Node> FindNode(const YAML::Node& root, const std::string& path) {
  try {
    return WalkPath(root, path, WalkMode::kRead);
  } catch (const ConfigParserException&) {
    return std::nullopt;
  }
}

// yaml-cpp would read a null as the text "null"; a string value must be a scalar.
std::string ScalarText(const YAML::Node& node) {
  if (!node.IsScalar()) throw YAML::TypedBadConversion<std::string>(node.Mark());
  return node.Scalar();
}

// The file is read whole before parsing: yaml-cpp leaks its buffer when reading from a
// stream fails.
YAML::Node LoadDocument(const std::string& path) {
  std::optional<std::string> text = ReadFileIfPresent(path);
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

}  // namespace

std::mutex& ConfigLock() {
  static std::mutex lock;  // guards every configuration file on disk and every open ConfigFile
  return lock;
}

ConfigFile::ConfigFile(std::string path, YAML::Node document, bool owner_only)
    : hold_(ConfigLock()), path_(std::move(path)), document_(std::move(document)), owner_only_(owner_only) {}

ConfigFile::~ConfigFile() = default;

std::string ConfigFile::GetString(const std::string& path) {
  return ScalarText(WalkPath(document_, path, WalkMode::kRead));
}

std::string ConfigFile::GetStringOr(const std::string& path, const std::string& fallback) {
  std::optional<YAML::Node> node = FindNode(document_, path);
  return node ? ScalarText(*node) : fallback;
}

bool ConfigFile::GetBoolOr(const std::string& path, bool fallback) {
  std::optional<YAML::Node> node = FindNode(document_, path);
  return node ? node->as<bool>() : fallback;
}

int64_t ConfigFile::GetIntOr(const std::string& path, int64_t fallback) {
  std::optional<YAML::Node> node = FindNode(document_, path);
  return node ? node->as<int64_t>() : fallback;
}

std::vector<std::string> ConfigFile::GetStringList(const std::string& path) {
  const YAML::Node node = WalkPath(document_, path, WalkMode::kRead);
  if (!node.IsSequence()) throw YAML::TypedBadConversion<std::vector<std::string>>(node.Mark());
  std::vector<std::string> values;
  for (const YAML::Node& element : node) values.push_back(ScalarText(element));
  return values;
}

void ConfigFile::SetString(const std::string& path, const std::string& value) {
  WalkPath(document_, path, WalkMode::kCreate) = value;
}

void ConfigFile::SetBool(const std::string& path, bool value) { WalkPath(document_, path, WalkMode::kCreate) = value; }

void ConfigFile::SetInt(const std::string& path, int64_t value) {
  WalkPath(document_, path, WalkMode::kCreate) = value;
}

void ConfigFile::SetStringList(const std::string& path, const std::vector<std::string>& values) {
  YAML::Node sequence(YAML::NodeType::Sequence);
  for (const std::string& value : values) sequence.push_back(value);
  WalkPath(document_, path, WalkMode::kCreate) = sequence;
}

void ConfigFile::DeleteValue(const std::string& path) {
  if (path.empty()) {
    document_.reset(YAML::Node(YAML::NodeType::Undefined));
    return;
  }
  const size_t slash = path.rfind('/');
  const std::string parent_path = slash == std::string::npos ? "" : path.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
  YAML::Node parent = WalkPath(document_, parent_path, WalkMode::kRead);

  const PathComponent component = leaf.empty() ? PathComponent{} : ParseComponent(leaf);
  if (!component.indexed) {
    if (parent.IsMap()) parent.remove(component.name);
    return;
  }
  if (component.name.empty()) return;
  YAML::Node list = Lookup(parent, component.name);
  if (!list.IsDefined() || !Lookup(list, component.index).IsDefined()) throw NotFound(path);
  list.remove(component.index);
}

void ConfigFile::Save() {
  MakeParentDirs(DirName(path_));  // a directory still missing fails the write below
  YAML::Emitter emitter;
  emitter << document_;
  if (!emitter.good()) throw std::runtime_error("can't write '" + path_ + "': " + emitter.GetLastError());
  ReplaceFileSafely(path_, std::string(emitter.c_str(), emitter.size()), owner_only_);
}

bool ConfigFile::IsEmpty() { return !document_.IsDefined(); }

std::string ResolveConfigPath(const std::string& key) {
  return JoinPath(GetHomePath(), FindConfigName(key).relative_path);
}

std::unique_ptr<ConfigFile> OpenConfig(const std::string& key) {
  const ConfigName& entry = FindConfigName(key);
  auto file = std::make_unique<ConfigFile>(ResolveConfigPath(key), YAML::Node(YAML::NodeType::Undefined),
                                           entry.owner_only);
  // Loaded under the lock the file now holds.
  file->document_.reset(LoadDocument(file->path_));
  return file;
}

std::string StripConfigName(const std::string& key) {
  const size_t slash = key.find('/');
  return slash == std::string::npos ? "" : key.substr(slash + 1);
}
