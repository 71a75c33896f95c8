#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/call_guard.h"
#include "api/error.h"
#include "api/http_reply.h"
#include "support/tav_test.h"

using namespace tav;

namespace {

using tav_test::Error;
using tav_test::LogCapture;

// Lays the header lines out as they arrive: status line, optional Content-Type, then the empty
// line that ends the block. An empty content_type leaves that header out. The fixed url comes back
// in the text expected by ExceptionTexts.
HttpReply Reply(int status, const std::string& body, const std::string& content_type) {
  HttpReply reply;
  reply.status = status;
  reply.url = "GET /x";
  reply.body = body;
  reply.headers = {"HTTP/1.1 " + std::to_string(status) + " Whatever"};
  if (!content_type.empty()) reply.headers.push_back("Content-Type: " + content_type);
  reply.headers.push_back("");
  return reply;
}

// Null means that EnsureSuccess did not throw, so a test has to rule that out before it reads
// fields through the record. An exception of another type is not caught here and fails the test.
tav_error_t* RecordOf(const HttpReply& reply) {
  try {
    EnsureSuccess(reply);
  } catch (const TavErrorException& e) {
    return ErrorFromException(e);
  }
  return nullptr;
}

TEST(ErrorRecord, FreeAcceptsNull) { EXPECT_EQ(tav_error_free(nullptr), 0); }

TEST(ErrorRecord, OnlyTheRecordOfATimeOutSaysItTimedOut) {
  TavErrorException failure(TAV_ERROR_CONNECTION, "Timeout was reached");
  Error plain(ErrorFromException(failure));
  failure.timed_out = true;
  Error timed_out(ErrorFromException(failure));
  Error made(MakeError(TAV_ERROR_CONNECTION, "Timeout was reached"));
  EXPECT_EQ(tav_error_timed_out(plain.record), 0);
  EXPECT_EQ(tav_error_timed_out(timed_out.record), 1);
  EXPECT_EQ(tav_error_timed_out(made.record), 0);
  EXPECT_EQ(tav_error_timed_out(nullptr), 0);
  EXPECT_EQ(timed_out.code(), TAV_ERROR_CONNECTION);
  EXPECT_EQ(timed_out.message(), "Timeout was reached");
}

TEST(ErrorRecord, StatusToCode) {
  struct {
    unsigned status;
    int code;
  } cases[] = {{200, 0},  {204, 0},  {299, 0},  {302, 4},  {100, 4},  {401, 5}, {403, 5},
               {404, 16}, {400, 16}, {499, 16}, {500, 15}, {503, 15}, {600, 15}};
  // The values sit on the edges of the ranges: 299 still counts as success, 100 and 302 share code
  // 4, 401 and 403 are split off from the other 4xx codes, and 600 lands with the 5xx group.
  for (const auto& c : cases) EXPECT_EQ(HttpStatusToCode(c.status), c.code) << c.status;
}

// The three replies differ in the domain alone. AGENT_CORE and ACCESS give the special code, while
// MANAGEMENT falls back to what a plain 404 means, the client request error.
TEST(ErrorRecord, NotRegisteredRuleAppliesOnlyToServiceDomains) {
  const std::string body = R"({"domain":"AGENT_CORE","code":"AGENT_NOT_REGISTERED"})";
  Error record(RecordOf(Reply(404, body, "application/json")));
  // Has to be an ASSERT: the lines below dereference record.record, which would be null had the
  // reply passed as a success.
  ASSERT_FALSE(record.ok());
  EXPECT_EQ(record.code(), TAV_ERROR_NOT_REGISTERED);
  EXPECT_EQ(record.http_status(), 404);
  EXPECT_STREQ(record.record->domain, "AGENT_CORE");
  EXPECT_STREQ(record.record->server_code, "AGENT_NOT_REGISTERED");
  EXPECT_EQ(record.message(), body);

  Error access(RecordOf(Reply(404, R"({"domain":"ACCESS","code":"AGENT_NOT_REGISTERED"})", "application/json")));
  EXPECT_EQ(access.code(), TAV_ERROR_NOT_REGISTERED);
  Error other(RecordOf(Reply(404, R"({"domain":"MANAGEMENT","code":"AGENT_NOT_REGISTERED"})", "application/json")));
  EXPECT_EQ(other.code(), TAV_ERROR_CLIENT_REQUEST);
}

// With no JSON to read, the status in decimal takes the place of the server code. Domain and debug
// message stay null pointers in the C record, not empty strings, so a C caller must test them
// before use.
TEST(ErrorRecord, NonJsonReplyKeepsTheStatusAsServerCode) {
  Error record(RecordOf(Reply(503, "busy", "text/plain")));
  EXPECT_EQ(record.code(), TAV_ERROR_SERVER);
  EXPECT_STREQ(record.record->server_code, "503");
  EXPECT_EQ(record.record->domain, nullptr);
  EXPECT_EQ(record.record->debug_message, nullptr);
  EXPECT_EQ(record.message(), "busy");
}

// Members are judged one by one: a domain or code that is no string reads as empty, and so does a
// debug without a string msg, while its valid neighbours are kept. A body that fails to parse
// loses every member, even a domain that came before the error.
TEST(ErrorRecord, ParseErrorBodyCases) {
  struct {
    std::string content_type;
    std::string body;
    std::string domain, code, debug;
  } cases[] = {
      {"application/json", R"({"domain":"D","code":"C","debug":{"msg":"M"}})", "D", "C", "M"},
      {"application/json", R"({"domain":"D","debug":"just text"})", "D", "", ""},
      {"application/json", R"({"domain":7,"code":["x"],"debug":{"msg":1}})", "", "", ""},
      {"application/json", "", "", "", ""},
      {"application/json", "[1,2]", "", "", ""},
      {"application/json", "{not json", "", "", ""},
      // Bodies that are no valid JSON object read as unparsable, whatever they start with.
      {"application/json", R"({"domain":"AGENT_CORE","code":"X","n":1e999})", "", "", ""},
      {"application/json", R"({"domain":"AGENT_CORE","code":"X"} {"code":"Y"})", "", "", ""},
      // A member holding U+0000 would be cut short as a C string.
      {"application/json", R"({"domain":"AGENT_CORE\u0000x","code":"C","debug":{"msg":"a\u0000"}})", "", "C", ""},
      // A parameter after the type makes the line differ from the exact JSON line.
      {"application/json; charset=utf-8", R"({"domain":"D"})", "", "500", ""},
  };
  for (const auto& c : cases) {
    // Each case has status 500, so the "500" expected in the last row is the fallback for a reply
    // not taken as JSON. A JSON reply without a usable code leaves the server code empty instead.
    ErrorBody parsed = ParseErrorBody(Reply(500, c.body, c.content_type));
    EXPECT_EQ(parsed.domain, c.domain) << c.body;
    EXPECT_EQ(parsed.server_code, c.code) << c.body;
    EXPECT_EQ(parsed.debug_message, c.debug) << c.body;
  }
}

// Column 35 is the comma after 1e999, counted in the original body; in the masked text it would be
// column 32, as *** is three characters shorter than the secret. The string holding the raw
// control byte is masked through to the end of the body, so its closing quote and the brace are
// gone from the log line too.
TEST(ErrorRecord, UnparsableJsonBodyIsLoggedOnceWithoutSecrets) {
  LogCapture log(0);
  ParseErrorBody(Reply(500, "{\"access_token\":\"s3cret\",\"n\":1e999,\"x\":\"\x01 s3cret\"}", "application/json"));
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"level=err; message=can't parse json '{\"access_token\":\"***\",\"n\":1e999,"
                                     "\"x\":\"***': number out of range at line 1 column 35"});
}

