// JSON helpers on picojson.
#pragma once

#include <string>

#define PICOJSON_USE_INT64
#include <picojson.h>

// Parses text; false with the parser's error text (empty when the root is no object).
bool ParseJsonObject(const std::string& text, picojson::value& out, std::string& error);

// Member of an object value, or nullptr when missing or of another type.
const std::string* StringMember(const picojson::value& object, const std::string& name);
const picojson::object* ObjectMember(const picojson::value& object, const std::string& name);

// Compact text with members in byte order.
std::string ToJson(const picojson::value& value);
