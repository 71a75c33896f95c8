#include "api/secret_text.h"

#include <gtest/gtest.h>

namespace {

TEST(SecretText, MasksTheStringValuesOfSecretMembersInAnyText) {
  struct {
    std::string text, masked;
  } cases[] = {
      {R"({"access_token":"abc","token_type":"bearer"})", R"({"access_token":"***","token_type":"bearer"})"},
      {R"({"client_secret" : "a\"b","client_id":"c"})", R"({"client_secret" : "***","client_id":"c"})"},
      // A cut reply is masked up to its end.
      {R"({"access_token":"abcdef)", R"({"access_token":"***)"},
      // The parser's error text repeats the input from where it stopped.
      {R"(syntax error at line 1 near: x "password":"p4ss"})", R"(syntax error at line 1 near: x "password":"***"})"},
      {R"({"access_token":5,"token":"t","secret":"s","refresh_token":"r"})",
       R"({"access_token":5,"token":"***","secret":"***","refresh_token":"***"})"},
      {R"({"name":"access_token","note":"client_secret"})", R"({"name":"access_token","note":"client_secret"})"},
      {"no quotes at all", "no quotes at all"},
      {R"("unclosed)", R"("unclosed)"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecretValues(c.text), c.masked) << c.text;
}

}  // namespace
