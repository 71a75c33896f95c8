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

// What a set replaces: no scalar (a new node, a null, a collection), a plain scalar, or a
// quoted or block one.
enum class Replaced { kNothing, kPlain, kQuoted };

// Whether a caller's text is set plain: a set keeps the kind of value it replaces. Over a
// quoted or block scalar, never. Over a plain one, only where YAML 1.1 and 1.2 core readers
// read the new text as a value of the old one's type whose canonical text is the text
// ("true" over "false", "9090" over "8080"; not "0644", "12:30", "0x1F" or "1.10", and no
// number over a string). Elsewhere only where they read it as the text itself, or as the
// boolean or decimal integer it spells ("false", "8080"; not "yes", "0644" or "1.5"). Key
// texts of new entries follow the last rule. Always within PlainReadsAsText.
bool SetsPlain(const std::string& text, Replaced replaced, const std::string& replaced_text = "");

enum class Quoting { kPlain, kSingle, kDouble };

// Whether single quotes carry the text on one line.
bool SingleQuotesCarry(const std::string& text);

// The scalar's text in the given quoting; single quotes become double where the text has
// characters that single quotes cannot carry on one line.
std::string QuotedScalar(const std::string& text, Quoting quoting);

}  // namespace tav
