// The strict UTF-8 check, at the edges of each sequence length.
#include "codecs/utf8.h"

#include <gtest/gtest.h>

#include <string>

using namespace tav;

namespace {

TEST(Utf8, AcceptsEachSequenceLengthUpToItsEdgesAndNothingBeyond) {
  const struct {
    std::string text;
    size_t first_length;  // of the sequence at byte 0; 0 for none
  } cases[] = {
      {"a", 1},
      {std::string("\0", 1), 1},
      {"\xC2\x80", 2},          // the first two-byte form
      {"\xC1\xBF", 0},          // overlong
      {"\xE0\xA0\x80", 3},      // the first three-byte form
      {"\xE0\x9F\xBF", 0},      // overlong
      {"\xED\x9F\xBF", 3},      // the last before the surrogates
      {"\xED\xA0\x80", 0},      // a surrogate
      {"\xF0\x90\x80\x80", 4},  // the first four-byte form
      {"\xF0\x8F\xBF\xBF", 0},  // overlong
      {"\xF4\x8F\xBF\xBF", 4},  // U+10FFFF
      {"\xF4\x90\x80\x80", 0},  // beyond it
      {"\xF5\x80\x80\x80", 0},
      {"\xE2\x82", 0},      // cut short
      {"\xE2\x28\xA1", 0},  // a continuation byte missing
      {"\x80", 0},          // a continuation byte alone
      {"\xFF", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8SequenceLength(c.text, 0), c.first_length) << testing::PrintToString(c.text);
    EXPECT_EQ(IsUtf8(c.text), c.first_length == c.text.size()) << testing::PrintToString(c.text);
    EXPECT_EQ(IsUtf8("ok " + c.text + " ok"), c.first_length == c.text.size()) << testing::PrintToString(c.text);
  }
  EXPECT_TRUE(IsUtf8(""));
}

}  // namespace
