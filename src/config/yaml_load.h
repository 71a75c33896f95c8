// yaml-cpp's reading of a text, read where it lies: YAML::Load of a string parses a copy
// of it, which would leave one more copy of a file that holds secrets in freed memory.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>

namespace tav {

// As YAML::Load(text), and throws as it does.
YAML::Node LoadYaml(const std::string& text);

}  // namespace tav
