#include "config/yaml_plain_types.h"

#include <regex>

namespace tav {

namespace {

// Longer texts that start like a number are taken for numbers of no canonical text, which
// keeps them quoted, rather than matched (the standard matcher recurses per character).
const size_t kLongestMatched = 128;

bool Matches(const std::string& text, const std::regex& pattern) { return std::regex_match(text, pattern); }

bool IsOneOf(const std::string& text, std::initializer_list<const char*> words) {
  for (const char* word : words) {
    if (text == word) return true;
  }
  return false;
}

bool IsNull(const std::string& text) { return IsOneOf(text, {"", "~", "null", "Null", "NULL"}); }

// Decimal integers as a reader writes them back: no sign but "-", no leading zero, no "_".
bool IsCanonicalInt(const std::string& text) {
  static const std::regex pattern("0|-?[1-9][0-9]*");
  return Matches(text, pattern);
}

// Decimal fractions that a double holds exactly enough to be written back digit for digit
// (at most 15 significant digits, not below 1e-4, no trailing zero but in "N.0"), and the
// special values as YAML writes them.
bool IsCanonicalFloat(const std::string& text) {
  if (IsOneOf(text, {".inf", "-.inf", ".nan"})) return true;
  static const std::regex pattern("-?(0|[1-9][0-9]*)\\.(0|[0-9]*[1-9])");
  if (!Matches(text, pattern)) return false;
  const size_t start = text[0] == '-' ? 1 : 0;
  const size_t dot = text.find('.');
  if (text.compare(start, 2, "0.") == 0 && text.compare(dot + 1, 4, "0000") == 0) return false;
  size_t digits = 0;
  bool leading = true;
  for (size_t i = start; i < text.size(); ++i) {
    if (text[i] == '.') continue;
    if (leading && text[i] == '0') continue;
    leading = false;
    ++digits;
  }
  return digits <= 15;
}

bool StartsLikeANumber(const std::string& text) {
  const size_t body = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
  return body < text.size() && ((text[body] >= '0' && text[body] <= '9') || text[body] == '.');
}

PlainReading Number(PlainType type, const std::string& text) {
  return {type, type == PlainType::kInt ? IsCanonicalInt(text) : IsCanonicalFloat(text)};
}

}  // namespace

PlainReading ReadAsYaml11(const std::string& text) {
  if (IsNull(text)) return {PlainType::kNull, false};
  if (IsOneOf(text, {"yes",   "Yes", "YES", "no", "No",  "NO",  "true", "True", "TRUE", "false", "False",
                     "FALSE", "on",  "On",  "ON", "off", "Off", "OFF",  "y",    "Y",    "n",     "N"})) {
    return {PlainType::kBool, text == "true" || text == "false"};
  }
  if (text == "<<" || text == "=") return {PlainType::kUnreadable, false};
  if (!StartsLikeANumber(text)) return {};
  if (text.size() > kLongestMatched) return {PlainType::kFloat, false};
  static const std::regex integer(
      "[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+|[-+]?[1-9][0-9_]*(:[0-5]?[0-9])+");
  static const std::regex real(
      "[-+]?([0-9][0-9_]*)?\\.[0-9_]*([eE][-+][0-9]+)?|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.(inf|Inf|"
      "INF)|\\.(nan|NaN|NAN)");
  static const std::regex timestamp(
      "[0-9]{4}-[0-9]{2}-[0-9]{2}|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt]|[ \\t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(\\.[0-9]*)?"
      "([ \\t]*(Z|[-+][0-9]{1,2}(:[0-9]{2})?))?");
  if (Matches(text, integer)) return Number(PlainType::kInt, text);
  if (Matches(text, real)) return Number(PlainType::kFloat, text);
  if (Matches(text, timestamp)) return {PlainType::kTimestamp, false};
  return {};
}

PlainReading ReadAsYamlCore(const std::string& text) {
  if (IsNull(text)) return {PlainType::kNull, false};
  if (IsOneOf(text, {"true", "True", "TRUE", "false", "False", "FALSE"})) {
    return {PlainType::kBool, text == "true" || text == "false"};
  }
  if (!StartsLikeANumber(text)) return {};
  if (text.size() > kLongestMatched) return {PlainType::kFloat, false};
  static const std::regex integer("[-+]?[0-9][0-9_]*|0o[0-7_]+|0x[0-9a-fA-F_]+|0b[0-1_]+");
  static const std::regex real(
      "[-+]?(\\.[0-9][0-9_]*|[0-9][0-9_]*(\\.[0-9_]*)?)([eE][-+]?[0-9]+)?|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)");
  if (Matches(text, integer)) return Number(PlainType::kInt, text);
  if (Matches(text, real)) return Number(PlainType::kFloat, text);
  return {};
}

}  // namespace tav
