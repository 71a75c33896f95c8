/*
 * Checks how a received HTTP response is read, partly through StatusText on an HttpReply and
 * partly through the exported tav_http_response functions on responses built by hand. The exports
 * return an error record and deliver their data through out pointers or callbacks that get a
 * caller's user pointer. Each response is owned by a ResponseHolder, which must outlive the calls
 * made on it.
 */
#include <cstring>

#include "api/http_reply.h"
#include "support/tav_test.h"

using namespace tav;

namespace {

using tav_test::Error;

// Allocated with new because the response is released by tav_http_response_free; the caller has to
// put the result into a ResponseHolder at once or it leaks.
tav_http_response_t* Response(std::vector<std::string> headers, std::string body = "") {
  auto* response = new tav_http_response_t;
  response->status = 200;
  response->headers = std::move(headers);
  response->body = std::move(body);
  return response;
}

// Release may itself return an error record, so that is freed too; tav_error_free accepts the null
// of a successful release. A copy of the holder would free the same response twice, so create it
// in place.
struct ResponseHolder {
  tav_http_response_t* response;
  ~ResponseHolder() { tav_error_free(tav_http_response_free(response)); }
};

// Together the cases pin this form: "HTTP/1.", one character that is no line break, a space,
// exactly three digits, a space, then the text up to a line break. The search may start inside the
// line and goes on after a failed try, so "HTTP/1.1 abc HTTP/1.0 500 Bad" gives "Bad". The strings
// with a zero byte need their explicit length, or they would end at that byte.
TEST(HttpResponse, StatusTextIsTheReasonOfTheFirstHttp1StatusInTheLine) {
  struct {
    std::vector<std::string> headers;
    std::string text;
  } cases[] = {
      {{"HTTP/1.1 200 OK"}, "OK"},
      {{"HTTP/1.0 503 Service Unavailable", "X: y"}, "Service Unavailable"},
      {{"HTTP/1.1 200 OK\r\n"}, "OK"},
      {{"HTTP/1.x 200 a\nb"}, "a"},
      {{"HTTP/1.1 200 \rOK"}, ""},
      {{"HTTP/1.1 200 "}, ""},
      {{std::string("HTTP/1.1 200 O\0K", 16)}, std::string("O\0K", 3)},
      {{std::string("HTTP/1.\0 200 OK", 15)}, "OK"},
      {{"HTTP/1.  200 OK"}, "OK"},
      {{"garbage HTTP/1.1 404 Not Found"}, "Not Found"},
      {{"HTTP/1.HTTP/1.1 200 OK"}, "OK"},
      {{"HTTP/1.1 abc HTTP/1.0 500 Bad"}, "Bad"},
      {{"HTTP/1.1 200 OK HTTP/1.0 500 Bad"}, "OK HTTP/1.0 500 Bad"},
      // No match: the whole line.
      {{"HTTP/2 200"}, "HTTP/2 200"},
      {{"HTTP/1.1 200"}, "HTTP/1.1 200"},
      {{"HTTP/1.1 20 OK"}, "HTTP/1.1 20 OK"},
      {{"HTTP/1.1 2000 OK"}, "HTTP/1.1 2000 OK"},
      {{"HTTP/1.1 2a0 OK"}, "HTTP/1.1 2a0 OK"},
      {{"HTTP/1.11 200 OK"}, "HTTP/1.11 200 OK"},
      {{"HTTP/1.1 200\tOK"}, "HTTP/1.1 200\tOK"},
      {{"HTTP/1.\n 200 OK"}, "HTTP/1.\n 200 OK"},
      {{"http/1.1 200 OK"}, "http/1.1 200 OK"},
      {{""}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    HttpReply reply;
    reply.headers = c.headers;
    // The check for empty headers protects front(), which is undefined on an empty vector.
    EXPECT_EQ(StatusText(reply), c.text) << (c.headers.empty() ? "" : c.headers.front());
  }
}

// The first line matches and loses its 13 leading characters; the second has no status and comes
// back whole, so both give the same 102400 characters. A matcher that recursed for each character
// could run out of stack here.
TEST(HttpResponse, StatusLineOfAHundredKilobytes) {
  const std::string reason(100 * 1024, 'r');
  for (const std::string& line : {"HTTP/1.1 200 " + reason, reason}) {
    ResponseHolder holder{Response({line})};
    std::vector<char> buffer(line.size() + 1);
    unsigned required = 0;
    EXPECT_TAV_OK(tav_http_response_get_status_line(holder.response, buffer.data(),
                                                    static_cast<unsigned>(buffer.size()), &required));
    EXPECT_EQ(std::string(buffer.data()), reason);
  }
}

TEST(HttpResponse, StatusLineExport) {
  ResponseHolder ok{Response({"HTTP/1.1 200 OK", "Content-Type: text/plain", ""})};
  char buffer[8];
  // Filling with x makes the later comparison of all 8 bytes meaningful: the export has to clear
  // the rest of the buffer after "OK", not just write one terminator.
  std::memset(buffer, 'x', sizeof buffer);
  unsigned required = 0;
  Error too_small(tav_http_response_get_status_line(ok.response, buffer, 2, &required));
  EXPECT_EQ(too_small.code(), TAV_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(required, 3u);
  EXPECT_TAV_OK(tav_http_response_get_status_line(ok.response, buffer, sizeof buffer, &required));
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string("OK\0\0\0\0\0\0", 8));

  ResponseHolder empty{Response({})};
  // The 99 shows that a response without a status line is refused before the required size is
  // written.
  required = 99;
  Error no_line(tav_http_response_get_status_line(empty.response, buffer, sizeof buffer, &required));
  EXPECT_EQ(no_line.code(), TAV_ERROR_BAD_RESPONSE);
  EXPECT_EQ(no_line.message(), "status line is empty");
  EXPECT_EQ(required, 99u);
}

// A header counts only with a colon, a space and something after them, so "X-Empty: " and
// "X-Short:a" are skipped. Exactly one space is removed: of the three before "padded" two remain,
// and the trailing one is kept.
TEST(HttpResponse, EnumHeadersSkipsLinesWithoutValue) {
  ResponseHolder holder{Response({"HTTP/1.1 200 OK", "Content-Type: application/json", "X-Empty: ", "X-Short:a",
                                  "X-Spaces:   padded ", "no colon here", ""})};
  std::vector<std::pair<std::string, std::string>> seen;
  EXPECT_TAV_OK(tav_http_response_enum_headers(
      holder.response,
      [](const char* name, const char* value, void* user) {
        // The pair copies both strings, so nothing here relies on the pointers after the callback
        // returns.
        static_cast<decltype(seen)*>(user)->emplace_back(name, value);
      },
      &seen));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(std::string("Content-Type"), std::string("application/json")));
  EXPECT_EQ(seen[1], std::make_pair(std::string("X-Spaces"), std::string("  padded ")));
}

TEST(HttpResponse, BodyIsDeliveredOnceEvenWhenEmpty) {
  for (std::string body : {std::string(), std::string("a\0b", 3)}) {
    ResponseHolder holder{Response({"HTTP/1.1 200 OK"}, body)};
    int calls = 0;
    std::string received;
    // The callback is a plain function pointer and cannot capture, so the counter and the result
    // travel through user.
    struct Sink {
      int* calls;
      std::string* received;
    } sink{&calls, &received};
    EXPECT_TAV_OK(tav_http_response_get_body(
        holder.response,
        [](const void* bytes, unsigned length, void* user) {
          auto* s = static_cast<Sink*>(user);
          ++*s->calls;
          // The length has to be passed on: the second body holds a zero byte, and reading it as a
          // C string would give just "a".
          s->received->assign(static_cast<const char*>(bytes), length);
        },
        &sink));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(received, body);
  }
}

// All seven calls run while the list is built, before the loop takes ownership of their records.
// Freeing a null response is an error, unlike tav_error_free(nullptr). The holder's response must
// still answer normally afterwards.
TEST(HttpResponse, NullArguments) {
  ResponseHolder holder{Response({"HTTP/1.1 200 OK"})};
  int status = 0;
  char buffer[4];
  unsigned required = 0;
  for (tav_error_t* record :
       {tav_http_response_get_status_code(nullptr, &status),
        tav_http_response_get_status_code(holder.response, nullptr),
        tav_http_response_get_status_line(holder.response, nullptr, 4, &required),
        tav_http_response_get_status_line(holder.response, buffer, 4, nullptr),
        tav_http_response_enum_headers(holder.response, nullptr, nullptr),
        tav_http_response_get_body(holder.response, nullptr, nullptr), tav_http_response_free(nullptr)}) {
    Error owned(record);
    EXPECT_EQ(owned.code(), TAV_ERROR_NULL_POINTER);
  }
  EXPECT_TAV_OK(tav_http_response_get_status_code(holder.response, &status));
  EXPECT_EQ(status, 200);
}

}  // namespace