// Masking reaches members at the top level and inside debug, and leaves the server code readable.
TEST(ErrorRecord, FailedReplyIsQuotedWithoutSecrets) {
  const std::string body = R"({"code":"InvalidClient","client_secret":"s3cret","debug":{"token":"s3cret"}})";
  const std::string quoted = R"({"code":"InvalidClient","client_secret":"***","debug":{"token":"***"}})";
  Error record(RecordOf(Reply(401, body, "application/json")));
  EXPECT_EQ(record.code(), TAV_ERROR_CREDENTIALS);
  EXPECT_STREQ(record.record->server_code, "InvalidClient");
  EXPECT_EQ(record.message(), quoted);
  // Built straight from the reply, without EnsureSuccess, so the exception text has to be masked
  // on this path as well.
  const TavErrorException e(Reply(401, body, "application/json"));
  EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
  EXPECT_NE(std::string(e.what()).find("\n\tBody: " + quoted + "\n"), std::string::npos) << e.what();
}

// An empty description is replaced by the default text of the code. An exception made from a reply
// lists the reply's fields instead of a description and keeps the Debug Message label even with
// nothing to show. NotImplementedException names the method in what() only; its description stays
// general.
TEST(ErrorRecord, ExceptionTexts) {
  TavErrorException plain(TAV_ERROR_CONNECTION, "");
  EXPECT_EQ(plain.description, "Connection error");
  EXPECT_STREQ(plain.what(), "\n\tError Code: 3\n\tDescription: Connection error");

  TavErrorException from_reply(Reply(404, R"({"domain":"D","code":"C"})", "application/json"));
  EXPECT_STREQ(from_reply.what(),
               "\n\tError Code: 16\n\tDomain: D\n\tCode: C\n\tURL: GET /x\n\tHTTP Status: 404\n\tBody: "
               "{\"domain\":\"D\",\"code\":\"C\"}\n\tDebug Message: ");

  NotImplementedException missing("Ping");
  EXPECT_EQ(missing.code, TAV_ERROR_NOT_IMPLEMENTED);
  EXPECT_EQ(missing.description, "Method is not implemented yet");
  EXPECT_STREQ(missing.what(), "\n\tError Code: 8\n\tDescription: Ping not implemented.");
}

