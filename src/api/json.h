// JSON helpers on picojson.
#pragma once

#include <string>

#define PICOJSON_USE_INT64
#include <picojson.h>

namespace tav {

// Parses text as one JSON object, with nothing but blanks after it. False, with out null,
// when it is none; error then tells where parsing stopped as "syntax error at line L column C"
// (or "number out of range at ..." for a number beyond a double), and is empty when the text
// is valid JSON but no object. The error never repeats the text itself.
bool ParseJsonObject(const std::string& text, picojson::value& out, std::string& error);

// Member of an object value, or nullptr when missing or of another type. A string member
// holding U+0000 fails with code 4: read as a C string, a URL, a path or a header it would
// end early, e.g. "http://a\u0000@evil" as "http://a".
const std::string* StringMember(const picojson::value& object, const std::string& name);
const picojson::object* ObjectMember(const picojson::value& object, const std::string& name);

// The value of a reply member (named for the failure), or code 4 when it holds U+0000.
const std::string& RequireNoNul(const std::string& value, const std::string& name);

// What the code-4 failure of an unparsable reply carries: nothing, or the masked body.
enum class ReplyQuote { kNone, kBody };

// A reply as a JSON object. When it is none: logs what + " '" + the masked body + "': " + the
// parser's text at error level and throws code 4, described as `quote` says.
picojson::value ParseReplyObject(const std::string& body, const std::string& what,
                                 ReplyQuote quote = ReplyQuote::kNone);

// Compact text with members in byte order.
std::string ToJson(const picojson::value& value);

}  // namespace tav
