// Percent-encoding, base64 and base64url against decoders and encoders of the target's own.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "api/percent_encoding.h"
#include "codecs/base64.h"
#include "fuzz_support.h"

using namespace tav;

namespace {

// The check uses this set both ways: a byte left as it is must be in it, and a byte behind an
// escape must not be, so each byte has one accepted spelling.
bool IsUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower case is not what the encoder writes
}

void CheckPercentEncoding(const std::string& value) {
  const std::string encoded = PercentEncode(value);
  std::string decoded;
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      FUZZ_CHECK(IsUnreserved(encoded[i]), "percent-encoding left a reserved byte");
      decoded += encoded[i];
      continue;
    }
    // The second digit sits at i + 2, so this must hold before either digit is read. A text ending
    // in "%4" fails here: with i = 0 and size 2, 2 < 2 is false.
    FUZZ_CHECK(i + 2 < encoded.size(), "percent-encoding cut an escape short");
    const int high = HexDigit(encoded[i + 1]), low = HexDigit(encoded[i + 2]);
    FUZZ_CHECK(high >= 0 && low >= 0, "percent-encoding wrote no upper-case hex escape");
    // For "%2F" the digits are 2 and 15, giving 2 * 16 + 15 = 47, the byte '/'.
    const char byte = static_cast<char>(high << 4 | low);
    FUZZ_CHECK(!IsUnreserved(byte), "percent-encoding escaped an unreserved byte");
    decoded += byte;
    // Skips the two digits; the loop's own increment skips the '%'.
    i += 2;
  }
  FUZZ_CHECK(decoded == value, "percent-encoding does not decode to the value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  CheckPercentEncoding(input);

  FUZZ_CHECK(Base64Encode(input) == tav_fuzz::EncodeBase64(input, false), "base64 differs from the standard form");
  // What the library encodes, its base64url reader reads back once the alphabet is mapped.
  std::string url = Base64Encode(input);
  // Any '=' padding stays, so this covers the padded form.
  for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
  FUZZ_CHECK(Base64UrlDecode(url) == input, "padded base64url does not read back");

  std::string expected;
  const bool canonical = tav_fuzz::DecodeCanonicalBase64Url(input, expected);
  std::string decoded;
  bool accepted = true;
  try {
    // Only std::runtime_error counts as a refusal; another exception type leaves the target
    // uncaught and ends the run.
    decoded = Base64UrlDecode(input);
  } catch (const std::runtime_error&) {
    accepted = false;
  }
  FUZZ_CHECK(accepted == canonical, "base64url reader accepts other texts than the canonical ones");
  // Bytes are compared only for accepted text, which the check above has shown to be canonical, so
  // expected holds its decoding.
  FUZZ_CHECK(!accepted || decoded == expected, "base64url reader decodes to other bytes");
  return 0;
}
