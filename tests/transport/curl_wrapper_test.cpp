// The libcurl wrapper of serverless mode and the option steps both transports share,
// against the stand-in service's loopback listener.
#include "transport/curl_wrapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "api/error.h"
#include "support/agent_sim.h"
#include "support/failure_of.h"
#include "support/tav_test.h"

using namespace tav;

namespace {

using tav_test::AgentSim;
using tav_test::FailureOf;
using tav_test::FailureText;
using tav_test::LogCapture;
using tav_test::SimReply;
using tav_test::SimRequest;

// Each printed entry ends in "; ", and the number shown for Authorization is the length of the
// whole line: 13 for the name, 2 for ": " and 20 for the value make 35. Names match by exact case,
// so "content-type" is dropped, and Proxy-Authorization is left out without even a length.
TEST(PrintHeaders, ShowsOnlyHarmlessLinesAndTheLengthOfAuthorization) {
  struct Case {
    std::vector<std::string> lines;
    const char* printed;
  } cases[] = {
      {{"Authorization: 12345678901234567890", "X-Other: 1"}, "Authorization: 35; "},
      {{"Content-Type: application/json", "Content-Length: 2", "Accept: */*"},
       "Content-Type: application/json; Content-Length: 2; "},
      {{"content-type: text/plain", "Proxy-Authorization: Basic abc", "HTTP/1.1 200 OK", ""}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(PrintHeaders(c.lines), c.printed);
}

// CURLE_OK passes silently; another code becomes a Curl::Exception whose text is the step, ": "
// and libcurl's own wording for the code.
TEST(CurlException, NamesTheStepAndLibcurlsText) {
  EXPECT_NO_THROW(CheckCurlCode(CURLE_OK, "Step::setopt::CURLOPT_URL"));
  EXPECT_EQ(FailureText<Curl::Exception>([] { CheckCurlCode(CURLE_COULDNT_CONNECT, "Step::setopt::CURLOPT_URL"); }),
            std::string("Step::setopt::CURLOPT_URL: ") + curl_easy_strerror(CURLE_COULDNT_CONNECT));
}

struct ProgressSeen {
  unsigned values[4] = {};
  void* user_data = nullptr;
};

// Sets the abort flag so that the test can see it come back as the trampoline's return value.
void RecordProgress(unsigned download_total, unsigned downloaded, unsigned upload_total, unsigned uploaded,
                    unsigned char* abort, void* user_data) {
  auto* seen = static_cast<ProgressSeen*>(user_data);
  seen->values[0] = download_total;
  seen->values[1] = downloaded;
  seen->values[2] = upload_total;
  seen->values[3] = uploaded;
  seen->user_data = user_data;
  *abort = 1;
}

// The four values differ, so swapped arguments would show. The totals lie above 32 bits: 2^32 + 1
// must arrive as 1 and 2^32 + 3 as 3. libcurl ends a transfer when its progress callback returns
// non-zero, hence the check on the result.
TEST(ProgressTrampoline, PassesTheLow32BitsInOrderAndReturnsTheAbortFlag) {
  ProgressSeen seen;
  TavRequest request;
  request.progress_callback = &RecordProgress;
  request.progress_user_data = &seen;
  const curl_off_t high = curl_off_t{1} << 32;
  EXPECT_NE(ProgressTrampoline(&request, high + 1, 2, high + 3, 4), 0);
  EXPECT_EQ(seen.values[0], 1u);
  EXPECT_EQ(seen.values[1], 2u);
  EXPECT_EQ(seen.values[2], 3u);
  EXPECT_EQ(seen.values[3], 4u);
  EXPECT_EQ(seen.user_data, &seen);
}

// Members are destroyed in reverse order, so the handle goes before the listener it talks to, and
// the settings object goes last.
class CurlPerform : public ::testing::Test {
 protected:
  std::string Url(const std::string& path) const { return sim_.Location() + path; }
  // Expects exactly one request since the last ClearRequests(). EXPECT_EQ does not stop the test,
  // so an empty request is returned instead of indexing an empty vector.
  SimRequest OnlyRequest() const {
    std::vector<SimRequest> requests = sim_.Requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? SimRequest{} : requests[0];
  }

  tav_test::SettingsReset settings_;
  AgentSim sim_;
  Curl curl_{true, true};
};

// One handle serves all four methods in turn, so a body or method left over from the previous
// exchange would show up in the next. An empty body must still be announced with Content-Length 0;
// the POST body gives 7.
TEST_F(CurlPerform, SendsTheBodyWithEveryMethodButHead) {
  struct Case {
    const char* method;
    const char* body;
  } cases[] = {{"GET", ""}, {"POST", "{\"a\":1}"}, {"DELETE", "x"}, {"PUT", ""}};
  for (const Case& c : cases) {
    sim_.ClearRequests();
    HttpReply reply = curl_.Perform(c.method, Url("/things"), {}, c.body, 0);
    EXPECT_EQ(reply.url, std::string(c.method) + " " + Url("/things"));
    SimRequest seen = OnlyRequest();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.Header("Content-Length"), std::to_string(std::string(c.body).size())) << c.method;
  }
}

// The scripted Content-Type must not appear in the result: for HEAD the header list stays empty,
// unlike the GET exchanges below.
TEST_F(CurlPerform, HeadReturnsTheStatusOnly) {
  SimReply reply;
  reply.status = 204;
  reply.content_type = "application/json";
  sim_.Script("/head", reply);
  HttpReply got = curl_.Perform("HEAD", Url("/head"), {}, "", 0);
  EXPECT_EQ(got.status, 204);
  EXPECT_TRUE(got.body.empty());
  EXPECT_TRUE(got.headers.empty());
  EXPECT_EQ(OnlyRequest().method, "HEAD");
}

TEST_F(CurlPerform, ReturnsEveryHeaderLineAndLogsOnlyHarmlessOnes) {
  SimReply scripted;
  scripted.status = 404;
  scripted.body = "{}";
  scripted.content_type = "application/json";
  scripted.retry_after_s = 3;
  sim_.Script("/headers", scripted);
  LogCapture log(2);

  HttpReply reply = curl_.Perform("GET", Url("/headers"), {"Authorization: 12345678901234567890", "X-Other: 1"}, "", 0);
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, "{}");
  EXPECT_EQ(reply.retry_after_ms, 3000);
  // Fatal, because front() and back() below need a filled vector. Three is the least here: the
  // status line, Content-Type and the blank line that ends the headers.
  ASSERT_GE(reply.headers.size(), 3u);
  EXPECT_EQ(reply.headers.front().rfind("HTTP/1.1 404", 0), 0u) << reply.headers.front();
  EXPECT_EQ(reply.headers.back(), "");
  EXPECT_NE(std::find(reply.headers.begin(), reply.headers.end(), "Content-Type: application/json"),
            reply.headers.end());
  EXPECT_EQ(OnlyRequest().Header("X-Other"), "1");

  std::vector<std::string> lines = log.Matching("> GET ");
  ASSERT_EQ(lines.size(), 1u);
  // The logged request and response headers both go through the PrintHeaders filter, so X-Other
  // reaches the service but not the log, and Authorization shows as 35, its line length.
  EXPECT_EQ(lines[0], "level=inf; message=> GET " + Url("/headers") + " [Authorization: 35; ] > 404 [ " +
                          PrintHeaders(reply.headers) + "]");
  EXPECT_EQ(lines[0].find("1234567890"), std::string::npos);
}

TEST_F(CurlPerform, UsesTheStoredProxyUntilItIsCleared) {
  curl_.SetProxy(sim_.Location());
  for (int i = 0; i < 2; ++i) curl_.Perform("GET", "http://upstream.invalid/through", {}, "", 0);
  std::vector<SimRequest> proxied = sim_.Requests();
  ASSERT_EQ(proxied.size(), 2u);
  for (const SimRequest& seen : proxied) EXPECT_EQ(seen.target, "http://upstream.invalid/through");

  // An empty proxy also overrides the environment's.
  tav_test::ScopedEnv env_proxy("http_proxy", "http://127.0.0.1:1");
  curl_.SetProxy("");
  sim_.ClearRequests();
  // Had the environment's proxy been used, the exchange would have gone to port 1 and thrown
  // instead of reaching the service with a plain path as target.
  EXPECT_EQ(curl_.Perform("GET", Url("/direct"), {}, "", 0).url, "GET " + Url("/direct"));
  EXPECT_EQ(OnlyRequest().target, "/direct");
}

// An argument of 0 means the value from tav_set_timeout applies. The last case shows which one
// wins: the reply takes 400 ms, which would break the 200 ms setting but fits the 30000 ms
// argument.
TEST_F(CurlPerform, TimeOutComesFromTheArgumentElseTheSetting) {
  SimReply hang;
  hang.hang = true;
  sim_.Script("/hang", hang);
  SimReply slow;
  slow.delay_ms = 400;
  sim_.Script("/slow", slow);
  struct Case {
    const char* path;
    uint64_t argument_ms;
    unsigned setting_ms;
    bool fails;
  } cases[] = {{"/hang", 200, 0, true}, {"/hang", 0, 200, true}, {"/slow", 30000, 200, false}};
  for (const Case& c : cases) {
    tav_set_timeout(c.setting_ms);
    bool failed = false;
    try {
      curl_.Perform("GET", Url(c.path), {}, "", c.argument_ms);
    } catch (const Curl::Exception& e) {
      failed = true;
      EXPECT_EQ(std::string(e.what()), "GET " + Url(c.path) + ": " + curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
    }
    EXPECT_EQ(failed, c.fails) << c.path << " " << c.argument_ms << " " << c.setting_ms;
  }
}

// A failed exchange is reported as method, URL and libcurl's text, in the place where
// CheckCurlCode puts the step name.
TEST_F(CurlPerform, FailedExchangeNamesTheRequest) {
  struct Case {
    const char* url;
    CURLcode code;
  } cases[] = {
      {"http://127.0.0.1:1/x", CURLE_COULDNT_CONNECT},
      // Only http and https are spoken: no address can make the library read a file.
      {"file:///etc/hostname", CURLE_UNSUPPORTED_PROTOCOL},
      {"gopher://127.0.0.1:1/x", CURLE_UNSUPPORTED_PROTOCOL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FailureText<Curl::Exception>([&] { curl_.Perform("GET", c.url, {}, "", 0); }, c.url),
              std::string("GET ") + c.url + ": " + curl_easy_strerror(c.code));
  }
}

// CRLF, a lone LF and a lone CR are each refused, even at the end of a line and behind a valid
// first header. The error is a TavErrorException, not a Curl::Exception, since no transfer was
// started.
TEST_F(CurlPerform, RefusesHeaderLinesWithLineBreaksBeforeSending) {
  for (const char* line : {"X-A: 1\r\nX-Injected: 2", "X-A: 1\n", "X-A: \r"}) {
    const TavErrorException e = FailureOf([&] { curl_.Perform("GET", Url("/x"), {"Accept: */*", line}, "", 0); });
    EXPECT_EQ(e.code, TAV_ERROR_INVALID_ARGUMENT);
    // The message must not quote the refused line, because header lines can carry credentials.
    EXPECT_EQ(e.description.find("X-A"), std::string::npos);
  }
  EXPECT_TRUE(sim_.Requests().empty());
}

// A space becomes %20 rather than "+", and é becomes its two UTF-8 bytes. The slash is escaped
// too, so this suits a single URL component and not a whole path.
TEST_F(CurlPerform, EscapesForUrls) {
  EXPECT_EQ(curl_.Escape("a b&c/é"), "a%20b%26c%2F%C3%A9");
  EXPECT_EQ(curl_.Escape(""), "");
}

}  // namespace
