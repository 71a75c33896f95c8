// What typed YAML readers make of a plain scalar: the type that YAML 1.1 readers and those
// of the 1.2 core schema resolve its text to, and whether the value reads back as that
// same text.
#pragma once

#include <string>

namespace tav {

enum class PlainType { kNull, kBool, kInt, kFloat, kTimestamp, kString, kUnreadable };

struct PlainReading {
  PlainType type = PlainType::kString;
  // The value's canonical text is the scalar's text: "8080", "false", "0.5", any string;
  // not "0644" (420), "+5", "1.10", "True", "yes" (true in YAML 1.1) or a null.
  bool canonical = true;
};

// YAML 1.1 as its typed readers take it: booleans also "yes", "no", "on", "off" (and "y",
// "n"), integers also "0644" (octal), "0b101", "1_000" and "12:30" (sexagesimal, 750),
// floats "1.10" and ".inf", timestamps, and "<<" and "=" as the merge and value types,
// which most readers refuse to load as values.
PlainReading ReadAsYaml11(const std::string& text);
// The 1.2 core schema, taking underscores and a leading "0" as number forms too, as some of
// its readers do.
PlainReading ReadAsYamlCore(const std::string& text);

}  // namespace tav
