#include "api/json.h"

#include <stdexcept>

#include "api/error.h"
#include "api/log.h"
#include "api/secret_text.h"

namespace tav {

namespace {

// Where parsing stopped, as "line L column C", counted from 1. Only the position is told:
// the text from there on may be part of a secret.
std::string Position(const std::string& text, size_t offset) {
  const size_t line_start = offset == 0 ? std::string::npos : text.rfind('\n', offset - 1);
  size_t line = 1;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') ++line;
  }
  const size_t column = offset - (line_start == std::string::npos ? 0 : line_start + 1) + 1;
  return "line " + std::to_string(line) + " column " + std::to_string(column);
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

bool ParseJsonObject(const std::string& text, picojson::value& out, std::string& error) {
  error.clear();
  out = picojson::value();
  // The parser fills out as it goes, so each failure below resets it; otherwise a half-read object
  // would reach the caller.
  picojson::default_parse_context context(&out);
  picojson::input<std::string::const_iterator> input(text.begin(), text.end());
  bool parsed = false;
  try {
    parsed = picojson::_parse(context, input);
  } catch (const std::overflow_error&) {
    // A number beyond the range of a double.
    error = "number out of range at " + Position(text, static_cast<size_t>(input.cur() - text.begin()));
    out = picojson::value();
    return false;
  }
  size_t stop = static_cast<size_t>(input.cur() - text.begin());
  if (parsed) {
    while (stop < text.size() && IsBlank(text[stop])) ++stop;
    if (stop == text.size()) {
      if (out.is<picojson::object>()) return true;
      out = picojson::value();
      return false;  // valid JSON, but no object: no parser error to tell
    }
  }
  error = "syntax error at " + Position(text, stop);
  out = picojson::value();
  return false;
}

namespace {

// The member of that type; NULL when it is missing, of another type or the value is no object.
template <typename T>
const T* TypedMember(const picojson::value& object, const std::string& name) {
  if (!object.is<picojson::object>()) return nullptr;
  const picojson::object& members = object.get<picojson::object>();
  auto it = members.find(name);
  if (it == members.end() || !it->second.is<T>()) return nullptr;
  return &it->second.get<T>();
}

}  // namespace

const std::string* StringMember(const picojson::value& object, const std::string& name) {
  const std::string* text = TypedMember<std::string>(object, name);
  return text != nullptr ? &RequireNoNul(*text, name) : nullptr;
}

const std::string& RequireNoNul(const std::string& value, const std::string& name) {
  if (value.find('\0') != std::string::npos)
    throw TavErrorException(TAV_ERROR_BAD_RESPONSE, "reply member '" + name + "' holds a NUL character");
  return value;
}

const picojson::object* ObjectMember(const picojson::value& object, const std::string& name) {
  return TypedMember<picojson::object>(object, name);
}

picojson::value ParseReplyObject(const std::string& body, const std::string& what, ReplyQuote quote) {
  picojson::value root;
  std::string error;
  if (!ParseJsonObject(body, root, error)) {
    const std::string quoted = QuoteReplyBody(body);
    Log(kLogError, what + " '" + quoted + "': " + error);
    throw TavErrorException(TAV_ERROR_BAD_RESPONSE, quote == ReplyQuote::kBody ? quoted : std::string());
  }
  return root;
}

std::string ToJson(const picojson::value& value) { return value.serialize(); }

}  // namespace tav
