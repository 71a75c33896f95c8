// Every node of a parsed configuration document under the path of map keys and sequence
// positions that leads to it, so that a read of one key costs a hash lookup per path
// component and not yaml-cpp's scan of every entry of each map on the way.
#pragma once

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

namespace tav {

class ConfigIndex {
 public:
  // Nothing when the nodes and their keys would take more than `budget` bytes: aliases and
  // deep nesting can make the index of a small text very large.
  static std::shared_ptr<const ConfigIndex> Build(const YAML::Node& document, size_t budget);

  // Steps from a node's key to its child's: a map entry by its key's text, a sequence
  // element by its position. Keys are length-prefixed, so that no key's text can pose as
  // several steps.
  static void AppendName(std::string& key, const std::string& name);
  static void AppendPosition(std::string& key, size_t position);

  // The node under the key, as a const subscript would find it (the first of equal keys);
  // undefined when there is none.
  YAML::Node Find(const std::string& key) const;

 private:
  bool Add(const std::string& key, const YAML::Node& node, size_t& budget);

  std::unordered_map<std::string, YAML::Node> nodes_;
};

}  // namespace tav
