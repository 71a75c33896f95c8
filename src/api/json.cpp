#include "api/json.h"

bool ParseJsonObject(const std::string& text, picojson::value& out, std::string& error) {
  error = picojson::parse(out, text);
  if (!error.empty()) return false;
  return out.is<picojson::object>();
}

const std::string* StringMember(const picojson::value& object, const std::string& name) {
  if (!object.is<picojson::object>()) return nullptr;
  const picojson::object& members = object.get<picojson::object>();
  auto it = members.find(name);
  if (it == members.end() || !it->second.is<std::string>()) return nullptr;
  return &it->second.get<std::string>();
}

const picojson::object* ObjectMember(const picojson::value& object, const std::string& name) {
  if (!object.is<picojson::object>()) return nullptr;
  const picojson::object& members = object.get<picojson::object>();
  auto it = members.find(name);
  if (it == members.end() || !it->second.is<picojson::object>()) return nullptr;
  return &it->second.get<picojson::object>();
}

std::string ToJson(const picojson::value& value) { return value.serialize(); }
