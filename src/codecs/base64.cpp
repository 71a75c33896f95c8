#include "codecs/base64.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace tav {

namespace {

const char kStandardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of a base64url character, or -1 outside the alphabet.
int UrlAlphabetValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(const std::string& bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t start = 0; start < bytes.size(); start += 3) {
    const size_t count = std::min<size_t>(3, bytes.size() - start);
    uint32_t group = 0;
    for (size_t i = 0; i < 3; ++i) {
      group = group << 8 | (i < count ? static_cast<unsigned char>(bytes[start + i]) : 0u);
    }
    // count bytes fill count + 1 characters; "=" pads the group to four.
    for (size_t i = 0; i < 4; ++i) text += i <= count ? kStandardAlphabet[group >> (18 - 6 * i) & 63] : '=';
  }
  return text;
}

std::string Base64UrlDecode(const std::string& text) {
  size_t length = text.size();
  while (length > 0 && text[length - 1] == '=') --length;
  const size_t padding = text.size() - length;
  // Padding, when present, completes the last group to four characters; a last group of
  // one character carries no whole byte, so no encoder writes it.
  if ((padding > 0 && (padding > 2 || text.size() % 4 != 0)) || length % 4 == 1) {
    throw std::runtime_error("Invalid input: incorrect size");
  }
  std::string bytes;
  bytes.reserve(length / 4 * 3 + 2);
  uint32_t bits = 0;
  int pending = 0;
  for (size_t i = 0; i < length; ++i) {
    const int value = UrlAlphabetValue(text[i]);
    if (value < 0) throw std::runtime_error("Invalid input: not within alphabet");
    bits = bits << 6 | static_cast<uint32_t>(value);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      bytes += static_cast<char>(bits >> pending & 0xFF);
    }
  }
  // The bits of the last character that fill no whole byte are zero in the one canonical
  // form; otherwise "QR" would decode as "QQ" does, and a token's signature could be
  // written several ways and still verify.
  if ((bits & ((1u << pending) - 1)) != 0) throw std::runtime_error("Invalid input: trailing bits are not zero");
  return bytes;
}

}  // namespace tav
