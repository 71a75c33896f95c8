// Block scalars ("|" literal, ">" folded) written from their value: the header, with the
// chomping indicator the value's final line breaks need, and the lines that read back as it.
#pragma once

#include <optional>
#include <string>

namespace tav {

enum class BlockStyle { kLiteral, kFolded };

// The header and the lines after it ("|-\n  a\n  b", no final line break), each content
// line indented by indent; nothing for a value the style cannot carry simply: characters
// that must be escaped, no text at all, a first line that starts with a blank, and, when
// folded, lines that start with a blank or hold only blanks. A folded value that cannot
// be folded is tried as a literal one.
std::optional<std::string> WriteBlockScalar(const std::string& value, BlockStyle style, size_t indent);

}  // namespace tav
