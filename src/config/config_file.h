// The service's YAML configuration files: one file opened for one operation.
//
// Locking: a ConfigFile opened for update holds its file's lock (see FileLock) from
// OpenConfig until it is destroyed, so one operation's load, reads, writes and save form a
// single cycle that no other thread or process can interleave with. One opened for reading
// takes no lock: it reads the file as ReadStoredFile does. Its methods therefore take no
// lock. Files are locked one by one: a thread holds at most one ConfigFile at a time and
// releases it before opening the next one.
// Lock order: a caller's own lock (the serverless client's) before a file's lock.
#pragma once

#include <yaml-cpp/yaml.h>

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/config_cache.h"
#include "config/config_storage.h"
#include "config/config_text.h"
#include "config/yaml_text_map.h"

namespace tav {

// A key that is malformed or missing, or a file that does not parse: the caller's input
// cannot succeed, so the call frame reports it as code 6.
class ConfigParserException : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A file opened for reading cannot be saved; one that is saved is opened for update.
enum class ConfigAccess { kRead, kUpdate };

// The in-memory image of one file. Keys inside the file are slash-separated paths whose
// components are map keys or "name[index]" sequence elements.
class ConfigFile {
 public:
  // For update, finds the file and takes its lock after creating the file's missing
  // directories, as StoredFile does; it is released when the file is destroyed. A file that
  // holds a secret is saved as StoredFile says.
  ConfigFile(std::string path, const YAML::Node& document, bool holds_secret = false,
             ConfigAccess access = ConfigAccess::kRead);
  ~ConfigFile();
  ConfigFile(const ConfigFile&) = delete;
  ConfigFile& operator=(const ConfigFile&) = delete;

  const std::string& Path() const { return path_; }

  // The string readers never hand out a text that libyaml, reading the same file, finds at
  // no such path or reads otherwise: they throw std::runtime_error "can't read '<file>':
  // '<key>' is read differently by yaml-cpp and libyaml" instead (changes made in memory
  // are not compared, nor files libyaml cannot read at all).
  std::string GetString(const std::string& path);
  // The "Or" readers return the fallback only for a missing key; a value of the wrong kind
  // still throws.
  std::string GetStringOr(const std::string& path, const std::string& fallback);
  bool GetBoolOr(const std::string& path, bool fallback);
  int64_t GetIntOr(const std::string& path, int64_t fallback);
  std::vector<std::string> GetStringList(const std::string& path);
  // The strings at path[0], path[1], ... up to the first missing index, whether path holds
  // a sequence or a map keyed by index. A missing path gives none.
  std::vector<std::string> GetStringElements(const std::string& path);

  // Replace the node at the path, creating missing parents. A key of more than 64
  // components, or a key or value that is not UTF-8, throws ConfigParserException.
  // SetString writes a string that stays one for typed readers (quoted where its plain
  // form would read as a number, a boolean or a null); SetText writes a caller's text,
  // plain wherever plain reads back as the same text, so that "false" is a boolean.
  void SetString(const std::string& path, const std::string& value);
  void SetText(const std::string& path, const std::string& value);
  void SetBool(const std::string& path, bool value);
  void SetInt(const std::string& path, int64_t value);
  void SetStringList(const std::string& path, const std::vector<std::string>& values);

  // Removes a map entry (every entry of the key) or a sequence element; an empty path
  // clears the whole document.
  void DeleteValue(const std::string& path);
  // Writes the file through StoredFile::Save: the loaded text with only the changed bytes
  // replaced, or the whole document where that cannot be done (see SavedConfigText).
  // Refused (std::runtime_error) when the text would not read back as the document in
  // memory or yaml-cpp and libyaml read a changed node differently, and (std::system_error)
  // when the file's directory was missing, so that the exclusive lock could not be taken.
  // std::logic_error for a file opened for reading.
  void Save();
  // Throws as Save would for a document it refuses or a file that holds a secret but
  // belongs to another user, and writes nothing.
  void CheckSave() const;
  // True when the document is undefined: the file was missing (one that cannot be read
  // fails OpenConfig) or the whole document was deleted.
  bool IsEmpty();

 private:
  friend std::unique_ptr<ConfigFile> OpenConfig(const std::string& key, ConfigAccess access);

  // Checks the key and gives the file a document of its own if it shares a kept one.
  void BeforeWrite(const KeyPath& key);
  // Records a change of the node at path and returns that node, created with its parents.
  YAML::Node ChangedNode(const std::string& path);
  // SetString and SetText, which differ in the rule that picks the scalar's tag.
  void SetScalar(const std::string& path, const std::string& value,
                 const char* (*tag_of)(const std::string&, const YAML::Node*));
  // The node at the key, refused where libyaml reads a scalar there otherwise.
  std::optional<YAML::Node> FindString(const KeyPath& key);
  void CheckLibyamlReading(const KeyPath& key, const YAML::Node& node);

  std::string path_;
  bool holds_secret_;
  // Declared before the document so that the lock is released after it is gone; only for
  // update.
  std::optional<StoredFile> stored_;
  struct stat loaded_ {};    // of the file as loaded, when it exists
  bool owner_only_ = false;  // no one else may read it: its text is cleared when done with
  YAML::Node document_;
  // While the file shares a kept document (ConfigCache): its index and the text it was
  // parsed from.
  std::shared_ptr<const ConfigIndex> index_;
  std::shared_ptr<const std::string> kept_text_;
  std::optional<std::string> text_;  // as loaded (or last saved); nothing for a missing file
  std::vector<ConfigEdit> edits_;    // since then, in order
  bool whole_ = false;               // the root was replaced or deleted
  // libyaml's reading of the loaded text, made at the first read that needs it.
  bool libyaml_read_ = false;
  std::optional<TextMap> libyaml_;
};

// Accepts a full key or a bare configuration name; only the name selects the file. Every
// load-modify-save opens for update.
std::unique_ptr<ConfigFile> OpenConfig(const std::string& key, ConfigAccess access = ConfigAccess::kRead);
std::string ResolveConfigPath(const std::string& key);
std::string StripConfigName(const std::string& key);

}  // namespace tav
