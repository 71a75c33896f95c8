// Which texts may be written as plain scalars, and how the others are quoted.
#include "config/yaml_scalar_style.h"

#include <gtest/gtest.h>

using namespace tav;

namespace {

TEST(ScalarStyle, PlainOnlyWhereItReadsBackAsTheSameText) {
  struct Case {
    const char* text;
    bool as_text;    // a caller's value: plain reads back as the same text
    bool as_string;  // a recorded string: plain also reads as a string for typed readers
  };
  const Case cases[] = {
      {"hello world", true, true},
      {"https://m.example:8443/x?y#z", true, true},
      {"localhost,127.0.0.1", true, true},
      {"caf\xc3\xa9", true, true},
      {"-x", true, true},
      {"false", true, false},
      {"no", true, false},
      {"On", true, false},
      {"Y", true, false},
      {"0123", true, false},
      {"123456", true, false},
      {"1.10", true, false},
      {"1.5e3", true, false},
      {"0x1F", true, false},
      {"-7", true, false},
      {".inf", true, false},
      {"2024-01-02", true, false},
      {"<<", true, false},
      {"=", true, false},
      {"1.2.3", true, true},
      {"0o17", true, false},
      {"", false, false},
      {"~", false, false},
      {"null", false, false},
      {"NULL", false, false},
      {"a: b", false, false},
      {"a #b", false, false},
      {"key:", false, false},
      {" lead", false, false},
      {"trail ", false, false},
      {"two\nlines", false, false},
      {"tab\there", false, false},
      {"- item", false, false},
      {"---", false, false},
      {"#x", false, false},
      {"&a", false, false},
      {"*a", false, false},
      {"!t", false, false},
      {"'q'", false, false},
      {"\"q\"", false, false},
      {"[a]", false, false},
      {"{a}", false, false},
      {"|", false, false},
      {"%x", false, false},
      {"@x", false, false},
      {"line\xe2\x80\xa8sep", false, false},
      {"\xef\xbb\xbf"
       "bom",
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PlainReadsAsText(c.text, false), c.as_text);
    EXPECT_EQ(PlainReadsAsString(c.text), c.as_string);
  }
  EXPECT_FALSE(PlainReadsAsText("a,b", true));  // flow indicators inside a flow collection
  EXPECT_FALSE(PlainReadsAsText("a]", true));
}

// A set keeps the kind of value it replaces, for YAML 1.1 and 1.2 core typed readers.
TEST(ScalarStyle, SetKeepsTheKindOfValueItReplaces) {
  struct Case {
    const char* text;
    Replaced replaced;
    const char* old;  // the plain scalar replaced
    bool plain;
  };
  const Replaced kQuoted = Replaced::kQuoted, kPlain = Replaced::kPlain, kNew = Replaced::kNothing;
  // clang-format off
  const Case cases[] = {
      // A quoted scalar stays quoted.
      {"0644",       kQuoted, "",      false},
      {"x",          kQuoted, "",      false},
      {"false",      kQuoted, "",      false},
      // Over a plain one: the same type, and the value's canonical text is the text.
      {"false",      kPlain, "true",   true},
      {"9090",       kPlain, "8080",   true},
      {"-7",         kPlain, "8080",   true},
      {"0.75",       kPlain, "0.5",    true},
      {"-.inf",      kPlain, ".inf",   true},
      {"b",          kPlain, "a",      true},
      {"1.2.4",      kPlain, "1.2.3",  true},   // a version is a string for both
      {"0644",       kPlain, "0755",   false},  // 420 for YAML 1.1, 644 for 1.2
      {"12:30",      kPlain, "6",      false},  // sexagesimal 750
      {"0644",       kPlain, "true",   false},
      {"0x1F",       kPlain, "jekyll-theme-minimal", false},
      {"1.10",       kPlain, "1.5",    false},  // 1.1
      {"1.10",       kPlain, "x",      false},
      {"8080",       kPlain, "x",      false},  // a number over a string
      {"x",          kPlain, "8080",   false},  // and a string over a number
      {"+5",         kPlain, "4",      false},
      {"0b101",      kPlain, "5",      false},
      {"0o17",       kPlain, "x",      false},  // an int for 1.2, a string for 1.1
      {"0o17",       kPlain, "0o16",   false},
      {"1_000",      kPlain, "999",    false},
      {"1e3",        kPlain, "x",      false},  // a float for 1.2
      {"yes",        kPlain, "no",     false},  // true for 1.1, "yes" for 1.2
      {"on",         kPlain, "x",      false},
      {"off",        kPlain, "on",     false},
      {"y",          kPlain, "x",      false},
      {"True",       kPlain, "false",  false},  // true, whose canonical text is "true"
      {".inf",       kPlain, "x",      false},
      {".nan",       kPlain, "1.5",    true},   // written back as ".nan"
      {"2024-01-02", kPlain, "2024-01-01", false},  // a date for 1.1
      {"2001-12-14 21:59:43.10 -5", kPlain, "x", false},
      {"<<",         kPlain, "x",      false},  // merge: refused as a value by 1.1 readers
      {"=",          kPlain, "x",      false},
      {"x",          kPlain, "~",      true},   // a null holds no kind: as a new node
      {"8080",       kPlain, "",       true},
      // A new node: the text itself, or the boolean or decimal integer it spells.
      {"false",      kNew, "",         true},
      {"8080",       kNew, "",         true},
      {"-1",         kNew, "",         true},
      {"0",          kNew, "",         true},
      {"https://m.example:8443", kNew, "", true},
      {"0644",       kNew, "",         false},
      {"1.5",        kNew, "",         false},
      {"yes",        kNew, "",         false},
      {"Off",        kNew, "",         false},
      {"~",          kNew, "",         false},
      {"null",       kNew, "",         false},
      {"12:30",      kNew, "",         false},
      {"0x1F",       kNew, "",         false},
      {".5",         kNew, "",         false},
      {"2024-01-02", kNew, "",         false},
      {"<<",         kNew, "",         false},
      {"=",          kNew, "",         false},
      {"a: b",       kNew, "",         false},  // nor what plain cannot hold
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " over " + c.old);
    EXPECT_EQ(SetsPlain(c.text, c.replaced, c.old), c.plain);
  }
}

TEST(ScalarStyle, QuotesCarryEveryText) {
  EXPECT_EQ(QuotedScalar("it's", Quoting::kSingle), "'it''s'");
  EXPECT_EQ(QuotedScalar("a\"b", Quoting::kDouble), "\"a\\\"b\"");
  EXPECT_EQ(QuotedScalar("two\nlines", Quoting::kSingle), "\"two\\nlines\"");  // no single-quoted break
  EXPECT_EQ(QuotedScalar("caf\xc3\xa9", Quoting::kDouble), "\"caf\xc3\xa9\"");
  EXPECT_EQ(QuotedScalar("plain", Quoting::kPlain), "plain");
}

}  // namespace
