#include "config/yaml_block_scalar.h"

#include <vector>

namespace tav {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Characters a block scalar holds as they are: printable ones and tabs, no carriage return
// (read as a line break) and none of YAML 1.1's other line breaks or the byte order mark.
bool CarriedAsIs(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7F) return false;
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return false;
    if (text.compare(i, 3, "\xE2\x80\xA8") == 0 || text.compare(i, 3, "\xE2\x80\xA9") == 0) return false;
    if (text.compare(i, 3, "\xEF\xBB\xBF") == 0) return false;
  }
  return true;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  for (;;) {
    const size_t newline = text.find('\n', from);
    if (newline == std::string::npos) {
      lines.push_back(text.substr(from));
      return lines;
    }
    lines.push_back(text.substr(from, newline - from));
    from = newline + 1;
  }
}

bool OnlyBlanks(const std::string& line) {
  for (const char c : line) {
    if (!IsBlank(c)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> WriteBlockScalar(const std::string& value, BlockStyle style, size_t indent) {
  if (!CarriedAsIs(value)) return std::nullopt;
  // The final line breaks are the chomping's: none strips, one is clipped, more are kept.
  size_t breaks = 0;
  while (breaks < value.size() && value[value.size() - 1 - breaks] == '\n') ++breaks;
  const std::vector<std::string> lines = Lines(value.substr(0, value.size() - breaks));
  size_t first = 0;
  while (first < lines.size() && lines[first].empty()) ++first;
  if (first == lines.size() || IsBlank(lines[first][0])) return std::nullopt;
  for (size_t i = 0; i < first; ++i) {
    if (!lines[i].empty()) return std::nullopt;
  }
  bool folded = style == BlockStyle::kFolded;
  for (const std::string& line : lines) {
    if (!line.empty() && (IsBlank(line[0]) || OnlyBlanks(line))) folded = false;
  }
  std::string text = folded ? ">" : "|";
  text += breaks == 0 ? "-" : breaks == 1 ? "" : "+";
  const std::string margin(indent, ' ');
  bool after_text = false;
  for (const std::string& line : lines) {
    // Folding turns the line break before a text line into a space, and drops the first of
    // the breaks before it when empty lines come between: one more empty line keeps them.
    if (folded && after_text && !line.empty()) text += "\n";
    text += "\n";
    if (!line.empty()) text += margin + line;
    after_text = after_text || !line.empty();
  }
  for (size_t i = 1; i < breaks; ++i) text += "\n";
  return text;
}

}  // namespace tav
