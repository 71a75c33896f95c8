/*
 * Decides whether a text can stand plain in YAML and writes it quoted when it cannot.
 * PlainReadsAsText looks only at syntax; PlainReadsAsString and SetsPlain start from it and then
 * ask both schema readers how the text resolves. QuotedScalar does not repeat those checks, so a
 * caller asking for plain must have made them.
 */
#include "config/yaml_scalar_style.h"

#include <yaml-cpp/yaml.h>

#include "config/yaml_plain_types.h"
#include "config/yaml_text_map.h"

namespace tav {

namespace {

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Characters no plain scalar may hold: controls, DEL, the C1 controls, the line breaks of
// YAML 1.1 (NEL, LS, PS) and the byte order mark.
bool HasUnprintable(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Tab is below 0x20 as well, so a text holding one is never written plain or in single quotes.
    if (byte < 0x20 || byte == 0x7F) return true;
    // U+0080 to U+009F are 0xC2 and a second byte up to 0x9F; a no-break space, 0xC2 0xA0, passes.
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
    if (text.compare(i, 3, "\xE2\x80\xA8") == 0 || text.compare(i, 3, "\xE2\x80\xA9") == 0) return true;
    if (text.compare(i, 3, "\xEF\xBB\xBF") == 0) return true;
  }
  return false;
}

}  // namespace

bool PlainReadsAsText(const std::string& text, bool in_flow) {
  // Must stay ahead of front() and back(), which are undefined for an empty text.
  if (IsNullWord(text) || HasUnprintable(text)) return false;
  const char first = text.front();
  const char last = text.back();
  if (first == ' ' || last == ' ' || last == ':') return false;
  if (std::string("?:,[]{}#&*!|>'\"%@`").find(first) != std::string::npos) return false;
  // "-" is missing from the set above because "-5" and "-x" may stand plain, while "-" and "- x"
  // would start a sequence item.
  if (first == '-' && (text.size() == 1 || text[1] == ' ')) return false;
  if (StartsWith(text, "---") || StartsWith(text, "...")) return false;
  if (text.find(": ") != std::string::npos || text.find(" #") != std::string::npos) return false;
  if (in_flow && text.find_first_of(",[]{}") != std::string::npos) return false;
  return true;
}

bool PlainReadsAsString(const std::string& text) {
  return PlainReadsAsText(text, false) && ReadAsYaml11(text).type == PlainType::kString &&
         ReadAsYamlCore(text).type == PlainType::kString;
}

bool SetsPlain(const std::string& text, Replaced replaced, const std::string& replaced_text) {
  if (replaced == Replaced::kQuoted || !PlainReadsAsText(text, false)) return false;
  // One row per schema: the new text's reading, then the old one's. Both rows must pass, so
  // "12:30" fails as a non-canonical YAML 1.1 integer although the core schema reads a string.
  const PlainReading readings[][2] = {{ReadAsYaml11(text), ReadAsYaml11(replaced_text)},
                                      {ReadAsYamlCore(text), ReadAsYamlCore(replaced_text)}};
  // A null holds no value whose kind could be kept.
  const bool over_value = replaced == Replaced::kPlain && readings[0][1].type != PlainType::kNull &&
                          readings[1][1].type != PlainType::kNull;
  for (const auto& reading : readings) {
    const PlainReading& now = reading[0];
    if (!now.canonical) return false;
    // "1.5" passes over "2.5" but not over "8080" or in a new entry; "hello" over "no" fails
    // because YAML 1.1 reads the old text as a boolean.
    if (over_value ? now.type != reading[1].type
                   : now.type != PlainType::kString && now.type != PlainType::kBool && now.type != PlainType::kInt) {
      return false;
    }
  }
  return true;
}

bool SingleQuotesCarry(const std::string& text) { return !HasUnprintable(text); }

std::string QuotedScalar(const std::string& text, Quoting quoting) {
  if (quoting == Quoting::kPlain) return text;
  if (quoting == Quoting::kSingle && !HasUnprintable(text)) {
    std::string quoted = "'";
    for (const char c : text) {
      quoted += c;
      // A quote inside is doubled: it's becomes 'it''s'.
      if (c == '\'') quoted += '\'';
    }
    return quoted + "'";
  }
  YAML::Emitter emitter;
  emitter << YAML::DoubleQuoted << text;
  return std::string(emitter.c_str(), emitter.size());
}

}  // namespace tav
