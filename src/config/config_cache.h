// The parsed documents of the configuration files read last, each kept with the exact text
// it was parsed from, so that reading an unchanged file costs the read of its bytes and
// not a parse. A file that no one but its owner may read is never kept.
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

  // What is kept for path (nothing: a null text), which becomes the most recently used: a
  // read compares the file's bytes with its text, and a document may be handed to several
  // threads at once, whose holders only read it (a change would show in every later read).
  Parsed Find(const std::string& path) EXCLUDES(mutex_);
  // The document that `text`, just read from `path` and differing from what is kept,
  // parses to: parse(text), kept in place of the file's older document. Exceptions of parse
  // pass through, and nothing is kept for the file then.
  Parsed Keep(const std::string& path, std::string text, const Parser& parse) EXCLUDES(mutex_);
  // Find and Keep in one: the kept document when text is byte for byte its text.
  Parsed Document(const std::string& path, std::string text, const Parser& parse) EXCLUDES(mutex_);
  // Keeps nothing more for path (a file that no one but its owner may read now).
  void Forget(const std::string& path) EXCLUDES(mutex_);

  size_t KeptFiles() EXCLUDES(mutex_);
  void Clear() EXCLUDES(mutex_);

 private:
  struct Entry {
    std::string path;
    Parsed parsed;
  };

  void Drop(const std::string& path) REQUIRES(mutex_);

  Mutex mutex_;
  std::list<Entry> entries_ GUARDED_BY(mutex_);  // the most recently used first
};

}  // namespace tav