// An abort carried up as a value gives the record and the log line its thrown exception
// gave through the call guard.
TEST(ErrorRecord, AbortCarriedAsAValueIsRecordedAsItsException) {
  for (const AbortEnd end : {AbortEnd::kCutOff, AbortEnd::kRetryWait, AbortEnd::kThread}) {
    std::vector<std::string> thrown_lines;
    std::vector<std::string> carried_lines;
    tav_error_t* thrown = nullptr;
    tav_error_t* carried = nullptr;
    {
      LogCapture log(0);
      thrown = RunGuarded([end] { throw AbortException(end); });
      thrown_lines = log.Lines();
    }
    {
      LogCapture log(0);
      carried = RecordAbort(end);
      carried_lines = log.Lines();
    }
    Error first(thrown), second(carried);
    EXPECT_EQ(second.code(), TAV_ERROR_ABORTED);
    EXPECT_EQ(second.code(), first.code());
    EXPECT_EQ(second.message(), first.message());
    EXPECT_EQ(second.message(), AbortText(end));
    EXPECT_EQ(carried_lines, thrown_lines);
    EXPECT_EQ(carried_lines.size(), 1u);
    EXPECT_STREQ(AbortWhat(end), AbortException(end).what());
  }
}

// A code without a default text still gives a record with an empty string, not a null message, so
// a C caller can print it unchecked.
TEST(ErrorRecord, MakeErrorUsesDefaultTextOrEmptyString) {
  Error connection(MakeError(TAV_ERROR_CONNECTION));
  EXPECT_EQ(connection.message(), "Connection error");
  Error unsupported(MakeError(TAV_ERROR_UNSUPPORTED_PROTOCOL));
  ASSERT_NE(unsupported.raw_message(), nullptr);
  EXPECT_STREQ(unsupported.raw_message(), "");
  EXPECT_EQ(ErrorCodeText(99), "");
  EXPECT_EQ(ErrorCodeText(12), "Operation was aborted by from client's side");
}

// The std::invalid_argument and std::runtime_error cases share one log prefix but get codes 6 and
// 7, so the type decides the code while the message is what() unchanged. Each failure must log
// exactly one line.
TEST(CallGuard, TranslatesEachKindOfException) {
  struct {
    std::function<void()> operation;
    int code;
    std::string message;
    std::string log_start;
  } cases[] = {
      {[] { throw TavErrorException(TAV_ERROR_CREDENTIALS, ""); }, 5, "Incorrect credentials",
       "level=err; message=tav error: \n\tError Code: 5"},
      {[] { throw std::bad_alloc(); }, 2, "Not enough memory", "level=err; message=allocation has failed: "},
      {[] { throw std::invalid_argument("bad"); }, 6, "bad", "level=err; message=internal error has occurred: bad"},
      {[] { throw std::runtime_error("broken"); }, 7, "broken",
       "level=err; message=internal error has occurred: broken"},
  };
  for (const auto& c : cases) {
    LogCapture log(0);
    Error record(RunGuarded(c.operation));
    EXPECT_EQ(record.code(), c.code);
    EXPECT_EQ(record.message(), c.message);
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // A result of 0 from rfind with position 0 means that the line starts with the text. Only the
    // start is compared because the bad_alloc line ends in a text that depends on the standard
    // library.
    EXPECT_EQ(lines[0].rfind(c.log_start, 0), 0u) << lines[0];
  }
  EXPECT_EQ(RunGuarded([] {}), nullptr);
}

// "abc" needs 4 bytes with its terminator. Size 3 fails, yet required is set to 4 and the buffer
// keeps its old content, so a caller can allocate and call again.
TEST(CallGuard, CopyStringOutReportsTheSizeFirst) {
  char buffer[8] = "xxxxxxx";
  unsigned required = 0;
  Error too_small(RunGuarded([&] { CopyStringOut("abc", buffer, 3, &required); }));
  EXPECT_EQ(too_small.code(), TAV_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(required, 4u);
  EXPECT_STREQ(buffer, "xxxxxxx");

  Error fits(RunGuarded([&] { CopyStringOut("abc", buffer, 4, &required); }));
  EXPECT_TRUE(fits.ok());
  EXPECT_STREQ(buffer, "abc");

  // The stated size of 4 would be enough, so the null pointer alone causes this error.
  Error no_buffer(RunGuarded([&] { CopyStringOut("abc", nullptr, 4, &required); }));
  EXPECT_EQ(no_buffer.code(), TAV_ERROR_NULL_POINTER);
}

}  // namespace
