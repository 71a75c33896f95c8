#include "api/http_request.h"
#include "support/tav_test.h"

using namespace tav;

namespace {

using tav_test::Error;

// The record returned by the release is freed as well. unique_ptr skips its deleter for a null
// pointer, so a failed allocation does not lead to a release of null, which is an error.
struct RequestDeleter {
  void operator()(tav_http_request_t* request) const { tav_error_free(tav_http_request_free(request)); }
};
using RequestPtr = std::unique_ptr<tav_http_request_t, RequestDeleter>;

// A failed allocation is only noted, not fatal, and gives an empty pointer; a caller that goes on
// to dereference it relies on success.
RequestPtr Alloc(const char* method, const char* path, const char* body, unsigned length) {
  tav_http_request_t* request = nullptr;
  EXPECT_TAV_OK(tav_http_request_alloc(method, path, body, length, &request));
  return RequestPtr(request);
}

TEST(HttpRequest, AllocKeepsEveryBodyByte) {
  RequestPtr empty = Alloc("GET", "/x", nullptr, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->method, "GET");
  EXPECT_EQ(empty->path, "/x");
  EXPECT_TRUE(empty->body.empty());
  EXPECT_FALSE(empty->sso);
  EXPECT_EQ(empty->timeout_ms, 0);

  // The 5 counts the zero byte inside the body, so the body must be copied by length and not as a
  // C string.
  RequestPtr binary = Alloc("POST", "/y", "ab\0cd", 5);
  EXPECT_EQ(binary->body, std::string("ab\0cd", 5));
}

// A null body is refused with length 3 but accepted with length 0, as the other tests do. Line
// breaks in the method or path are refused because they would end the request line early and let
// the rest pass as a header.
TEST(HttpRequest, NullAndBadArgumentsLeaveTheOutputAlone) {
  // This address is only compared, never dereferenced; a stray write to out in any refused call
  // would replace it.
  tav_http_request_t* sentinel = reinterpret_cast<tav_http_request_t*>(0x1);
  tav_http_request_t* out = sentinel;
  struct {
    const char* method;
    const char* path;
    const char* body;
    unsigned length;
    tav_http_request_t** out;
    int code;
  } cases[] = {
      {nullptr, "/x", nullptr, 0, &out, TAV_ERROR_NULL_POINTER},
      {"GET", nullptr, nullptr, 0, &out, TAV_ERROR_NULL_POINTER},
      {"GET", "/x", nullptr, 3, &out, TAV_ERROR_NULL_POINTER},
      {"GET", "/x", nullptr, 0, nullptr, TAV_ERROR_NULL_POINTER},
      {"GET", "/x\r\nX-Injected: 1", nullptr, 0, &out, TAV_ERROR_INVALID_ARGUMENT},
      {"GET /x HTTP/1.1\n", "/x", nullptr, 0, &out, TAV_ERROR_INVALID_ARGUMENT},
  };
  for (const auto& c : cases) {
    Error record(tav_http_request_alloc(c.method, c.path, c.body, c.length, c.out));
    EXPECT_EQ(record.code(), c.code);
    EXPECT_EQ(out, sentinel);
  }
}

// No URL carries a blank or a control character: such a path is refused when the request
// is made, naming where, as it would only fail once sent.
TEST(HttpRequest, PathWithABlankOrAControlCharacterIsRefusedNamingTheOffset) {
  const struct {
    const char* path;
    const char* message;  // "" for a path that is kept
  } cases[] = {
      {"/a b", "path holds a blank or a control character at offset 2"},
      {" /x", "path holds a blank or a control character at offset 0"},
      {"/x?q=\t", "path holds a blank or a control character at offset 5"},
      {"/\x01", "path holds a blank or a control character at offset 1"},
      {"/x\x7f", "path holds a blank or a control character at offset 2"},
      {"/x\r", "path can't contain a line break"},
      {"/a%20b?q=%7E&r=\xc3\xa9", ""},
  };
  for (const auto& c : cases) {
    tav_http_request_t* request = nullptr;
    Error record(tav_http_request_alloc("GET", c.path, nullptr, 0, &request));
    RequestPtr kept(request);
    if (c.message[0] == '\0') {
      EXPECT_TRUE(record.ok()) << c.path << ": " << record.message();
      EXPECT_TRUE(kept);
    } else {
      EXPECT_EQ(record.code(), TAV_ERROR_INVALID_ARGUMENT) << c.path;
      EXPECT_EQ(record.message(), c.message) << c.path;
      EXPECT_FALSE(kept);
    }
  }
}

// Setting a name again adds a second line and does not replace the first. An empty value is valid
// and leaves "X-Empty: " with its trailing space.
TEST(HttpRequest, HeadersAreAppendedInOrderAndLineBreaksRefused) {
  RequestPtr request = Alloc("GET", "/x", nullptr, 0);
  EXPECT_TAV_OK(tav_http_request_set_header(request.get(), "X-A", "1"));
  EXPECT_TAV_OK(tav_http_request_set_header(request.get(), "X-A", "2"));
  EXPECT_TAV_OK(tav_http_request_set_header(request.get(), "X-Empty", ""));
  EXPECT_EQ(request->headers, (std::vector<std::string>{"X-A: 1", "X-A: 2", "X-Empty: "}));

  // Besides line breaks, a colon in the name is refused: "X:B" would be read as a header X whose
  // value starts with B.
  struct {
    const char* name;
    const char* value;
    int code;
  } refused[] = {{"X-B", "1\r\nX-Injected: 1", TAV_ERROR_INVALID_ARGUMENT},
                 {"X-B\n", "1", TAV_ERROR_INVALID_ARGUMENT},
                 {"", "1", TAV_ERROR_INVALID_ARGUMENT},
                 {"X:B", "1", TAV_ERROR_INVALID_ARGUMENT},
                 {nullptr, "1", TAV_ERROR_NULL_POINTER},
                 {"X-B", nullptr, TAV_ERROR_NULL_POINTER}};
  for (const auto& c : refused) {
    Error record(tav_http_request_set_header(request.get(), c.name, c.value));
    EXPECT_EQ(record.code(), c.code);
  }
  // Still the three headers from above, so none of the refused calls stored a part of its line.
  EXPECT_EQ(request->headers.size(), 3u);
}

TEST(HttpRequest, PoliciesTimeoutAndProgress) {
  RequestPtr request = Alloc("PUT", "/x", "b", 1);
  EXPECT_TAV_OK(tav_http_request_set_retry_policy(request.get(), 900, nullptr, nullptr));
  EXPECT_EQ(request->retry_policy.time_budget_ms, 900u);
  EXPECT_TAV_OK(tav_http_request_set_reconnection_policy(
      request.get(), 300, [](const tav_error_t*, unsigned, void*) -> unsigned char { return 0; }, nullptr));
  // The reconnection policy is kept in the same field as the retry policy, so the later call wins:
  // 900 becomes 300.
  EXPECT_EQ(request->retry_policy.time_budget_ms, 300u);
  EXPECT_TRUE(request->retry_policy.decide);
  EXPECT_TAV_OK(tav_http_request_set_timeout(request.get(), 0));
  EXPECT_EQ(request->timeout_ms, 0);
  // 4000000000 is above 2147483647, the largest signed 32-bit value, so the field has to be wider
  // or the timeout would turn negative.
  EXPECT_TAV_OK(tav_http_request_set_timeout(request.get(), 4000000000u));
  EXPECT_EQ(request->timeout_ms, 4000000000);
  auto progress = [](unsigned, unsigned, unsigned, unsigned, unsigned char*, void*) {};
  EXPECT_TAV_OK(tav_http_request_set_progress_callback(request.get(), progress, nullptr));
  EXPECT_NE(request->progress_callback, nullptr);

  for (tav_error_t* record :
       {tav_http_request_set_retry_policy(nullptr, 1, nullptr, nullptr), tav_http_request_set_timeout(nullptr, 1),
        tav_http_request_set_progress_callback(nullptr, nullptr, nullptr), tav_http_request_free(nullptr)}) {
    Error owned(record);
    EXPECT_EQ(owned.code(), TAV_ERROR_NULL_POINTER);
  }
}

long long NoSource(void*, long long, void*, size_t) { return 0; }
int NoSink(void*, long long, const void*, size_t) { return 0; }

TEST(HttpRequest, BodySourceAndResponseSinkAreCheckedAndCleared) {
  int marker = 0;
  RequestPtr request = Alloc("PUT", "/x", nullptr, 0);
  const struct {
    long long length;
    tav_body_source_callback_t callback;
    int code;
    long long kept_length;  // source_length afterwards
  } cases[] = {
      {-2, NoSource, TAV_ERROR_INVALID_ARGUMENT, -1}, {-1, NoSource, TAV_OK, -1}, {0, NoSource, TAV_OK, 0},
      {1LL << 40, NoSource, TAV_OK, 1LL << 40},       {-2, nullptr, TAV_OK, -1},  // clearing looks at no length
  };
  for (const auto& c : cases) {
    Error record(tav_http_request_set_body_source(request.get(), c.length, c.callback, &marker));
    EXPECT_EQ(record.code(), c.code) << c.length;
    EXPECT_EQ(request->streams.source_length, c.kept_length) << c.length;
  }
  EXPECT_EQ(request->streams.source, nullptr);
  EXPECT_EQ(request->streams.source_user_data, nullptr);

  // A request with a body of its own would be ambiguous about which body to send.
  RequestPtr with_body = Alloc("PUT", "/x", "b", 1);
  Error ambiguous(tav_http_request_set_body_source(with_body.get(), 1, NoSource, nullptr));
  EXPECT_EQ(ambiguous.code(), TAV_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(with_body->streams.source, nullptr);

  EXPECT_TAV_OK(tav_http_request_set_response_sink(request.get(), NoSink, &marker));
  EXPECT_EQ(request->streams.sink, &NoSink);
  EXPECT_EQ(request->streams.sink_user_data, &marker);
  EXPECT_TAV_OK(tav_http_request_set_response_sink(request.get(), nullptr, &marker));
  EXPECT_EQ(request->streams.sink, nullptr);

  for (tav_error_t* record : {tav_http_request_set_body_source(nullptr, 0, NoSource, nullptr),
                              tav_http_request_set_response_sink(nullptr, NoSink, nullptr)}) {
    Error owned(record);
    EXPECT_EQ(owned.code(), TAV_ERROR_NULL_POINTER);
  }
}

}  // namespace
