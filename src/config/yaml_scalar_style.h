// Whether a text may be written as a plain YAML scalar, and the scalar's text when it may
// not: plain wherever that reads back as the same text, quoted otherwise.
#pragma once

#include <string>

namespace tav {

// Whether the text, written plain, reads back as the same text for yaml-cpp and libyaml:
// not empty or a null, no indicator at the start, no ": " or " #", no line breaks,
// control characters or leading and trailing blanks. Inside a flow collection, no ",",
// "[", "]", "{" or "}" either. Plain "false" reads back as the text "false".
bool PlainReadsAsText(const std::string& text, bool in_flow);

// Stricter, for values that must stay strings for typed readers: also no text that YAML
// 1.1 or the 1.2 core schema resolves to another type (booleans such as "no" and "on",
// numbers such as "0123", "1.10", "0x1F" or ".inf", timestamps, nulls, "<<" and "=").
bool PlainReadsAsString(const std::string& text);

enum class Quoting { kPlain, kSingle, kDouble };

// The scalar's text in the given quoting; single quotes become double where the text has
// characters that single quotes cannot carry on one line.
std::string QuotedScalar(const std::string& text, Quoting quoting);

}  // namespace tav
