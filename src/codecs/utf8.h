// The strict UTF-8 check of values the library stores and texts the command prints.
#pragma once

#include <cstddef>
#include <string>

namespace tav {

// The length of the UTF-8 sequence that starts at byte `at` of the text, or 0 when none
// does: no overlong forms, no surrogates, nothing above U+10FFFF.
size_t Utf8SequenceLength(const std::string& text, size_t at);
// Whether the whole text is such sequences.
bool IsUtf8(const std::string& text);

}  // namespace tav
