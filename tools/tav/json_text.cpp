// Texts for the JSON documents the command prints: every string in them must be UTF-8.
#include "codecs/utf8.h"
#include "tav_cli.h"

namespace tav_cli {

picojson::value Str(const std::string& text) {
  if (tav::IsUtf8(text)) return picojson::value(text);
  std::string clean;
  for (size_t i = 0; i < text.size();) {
    size_t length = tav::Utf8SequenceLength(text, i);
    if (length == 0) {
      clean += "\xEF\xBF\xBD";  // U+FFFD REPLACEMENT CHARACTER
      ++i;
    } else {
      clean.append(text, i, length);
      i += length;
    }
  }
  return picojson::value(clean);
}

}  // namespace tav_cli
