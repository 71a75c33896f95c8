/*
 * Encodes byte by byte, without regard to character sets, so a multi-byte character becomes
 * several "%XX" groups.
 */
#include "api/percent_encoding.h"

namespace tav {

namespace {
bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}
}  // namespace

std::string PercentEncode(const std::string& value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(value.size());
  for (const char character : value) {
    // Where char is signed, 0xE9 would shift to a negative index; as unsigned it gives 14 and 9,
    // "%E9".
    const auto c = static_cast<unsigned char>(character);
    if (IsUnreserved(c)) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0x0f];
    }
  }
  return encoded;
}

}  // namespace tav
