#include "api/secret_text.h"

#include <set>

namespace {

// The position of the quote that closes the string opened at text[open], or npos when the
// text ends first (a cut reply).
size_t ClosingQuote(const std::string& text, size_t open) {
  size_t at = open + 1;
  while (at < text.size() && text[at] != '"') at += text[at] == '\\' ? 2 : 1;
  return at < text.size() ? at : std::string::npos;
}

size_t SkipBlanks(const std::string& text, size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n')) ++at;
  return at;
}

}  // namespace

bool IsSecretMember(const std::string& name) {
  static const std::set<std::string> kSecretMembers = {
      "access_token", "refresh_token", "id_token", "client_secret", "secret", "password", "private_key", "token",
  };
  return kSecretMembers.count(name) != 0;
}

std::string MaskSecretValues(std::string text) {
  for (size_t open = text.find('"'); open != std::string::npos; open = text.find('"', open)) {
    const size_t close = ClosingQuote(text, open);
    if (close == std::string::npos) break;
    const bool secret = IsSecretMember(text.substr(open + 1, close - open - 1));
    open = close + 1;
    const size_t colon = SkipBlanks(text, open);
    if (!secret || colon >= text.size() || text[colon] != ':') continue;
    const size_t value = SkipBlanks(text, colon + 1);
    if (value >= text.size() || text[value] != '"') continue;
    const size_t value_close = ClosingQuote(text, value);
    // A value the text cuts short is masked up to the end.
    const size_t value_end = value_close == std::string::npos ? text.size() : value_close;
    text.replace(value + 1, value_end - value - 1, "***");
    open = value + 4 + (value_close == std::string::npos ? 0 : 1);
  }
  return text;
}
