// The masking scan of quoted replies. For a body that is strict JSON the quoted text must be
// that JSON with every secret member's value replaced by "***", and the quote of any cut
// of the body must be a prefix of the quote of the whole, so a cut reply shows no more.
#include <cstdint>
#include <string>

#include "api/json.h"
#include "api/secret_text.h"
#include "fuzz_support.h"

using namespace tav;

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsNumber(const std::string& token) {
  size_t at = 0;
  auto digits = [&] {
    const size_t start = at;
    while (at < token.size() && IsDigit(token[at])) ++at;
    return at > start;
  };
  if (at < token.size() && token[at] == '-') ++at;
  if (at < token.size() && token[at] == '0') {
    ++at;
  } else if (!digits()) {
    return false;
  }
  if (at < token.size() && token[at] == '.' && (++at, !digits())) return false;
  if (at < token.size() && (token[at] == 'e' || token[at] == 'E')) {
    ++at;
    if (at < token.size() && (token[at] == '+' || token[at] == '-')) ++at;
    if (!digits()) return false;
  }
  return at == token.size();
}

// picojson is lenient about numbers and control characters; what it accepts beyond the
// JSON grammar is left out of the comparison.
bool WithinGrammar(const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    const char c = text[at];
    if (c == '"') {
      for (++at; at < text.size() && text[at] != '"'; ++at) {
        if (static_cast<unsigned char>(text[at]) < 0x20) return false;
        if (text[at] == '\\') ++at;
      }
      ++at;
      continue;
    }
    if (IsDigit(c) || c == '-' || c == '+' || c == '.') {
      const size_t start = at;
      while (at < text.size() && (IsDigit(text[at]) || text[at] == '-' || text[at] == '+' || text[at] == '.' ||
                                  text[at] == 'e' || text[at] == 'E'))
        ++at;
      if (!IsNumber(text.substr(start, at - start))) return false;
      continue;
    }
    ++at;
  }
  return true;
}

bool ParseStrict(const std::string& text, picojson::value& out) {
  if (!WithinGrammar(text)) return false;
  try {
    std::string error;
    auto end = picojson::parse(out, text.begin(), text.end(), &error);
    if (!error.empty()) return false;
    for (; end != text.end(); ++end) {
      if (*end != ' ' && *end != '\t' && *end != '\r' && *end != '\n') return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;  // a number beyond a double
  }
}

picojson::value Masked(const picojson::value& value) {
  if (value.is<picojson::array>()) {
    picojson::array items;
    for (const picojson::value& item : value.get<picojson::array>()) items.push_back(Masked(item));
    return picojson::value(items);
  }
  if (value.is<picojson::object>()) {
    picojson::object members;
    for (const auto& member : value.get<picojson::object>()) {
      members[member.first] =
          tav_fuzz::IsSecretName(member.first) ? picojson::value(std::string("***")) : Masked(member.second);
    }
    return picojson::value(members);
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const std::string quoted = QuoteReplyBody(body);
  picojson::value parsed;
  if (!ParseStrict(body, parsed)) return 0;

  picojson::value shown;
  FUZZ_CHECK(ParseStrict(quoted, shown), "the quote of a JSON reply is no JSON");
  FUZZ_CHECK(shown == Masked(parsed), "the quote is not the reply with its secret values masked");

  // A handful of cuts, spread over the body, chosen by its bytes.
  size_t seed = 0;
  for (char c : body) seed = seed * 131 + static_cast<unsigned char>(c);
  for (int i = 0; i < 8 && !body.empty(); ++i) {
    const size_t cut = (seed >> (i * 7)) % body.size();
    const std::string part = QuoteReplyBody(body.substr(0, cut));
    FUZZ_CHECK(quoted.compare(0, part.size(), part) == 0, "the quote of a cut reply shows more than the whole");
  }
  return 0;
}
