// The parsed documents of the configuration files read last, each kept with the exact text
// it was parsed from, so that reading an unchanged file costs the read of its bytes and
// not a parse.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "api/mutex.h"
#include "config/config_index.h"

namespace tav {

class ConfigCache {
 public:
  // What is kept: the most recently read files, none larger than the text limit.
  static constexpr size_t kMaxFiles = 8;
  static constexpr size_t kMaxTextBytes = size_t{16} << 20;

  using Parser = std::function<YAML::Node(const std::string& text)>;

  // A document, the index of its paths (when it is kept) and the text it was parsed from.
  // Copied, never assigned: assigning a YAML::Node rewrites the node it refers to.
  struct Parsed {
    YAML::Node document;
    std::shared_ptr<const ConfigIndex> index;
    std::shared_ptr<const std::string> text;
  };

  // The one cache of the process.
  static ConfigCache& Process();

  ConfigCache() = default;
  ConfigCache(const ConfigCache&) = delete;
  ConfigCache& operator=(const ConfigCache&) = delete;

  // The document that `text`, just read from `path`, parses to: the kept one when the text
  // is byte for byte the one it was parsed from, otherwise parse(text), which is then kept
  // in place of the file's older document. A document may be handed to several threads at
  // once: its holders only read it (a change would show in every later read of the file).
  // Exceptions of parse pass through, and nothing is kept for the file then.
  Parsed Document(const std::string& path, std::string text, const Parser& parse) EXCLUDES(mutex_);

  size_t KeptFiles() EXCLUDES(mutex_);
  void Clear() EXCLUDES(mutex_);

 private:
  struct Entry {
    std::string path;
    Parsed parsed;
  };

  Parsed Find(const std::string& path) EXCLUDES(mutex_);
  void Forget(const std::string& path) REQUIRES(mutex_);

  Mutex mutex_;
  std::list<Entry> entries_ GUARDED_BY(mutex_);  // the most recently used first
};

}  // namespace tav
