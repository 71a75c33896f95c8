#include "config/config_index.h"

namespace tav {

std::shared_ptr<const ConfigIndex> ConfigIndex::Build(const YAML::Node& document, size_t budget) {
  auto index = std::make_shared<ConfigIndex>();
  if (!index->Add("", document, budget)) return nullptr;
  return index;
}

void ConfigIndex::AppendName(std::string& key, const std::string& name) {
  key.append(std::to_string(name.size())).append(1, ':').append(name);
}

void ConfigIndex::AppendPosition(std::string& key, size_t position) {
  key.append(1, '#').append(std::to_string(position)).append(1, ';');
}

YAML::Node ConfigIndex::Find(const std::string& key) const {
  auto found = nodes_.find(key);
  return found == nodes_.end() ? YAML::Node(YAML::NodeType::Undefined) : found->second;
}

// Depth first and in document order, so that the first of equal keys is the one kept, for
// its own entry and for everything under it.
bool ConfigIndex::Add(const std::string& key, const YAML::Node& node, size_t& budget) {
  const size_t cost = 1 + key.size();  // deep documents make long keys
  if (budget < cost) return false;
  budget -= cost;
  if (!nodes_.emplace(key, node).second) return true;
  if (node.IsMap()) {
    for (const auto& entry : node) {
      // A const subscript by text only matches scalar keys.
      if (!entry.first.IsScalar()) continue;
      std::string child = key;
      AppendName(child, entry.first.Scalar());
      if (!Add(child, entry.second, budget)) return false;
    }
  } else if (node.IsSequence()) {
    size_t position = 0;
    for (const YAML::Node& element : node) {
      std::string child = key;
      AppendPosition(child, position++);
      if (!Add(child, element, budget)) return false;
    }
  }
  return true;
}

}  // namespace tav
