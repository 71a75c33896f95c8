#include "config/config_cache.h"

#include <utility>

namespace tav {

ConfigCache& ConfigCache::Process() {
  // Never destroyed: a thread may still read a configuration while the process exits.
  static auto* cache = new ConfigCache();
  return *cache;
}

ConfigCache::Parsed ConfigCache::Find(const std::string& path) {
  MutexLock lock(mutex_);
  for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
    if (entry->path == path) {
      entries_.splice(entries_.begin(), entries_, entry);  // the most recently used first
      return entries_.front().parsed;
    }
  }
  return {};
}

ConfigCache::Parsed ConfigCache::Keep(const std::string& path, std::string text, const Parser& parse) {
  // Parsed and indexed without the lock, so that a large file does not hold up the reads of
  // others.
  Parsed parsed{parse(text), nullptr, nullptr};
  const bool keep = text.size() <= kMaxTextBytes;
  if (keep) parsed.index = ConfigIndex::Build(parsed.document, text, 4 * text.size() + 4096);
  parsed.text = std::make_shared<const std::string>(std::move(text));
  MutexLock lock(mutex_);
  Drop(path);
  if (!keep) return parsed;
  entries_.push_front(Entry{path, parsed});
  if (entries_.size() > kMaxFiles) entries_.pop_back();
  return parsed;
}

ConfigCache::Parsed ConfigCache::Document(const std::string& path, std::string text, const Parser& parse) {
  // The kept text itself, not a digest of it, decides: a digest that matched would still not
  // prove the file unchanged.
  Parsed kept = Find(path);
  if (kept.text && *kept.text == text) return kept;
  return Keep(path, std::move(text), parse);
}

void ConfigCache::Forget(const std::string& path) {
  MutexLock lock(mutex_);
  Drop(path);
}

void ConfigCache::Drop(const std::string& path) {
  for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
    if (entry->path == path) {
      entries_.erase(entry);
      return;
    }
  }
}

size_t ConfigCache::KeptFiles() {
  MutexLock lock(mutex_);
  return entries_.size();
}

void ConfigCache::Clear() {
  MutexLock lock(mutex_);
  entries_.clear();
}

}  // namespace tav
