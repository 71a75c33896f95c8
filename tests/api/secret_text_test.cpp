#include "api/secret_text.h"

#include <gtest/gtest.h>

using namespace tav;

namespace {

TEST(QuoteReplyBody, MasksTheValueOfEverySecretMember) {
  struct {
    std::string body, quoted;
  } cases[] = {
      {R"({"access_token":"abc","token_type":"bearer"})", R"({"access_token":"***","token_type":"bearer"})"},
      {R"({"id":"k1","private_key":"-----BEGIN PRIVATE KEY-----\nMIIEvQ\n-----END PRIVATE KEY-----\n"})",
       R"({"id":"k1","private_key":"***"})"},
      {R"({"client_secret" : "a\"b","client_id":"c"})", R"({"client_secret" : "***","client_id":"c"})"},
      // Whatever the value's type, at any depth.
      {R"({"access_token":5,"token":null,"secret":{"a":["s"]},"password":[1,{"x":"y"}],"id_token":true})",
       R"({"access_token":"***","token":"***","secret":"***","password":"***","id_token":"***"})"},
      {R"([{"oauth":{"client_secret":"s","client_id":"c"}},"x"])",
       R"([{"oauth":{"client_secret":"***","client_id":"c"}},"x"])"},
      // Names compare after their escapes are decoded.
      {R"({"tok\u0065n":"t","refresh\u005Ftoken":"r","pass\u0077ord":"p","a\/b":"c"})",
       R"({"tok\u0065n":"***","refresh\u005Ftoken":"***","pass\u0077ord":"***","a\/b":"c"})"},
      // Names and values that merely look like secret names stay.
      {R"({"name":"access_token","note":{"token_type":"client_secret"},"Token":"x"})",
       R"({"name":"access_token","note":{"token_type":"client_secret"},"Token":"x"})"},
      {" {\"a\": [1, -2.5e3, true]}\r\n", " {\"a\": [1, -2.5e3, true]}\r\n"},
      // Text before anything JSON holds no member.
      {"no quotes at all", "no quotes at all"},
      {"<html>Bad Gateway</html>", "<html>Bad Gateway</html>"},
      {R"(busy {"token":"t"})", R"(busy {"token":"***"})"},
      // A cut reply is quoted up to its end, a secret value it cuts short masked.
      {R"({"access_token":"abcdef)", R"({"access_token":"***)"},
      {R"({"access_token":{"a":"b)", R"({"access_token":"***)"},
      {R"({"token":12)", R"({"token":"***)"},
      {R"({"access_token":"tok","expires_in":)", R"({"access_token":"***","expires_in":)"},
      {R"({"a":"x\)", R"({"a":"x\)"},
      // Where the text stops being JSON, the scan loses step and masks the rest.
      {R"({"a":"x"y","token":"s"})", R"({"a":"x"***)"},
      {R"({"a":"x\q","token":"s"})", R"({"a":"x***)"},
      {"{\"a\":\"x\x01\",\"token\":\"s\"}", R"({"a":"x***)"},
      {R"({"a":tru,"token":"s"})", R"({"a":***)"},
      {R"({"a":1,} "token":"s")", R"({"a":1,***)"},
      {R"({"token":"s\x"})", R"({"token":"***)"},
      {R"({"token" "s"})", R"({"token" ***)"},
      {R"("password":"p")", R"("password"***)"},
      {R"({oops)", R"({***)"},
      // A second value after the first is never quoted.
      {R"({"a":1} {"token":"s"})", R"({"a":1} ***)"},
      {R"({"location":"x"} garbage)", R"({"location":"x"} ***)"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteReplyBody(c.body), c.quoted) << c.body;
}

TEST(QuoteReplyBody, DeepNestingIsScannedWithoutRecursion) {
  const std::string deep = std::string(200000, '[') + R"({"token":"s"})" + std::string(200000, ']');
  const std::string quoted = QuoteReplyBody(deep);
  EXPECT_EQ(quoted.find("\"s\""), std::string::npos);
  EXPECT_EQ(quoted.size(), deep.size() + 2);
}

}  // namespace
