/*
 * Holds the helpers that cut an input into fields, gather log lines, code base64 and stand in for
 * a server. CaptureLog registers a callback that appends to the one list behind LogLines, which
 * grows until a target clears it. The decoder proves its result by running it through EncodeBase64
 * again, so a change to the encoder changes what the decoder accepts. ReplyConnection sends both
 * kinds of request through PerformRaw, where they are counted.
 */
#include "fuzz_support.h"

#include <set>

#include "api/error.h"
#include "tav.h"

using namespace tav;

namespace tav_fuzz {

std::vector<std::string> SplitFields(const uint8_t* data, size_t size, size_t count) {
  static const std::string kSeparator = "\n%%\n";
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> fields;
  size_t start = 0;
  // Stops one short of count, so the last field takes the rest uncut: with count 2,
  // "a\n%%\nb\n%%\nc" gives "a" and "b\n%%\nc".
  while (fields.size() + 1 < count) {
    const size_t at = text.find(kSeparator, start);
    if (at == std::string::npos) break;
    fields.push_back(text.substr(start, at - start));
    start = at + kSeparator.size();
  }
  fields.push_back(start <= text.size() ? text.substr(start) : "");
  fields.resize(count);
  return fields;
}

namespace {

void Collect(const char* line, void*) { LogLines().push_back(line); }

}  // namespace

void CaptureLog() {
  tav_set_log_function(&Collect, nullptr);
  tav_set_log_level(3);
}

std::vector<std::string>& LogLines() {
  static std::vector<std::string> lines;
  return lines;
}

std::string EncodeBase64(const std::string& bytes, bool url) {
  const char* alphabet = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // Through unsigned char, because a negative char would turn into a huge index into the
    // alphabet.
    const unsigned a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]),
                   c = static_cast<unsigned char>(bytes[i + 2]);
    text += alphabet[a >> 2];
    // The bytes 0x4D 0x61 0x6E give the indexes 19, 22, 5 and 46, which is "TWFu".
    text += alphabet[(a & 3) << 4 | b >> 4];
    text += alphabet[(b & 15) << 2 | c >> 6];
    text += alphabet[c & 63];
  }
  // One byte left over fills two characters, the low four bits of the second being zero: 0x4D
  // gives "TQ==", or "TQ" in the url form.
  if (i + 1 == bytes.size()) {
    const unsigned a = static_cast<unsigned char>(bytes[i]);
    text += alphabet[a >> 2];
    text += alphabet[(a & 3) << 4];
    if (!url) text += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    text += alphabet[a >> 2];
    text += alphabet[(a & 3) << 4 | b >> 4];
    text += alphabet[(b & 15) << 2];
    if (!url) text += "=";
  }
  return text;
}

namespace {

int UrlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

// "TQ" decodes to the byte 0x4D. "TR" yields the same byte but encodes back as "TQ", so it is
// refused. The content of bytes counts only when the result is true, since a refusal can come
// after some bytes were appended.
bool DecodeCanonicalBase64Url(const std::string& text, std::string& bytes) {
  std::string body = text;
  while (!body.empty() && body.back() == '=') body.pop_back();
  const size_t padding = text.size() - body.size();
  // Padding may be left out, but if present it must complete a group of four: "TQ==" passes and
  // "TQ=" does not.
  if (padding > 0 && (padding > 2 || text.size() % 4 != 0)) return false;
  bytes.clear();
  unsigned bits = 0;
  int pending = 0;
  for (char c : body) {
    if (UrlValue(c) < 0) return false;
    // At most 12 of the low bits are still unread here, so the mask drops only bits already
    // written out.
    bits = (bits << 6 | static_cast<unsigned>(UrlValue(c))) & 0xFFFFFF;
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      bytes += static_cast<char>(bits >> pending & 0xFF);
    }
  }
  // Only the encoding of the decoded bytes is canonical; this also refuses a lone last
  // character and set bits after the last byte.
  return EncodeBase64(bytes, true) == body;
}

bool IsSecretName(const std::string& name) {
  static const std::set<std::string> kNames = {"access_token", "refresh_token", "id_token",    "client_secret",
                                               "secret",       "password",      "private_key", "token"};
  return kNames.count(name) != 0;
}

std::string ReplyConnection::Perform(const TavRequest& request) {
  HttpReply answer = PerformRaw(request);
  // Throws for a status outside 200 to 299, by which time the request has been counted.
  EnsureSuccess(answer);
  return answer.body;
}

HttpReply ReplyConnection::PerformRaw(const TavRequest&) {
  ++requests;
  return reply;
}

}  // namespace tav_fuzz
