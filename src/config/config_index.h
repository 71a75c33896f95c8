// Every node of a parsed configuration document under the path of map keys and sequence
// positions that leads to it, so that a read of one key costs a hash lookup per path
// component and not yaml-cpp's scan of every entry of each map on the way; with each
// scalar, whether libyaml reads the same path as the same text.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

#include "config/yaml_text_map.h"

namespace tav {

class ConfigIndex {
 public:
  struct Entry {
    YAML::Node node;
    // A scalar that libyaml, reading the text the document was parsed from, finds at no
    // path of the same keys or reads as another text. Never set where libyaml cannot read
    // the text at all.
    bool read_differently = false;
  };

  // Nothing when the nodes and their keys would take more than `budget` bytes: aliases and
  // deep nesting can make the index of a small text very large.
  static std::shared_ptr<const ConfigIndex> Build(const YAML::Node& document, const std::string& text, size_t budget);

  // Steps from a node's key to its child's: a map entry by its key's text, a sequence
  // element by its position. Keys are length-prefixed, so that no key's text can pose as
  // several steps.
  static void AppendName(std::string& key, const std::string& name);
  static void AppendPosition(std::string& key, size_t position);

  // The entry under the key, as a const subscript would find its node (the first of equal
  // keys); nullptr when there is none.
  const Entry* Find(const std::string& key) const;

 private:
  bool Add(const std::string& key, const YAML::Node& node, const TextMap* text, size_t text_node, size_t& budget);

  std::unordered_map<std::string, Entry> nodes_;
};

// Whether libyaml reads the node of its map (kNone: none) as a string of this text, as
// yaml-cpp reads a scalar: a scalar of that text, not a plain null.
bool LibyamlReadsAs(const TextMap& map, size_t node, const std::string& text);

}  // namespace tav
