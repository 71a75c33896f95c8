#include "config/yaml_load.h"

#include <istream>
#include <streambuf>

namespace tav {

namespace {

// The text as a stream's buffer, never written to.
class TextBuffer : public std::streambuf {
 public:
  explicit TextBuffer(const std::string& text) {
    char* begin = const_cast<char*>(text.data());
    setg(begin, begin, begin + text.size());
  }
};

}  // namespace

YAML::Node LoadYaml(const std::string& text) {
  TextBuffer buffer(text);
  std::istream stream(&buffer);
  return YAML::Load(stream);
}

}  // namespace tav
