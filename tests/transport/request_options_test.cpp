// The pure steps of an agent exchange: URL joining, the method table and the location
// parser.
#include <gtest/gtest.h>

#include "api/error.h"
#include "support/failure_of.h"
#include "support/tav_test.h"
#include "transport/agent_connection.h"

using namespace tav;

namespace {

using tav_test::FailureOf;
TEST(JoinUrl, PutsOneSlashAtTheSeam) {
  struct Case {
    const char* base;
    const char* path;
    const char* joined;
  } cases[] = {
      {"https://127.0.0.1:7770/", "/idp/token", "https://127.0.0.1:7770/idp/token"},
      {"http://localhost", "api/x", "http://localhost/api/x"},
      {"http://localhost", "/api/x", "http://localhost/api/x"},
      {"http://localhost/", "api/x", "http://localhost/api/x"},
      {"", "/api/x", "/api/x"},
      {"http://localhost/", "", "http://localhost/"},
      {"", "", ""},
      {"http://h//", "/x", "http://h//x"},  // only one character is looked at on each side
  };
  for (const Case& c : cases) EXPECT_EQ(JoinUrl(c.base, c.path), c.joined) << c.base << " + " << c.path;
}

// PUT, DELETE and PATCH share CURLOPT_CUSTOMREQUEST, so the option alone does not tell them apart;
// whoever sets it must still give libcurl the method's name.
TEST(MethodOption, MapsTheKnownMethodsExactly) {
  struct Case {
    const char* method;
    CURLoption option;
  } cases[] = {
      {"GET", CURLOPT_HTTPGET},          {"POST", CURLOPT_POST},
      {"PUT", CURLOPT_CUSTOMREQUEST},    {"HEAD", CURLOPT_NOBODY},
      {"DELETE", CURLOPT_CUSTOMREQUEST}, {"PATCH", CURLOPT_CUSTOMREQUEST},
  };
  for (const Case& c : cases) EXPECT_EQ(MethodOption(c.method), c.option) << c.method;

  // The match is on case and on the whole string, so "get" and "GET " are refused just like a
  // method outside the table.
  for (const char* unknown : {"get", "OPTIONS", "", "GET "}) {
    const TavErrorException e = FailureOf([&] { MethodOption(unknown); }, unknown);
    EXPECT_EQ(e.code, TAV_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(e.description, "Invalid argument is provided");
  }
}

TEST(ParseLocation, ReturnsTheLocationMember) {
  EXPECT_EQ(ParseLocation(" {\"location\":\"http://127.0.0.1:7770\",\"other\":1}\r\n"), "http://127.0.0.1:7770");
  // An empty location is still a string and is returned as it is; judging it is left to the
  // caller.
  EXPECT_EQ(ParseLocation(R"({"location":""})"), "");
}

// Three kinds of body end in the same error code: text that does not parse, a root that is no
// object, and an object whose location is missing or of another type. Columns count from 1: in the
// garbage case the object takes 16 characters and a blank, so the error stands at column 18.
TEST(ParseLocation, RejectsBodiesWithoutAStringLocation) {
  struct Case {
    const char* body;
    const char* quoted;    // the description: the body without secrets
    const char* log_line;  // the whole line
  } cases[] = {
      {"not json", "not json", "level=err; message=can't parse json 'not json': syntax error at line 1 column 2"},
      {"[1]", "[1]", "level=err; message=can't parse json '[1]': "},
      // Only blanks may follow the value.
      {R"({"location":"x"} garbage)", R"({"location":"x"} ***)",
       R"(level=err; message=can't parse json '{"location":"x"} ***': syntax error at line 1 column 18)"},
      {R"({"location":"x","n":1e999})", R"({"location":"x","n":1e999})",
       R"(level=err; message=can't parse json '{"location":"x","n":1e999}': number out of range at line 1 column 26)"},
      {R"({"loc":"x","token":"t"})", R"({"loc":"x","token":"***"})",
       R"(level=err; message=can't find 'location' field in json '{"loc":"x","token":"***"}')"},
      {R"({"location":7})", R"({"location":7})",
       R"(level=err; message=can't find 'location' field in json '{"location":7}')"},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case keeps earlier lines out, and comparing the whole vector also
    // fails when a second line is logged.
    tav_test::LogCapture log(0);
    const TavErrorException e = FailureOf([&] { ParseLocation(c.body); }, c.body);
    EXPECT_EQ(e.code, TAV_ERROR_BAD_RESPONSE);
    EXPECT_EQ(e.description, c.quoted);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{c.log_line}) << c.body;
  }
  // Read as a C string or by libcurl, it would be "http://a".
  const TavErrorException nul = FailureOf([] { ParseLocation(R"({"location":"http://a\u0000@evil"})"); });
  EXPECT_EQ(nul.code, TAV_ERROR_BAD_RESPONSE);
  EXPECT_EQ(nul.description, "reply member 'location' holds a NUL character");
}

}  // namespace
