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

TEST(ScalarStyle, QuotesCarryEveryText) {
  EXPECT_EQ(QuotedScalar("it's", Quoting::kSingle), "'it''s'");
  EXPECT_EQ(QuotedScalar("a\"b", Quoting::kDouble), "\"a\\\"b\"");
  EXPECT_EQ(QuotedScalar("two\nlines", Quoting::kSingle), "\"two\\nlines\"");  // no single-quoted break
  EXPECT_EQ(QuotedScalar("caf\xc3\xa9", Quoting::kDouble), "\"caf\xc3\xa9\"");
  EXPECT_EQ(QuotedScalar("plain", Quoting::kPlain), "plain");
}

}  // namespace
