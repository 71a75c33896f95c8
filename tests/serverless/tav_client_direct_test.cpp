#include "serverless/tav_client_direct.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "api/http_request.h"
#include "api/log.h"
#include "serverless/agent_id.h"
#include "serverless/direct_client_home.h"
#include "support/body_streams.h"
#include "support/failure_of.h"
#include "support/unprivileged.h"

using namespace tav;

namespace {

using tav_test::ClientPtr;
using tav_test::Error;
using tav_test::FailureOf;
using tav_test::LogCapture;
using tav_test::SimReply;
using tav_test::SimRequest;

// The third group must start with 4, the UUID version, and the fourth with 8, 9, a or b, the
// variant bits. Hex digits must be lower case. regex_match covers the whole string, so no anchors
// are needed.
const std::regex kAgentIdFormat("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

class DirectClientTest : public tav_test::DirectClientHome {
 protected:
  // Holds copies, so it stays valid after the C objects are freed. With no response the status
  // stays 0, which no HTTP reply carries, so a test can tell an error from a reply.
  struct Outcome {
    int code = 0;
    std::string message;
    std::string domain;
    int status = 0;  // of the response, when there is one
  };

  // One round trip through the export; the response's status or the error.
  static Outcome Roundtrip(const tav_client_t* client, const std::string& method, const std::string& path,
                           const std::vector<std::pair<std::string, std::string>>& headers = {},
                           const std::string& body = "", bool report_errors = false) {
    tav_http_request_t* request = nullptr;
    // The body travels with its length and may hold NUL bytes, while method and path end at their
    // first NUL.
    EXPECT_TAV_OK(tav_http_request_alloc(method.c_str(), path.c_str(), body.data(), static_cast<unsigned>(body.size()),
                                         &request));
    for (const auto& header : headers) {
      EXPECT_TAV_OK(tav_http_request_set_header(request, header.first.c_str(), header.second.c_str()));
    }
    // The request must stay alive until Send returns. The outcome points to nothing inside it, so
    // it can be freed right after.
    Outcome outcome = Send(client, request, report_errors);
    tav_error_free(tav_http_request_free(request));
    return outcome;
  }

  // Takes the request as a pointer so that a test can also pass a TavRequest it filled in by hand.
  // With report_errors the _ex variant is called, which turns certain error replies into errors
  // instead of responses.
  static Outcome Send(const tav_client_t* client, const tav_http_request_t* request, bool report_errors) {
    tav_http_response_t* response = nullptr;
    Error error(report_errors ? tav_client_http_roundtrip_ex(client, request, &response)
                              : tav_client_http_roundtrip(client, request, &response));
    // Building a std::string from a null pointer is undefined, so the record and its domain are
    // both tested first. The status is not listed here and keeps its default of 0.
    Outcome outcome{error.code(), error.message(), error.record && error.record->domain ? error.record->domain : ""};
    // Looked at regardless of the error, so a response handed out together with an error would
    // show up as a nonzero status.
    if (response != nullptr) {
      EXPECT_TAV_OK(tav_http_response_get_status_code(response, &outcome.status));
      tav_error_free(tav_http_response_free(response));
    }
    return outcome;
  }

  // Out supplies the buffer, size and required-length arguments that the string getters share. A
  // failed call comes back as bracketed text, which cannot match the id format.
  static std::string ServerId(const tav_client_t* client) {
    return Out([&](char* b, unsigned s, unsigned* r) { return tav_client_get_server_id(client, b, s, r); });
  }

  // Counts raw lines, because looking up a header by name yields one value and would hide a
  // duplicate. Header names ignore case, hence strncasecmp; 14 is the length of the name with its
  // colon.
  static size_t AuthorizationLines(const SimRequest& request) {
    size_t count = 0;
    for (const std::string& line : request.headers) count += strncasecmp(line.c_str(), "Authorization:", 14) == 0;
    return count;
  }
};

// The word struct is required in the return type, since the function stat hides the type of the
// same name. If the call fails, the test records it and goes on with a zeroed result.
struct stat StatOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info;
}

TEST(AgentId, IsARandomVersion4Uuid) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = GenerateAgentId();
    EXPECT_TRUE(std::regex_match(id, kAgentIdFormat)) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so its size is 200 only when no id came twice. With 122 random bits
  // per id, a repeat by chance is out of the question.
  EXPECT_EQ(seen.size(), 200u);
}

TEST_F(DirectClientTest, FreshHomeGetsAnAgentIdThatLaterClientsReuse) {
  // The host program's rand() sequence is its own.
  std::srand(7);
  const int expected_draw = std::rand();
  // Seeding again puts the sequence back at its start. If creating the client drew from rand() or
  // reseeded it, the next draw would no longer be the first value after seed 7.
  std::srand(7);
  ClientPtr first = NewClient();
  EXPECT_EQ(std::rand(), expected_draw);

  const std::string id = ServerId(first.get());
  EXPECT_TRUE(std::regex_match(id, kAgentIdFormat)) << id;
  // The id the client reports is the one it stored, which is how the second client below can come
  // up with the same id.
  EXPECT_EQ(Config("reg/id"), id);
  EXPECT_EQ(Config("reg/version"), "2");
  // The home now has an id but neither a server nor credentials. This is the unregistered state,
  // in which round trips fail with TAV_ERROR_NOT_REGISTERED.
  EXPECT_EQ(Config("reg/registration/server"), "");
  for (const char* key : {"oauth/idp/addr", "oauth/idp/name", "oauth/client/id", "oauth/client/secret"}) {
    EXPECT_EQ(Config(key), "") << key;
  }

  // Taken after the first client has written both files and before the second is created, so a
  // difference could come from the second one alone.
  const struct stat reg_before = StatOf(Path("var/velnor/reg.yml"));
  const struct stat oauth_before = StatOf(Path("var/velnor/oauth.yml"));
  ClientPtr second = NewClient();
  EXPECT_EQ(ServerId(second.get()), id);
  // Files are replaced by renaming, so an unchanged inode means nothing was written.
  EXPECT_EQ(StatOf(Path("var/velnor/reg.yml")).st_ino, reg_before.st_ino);
  EXPECT_EQ(StatOf(Path("var/velnor/oauth.yml")).st_ino, oauth_before.st_ino);
}

// A user who may not read the registration gets an error, not a new registration written
// over the one it could not see.
TEST_F(DirectClientTest, ClientOfAUserWhoCannotReadTheRegistrationFailsAndKeepsIt) {
  if (!tav_test::CanRunAsNobody()) GTEST_SKIP() << "needs root to switch to nobody";
  WriteRegistration("https://server", false, "https://idp");
  const std::string reg = Read("var/velnor/reg.yml");
  const std::string oauth = Read("var/velnor/oauth.yml");
  // The other user needs search permission on the directories above the file. Otherwise the
  // attempt would fail on the way there and not at the file itself.
  ASSERT_EQ(chmod(Path("").c_str(), 0755), 0);
  ASSERT_EQ(chmod(Path("var").c_str(), 0755), 0);
  // Owning the directory allows creating and renaming files in it, even over files of another
  // owner. A client that wrongly started afresh could therefore really replace the registration,
  // and the comparison at the end would show it.
  ASSERT_EQ(chown(Path("var/velnor").c_str(), tav_test::kNobody, tav_test::kNobody), 0);  // writable for nobody
  // The files still belong to the user who wrote them, so mode 0600 keeps nobody from reading
  // them.
  for (const char* file : {"var/velnor/reg.yml", "var/velnor/oauth.yml"}) ASSERT_EQ(chmod(Path(file).c_str(), 0600), 0);

  const std::string expected = "can't read '" + Path("var/velnor/reg.yml") + "': Permission denied";
  // The lambda returns its verdict as text, empty when the call failed as expected, and the test
  // checks that text afterwards.
  const std::string found = tav_test::RunAsNobody([&] {
    tav_client_t* client = nullptr;
    Error error(tav_connect_sso(&client));
    // A client exists here just when the connection wrongly succeeded. It is destroyed before the
    // verdict, which then reports the unexpected code.
    if (client != nullptr) tav_error_free(tav_client_destroy(client));
    if (error.code() != TAV_ERROR_INTERNAL || error.message() != expected) {
      return "code " + std::to_string(error.code()) + ": " + error.message();
    }
    return std::string();
  });
  EXPECT_EQ(found, "");
  EXPECT_EQ(Read("var/velnor/reg.yml"), reg);
  EXPECT_EQ(Read("var/velnor/oauth.yml"), oauth);
}

TEST_F(DirectClientTest, ServiceOnlyOperationsDoNothingOrAreNotImplemented) {
  EXPECT_TAV_OK(tav_set_unit_name("unit-a"));
  ClientPtr client = NewClient();
  const tav_client_t* c = client.get();
  tav_register_info info{};
  info.server = "https://server.example";
  const struct {
    const char* name;
    std::function<tav_error_t*()> call;
  } not_implemented[] = {
      {"ping", [&] { return tav_client_ping(c); }},
      {"notify_ready", [&] { return tav_client_notify_ready(c, 8080); }},
      {"verify_auth_token", [&] { return tav_client_verify_auth_token(c, "t", 1, nullptr, nullptr); }},
      {"set_key_cache", [&] { return tav_client_set_key_cache(c, 1000); }},
      {"set_key_cache_grace", [&] { return tav_client_set_key_cache_grace(c, 1000); }},
      {"register_refresh_token", [&] { return tav_client_register_refresh_token(c, "r", "i", nullptr, "s", &info); }},
      {"unregister", [&] { return tav_client_unregister(c, 1); }},
      {"abort_all", [&] { return tav_client_abort_all(c); }},
  };
  for (const auto& operation : not_implemented) {
    Error error(operation.call());
    EXPECT_EQ(error.code(), TAV_ERROR_NOT_IMPLEMENTED) << operation.name;
    EXPECT_EQ(error.message(), "Method is not implemented yet") << operation.name;
  }

  EXPECT_TAV_OK(tav_client_reconnect(c));
  EXPECT_TAV_OK(tav_client_refresh_registration(c));
  tav_unit_env_t placeholder{};
  tav_unit_env_t* env = &placeholder;
  EXPECT_TAV_OK(tav_client_get_env(c, &env));
  EXPECT_EQ(env, nullptr);
  char location[1] = {'x'};
  unsigned required = 0;
  EXPECT_TAV_OK(tav_client_get_server_location(c, location, sizeof location, &required));
  EXPECT_EQ(required, 1u);
  EXPECT_EQ(location[0], '\0');
  unsigned char registered = 1;
  EXPECT_TAV_OK(tav_client_get_is_registered(c, &registered));
  EXPECT_EQ(registered, 0);
  EXPECT_EQ(Out([&](char* b, unsigned s, unsigned* r) {
              return tav_client_registration_get_zmq_gateway_address(c, b, s, r);
            }),
            "");
}

TEST(ParseTokenReply, ReturnsTypeAndTokenOrNamesWhatIsMissingWithoutSecrets) {
  const std::string long_secret_tail = std::string(1000, 'x') + "SECRET-TAIL";
  // The expected masks replace the values of access_token and refresh_token, even a number such as
  // 7, and whatever follows the first complete object. In the case with two objects the first one
  // takes 44 characters and a space follows, so the second brace is at column 46. "[1]" is valid
  // JSON but no object, so no syntax error follows its colon.
  const struct {
    std::string body;
    std::string expected;  // the result, or the failure's text
  } cases[] = {
      {R"({"token_type":"bearer","access_token":"abc","expires_in":3600})", "bearer abc"},
      {"[1]", "can't parse json '[1]': "},
      {R"({"access_token":"abc"})", R"(can't find 'token_type' field in json '{"access_token":"***"}')"},
      {R"({"token_type":"bearer"})", R"(can't find 'access_token' field in json '{"token_type":"bearer"}')"},
      {R"({"token_type":"bearer","access_token":7,"refresh_token":"r1"})",
       R"(can't find 'access_token' field in json '{"token_type":"bearer","access_token":"***","refresh_token":"***"}')"},
      {R"({"token_type":"bearer","access_token":"abc"} {"access_token":"def"})",
       R"(can't parse json '{"token_type":"bearer","access_token":"***"} ***': syntax error at line 1 column 46)"},
      {R"({"token_type":"bearer","access_token":"a\u0000b"})", "reply member 'access_token' holds a NUL character"},
  };
  // One expected column serves both outcomes. A case that should fail but returns a token compares
  // that token with the error text, and a case that should succeed but throws compares the error
  // text with the token, so either way the test fails.
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(ParseTokenReply(c.body), c.expected) << c.body;
    } catch (const TavErrorException& e) {
      EXPECT_EQ(e.code, TAV_ERROR_BAD_RESPONSE) << c.body;
      EXPECT_EQ(e.description, c.expected) << c.body;
    }
  }
  // The string value is never closed, so the parser cannot tell where the secret ends. The mask
  // must then cover everything from the start of the value to the end of the body.
  const std::string unparsable =
      FailureOf([&] { ParseTokenReply("{\"access_token\":\"" + long_secret_tail); }).description;
  EXPECT_EQ(unparsable.rfind("can't parse json '{\"access_token\":\"***': ", 0), 0u) << unparsable;
  EXPECT_EQ(unparsable.find("xxx"), std::string::npos);
  EXPECT_EQ(unparsable.find("SECRET-TAIL"), std::string::npos);
  // The value is 1011 characters long, so a message below 700 cannot contain it whole, whatever
  // form it takes.
  EXPECT_LT(unparsable.size(), 700u);
  // Without a secret the whole body is quoted, however long.
  const std::string long_note = R"({"token_type":"bearer","note":")" + std::string(1000, 'n');
  // The text before the note's value takes 31 characters and the value 1000 more, so parsing fails
  // one past the end, at column 1032.
  EXPECT_EQ(FailureOf([&] { ParseTokenReply(long_note); }).description,
            "can't parse json '" + long_note + "': syntax error at line 1 column 1032");
}

TEST_F(DirectClientTest, AuthTokenNeedsAnIdentityProvider) {
  ClientPtr client = NewClient();
  // The home is fresh and names no identity provider, so the call fails. Out renders the failure
  // as the code and an empty message in brackets.
  EXPECT_EQ(
      Out([&](char* b, unsigned s, unsigned* r) { return tav_client_get_auth_token(client.get(), "x", b, s, r); }),
      "<14: >");
}

TEST_F(DirectClientTest, AuthTokensComeFromTheClientCredentialsGrant) {
  // The client id and secret contain a space, &, =, / and +, which would change the form's meaning
  // if they were sent as they are.
  WriteRegistration(Sim().HttpUrl(), false, Sim().HttpUrl(), "agent client&1", "s=cret/+");
  ClientPtr client = NewClient();
  const std::string scoped = Out(
      [&](char* b, unsigned s, unsigned* r) { return tav_client_get_auth_token(client.get(), "read write", b, s, r); });
  const std::string global = Out([&](char* b, unsigned s, unsigned* r) {
    return tav_client_get_global_auth_token(client.get(), nullptr, b, s, r);
  });
  // A space would mean that the token type was returned along with the token, and '<' would mean
  // that Out rendered an error.
  for (const std::string& token : {scoped, global}) {
    EXPECT_FALSE(token.empty());
    EXPECT_EQ(token.find_first_of(" <"), std::string::npos) << token;
  }

  const std::vector<SimRequest> sent = Sim().RequestsTo("/idp/token");
  ASSERT_EQ(sent.size(), 2u);
  // A space is sent as %20 and not as '+', and a real '+' becomes %2B, so the two cannot be
  // confused. The scope is left out entirely when the caller passes null.
  const std::string grant = "grant_type=client_credentials&client_id=agent%20client%261&client_secret=s%3Dcret%2F%2B";
  EXPECT_EQ(sent[0].body, grant + "&scope=read%20write");
  EXPECT_EQ(sent[1].body, grant);
  for (const SimRequest& request : sent) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.Header("Content-Type"), "application/x-www-form-urlencoded");
  }
}

TEST_F(DirectClientTest, OwnExchangesEndWithinTheBudgetWhenTheServerNeverAnswers) {
  WriteRegistration(Sim().HttpUrl(), false, Sim().HttpUrl());
  // No time-out set: only the budget can end an exchange.
  tav_set_reconnection_policy(300, nullptr, nullptr);
  // Each call tells whether it ended as it must when its exchange gets no answer.
  struct Case {
    const char* silent;
    std::function<bool(const tav_client_t*)> call;
  } cases[] = {
      {"/idp/token",
       [](const tav_client_t* c) {
         char token[256];
         unsigned required = 0;
         Error error(tav_client_get_auth_token(c, nullptr, token, sizeof token, &required));
         return !error.ok();
       }},
      {"/idp/authorize",
       [](const tav_client_t* c) {
         tav_upstream_status_t status{};
         // Starts as online, so the call has to write the 0 itself. Unlike the token call, a
         // status call without an answer succeeds and reports the server as offline.
         status.online = 1;
         Error error(tav_client_get_upstream_status(c, &status));
         return error.ok() && status.online == 0;
       }},
  };
  for (const Case& c : cases) {
    Sim().Reset();
    tav_test::SimReply hang;
    hang.hang = true;
    Sim().Script(c.silent, hang);
    ClientPtr client = NewClient();
    // Left running when it hangs, so that the failure is reported instead of blocking.
    auto done = std::make_shared<std::promise<bool>>();
    // The promise is shared with the thread, so it survives if the test gives up first. The future
    // must be taken before the thread can set the value.
    std::future<bool> result = done->get_future();
    // Everything is captured by value, so the thread does not refer to this frame. A future from
    // std::async would not do here, since its destructor waits for the call to end.
    std::thread([done, call = c.call, raw = client.get()] { done->set_value(call(raw)); }).detach();
    if (result.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      client.release();  // still in use by the hung call
      FAIL() << c.silent << " never returned";
    }
    EXPECT_TRUE(result.get()) << c.silent;
  }
}

TEST_F(DirectClientTest, ARoundtripThatRunsOutOfItsTimeOutSaysSo) {
  WriteRegistration(Sim().HttpUrl(), false, Sim().HttpUrl());
  SimReply hang;
  hang.hang = true;
  Sim().Script("/hang", hang);
  ClientPtr client = NewClient();
  tav_http_request_t* request = nullptr;
  ASSERT_TAV_OK(tav_http_request_alloc("GET", "/hang", nullptr, 0, &request));
  EXPECT_TAV_OK(tav_http_request_set_timeout(request, 200));
  tav_http_response_t* response = nullptr;
  Error error(tav_client_http_roundtrip(client.get(), request, &response));
  EXPECT_EQ(error.code(), TAV_ERROR_CONNECTION);
  EXPECT_EQ(tav_error_timed_out(error.record), 1);
  EXPECT_EQ(response, nullptr);
  tav_error_free(tav_http_request_free(request));
}

TEST_F(DirectClientTest, AuthTokenIsTheAccessTokenMemberAsItIs) {
  WriteRegistration(Sim().HttpUrl(), false, Sim().HttpUrl());
  ClientPtr client = NewClient();
  // The token type must not matter, even when it is empty or holds a space. The token "a b" shows
  // that the result is not cut out of a joined "type token" string. It also shows that each call
  // makes its own exchange, since a kept token would still be "abc".
  const struct {
    const char* type;
    const char* token;
  } cases[] = {{"bearer", "abc"}, {"Bearer x", "abc"}, {"bearer", "a b"}, {"", "abc"}};
  for (const auto& c : cases) {
    SimReply reply;
    reply.body = std::string(R"({"token_type":")") + c.type + R"(","access_token":")" + c.token + R"("})";
    Sim().Script("/idp/token", reply);
    EXPECT_EQ(
        Out([&](char* b, unsigned s, unsigned* r) { return tav_client_get_auth_token(client.get(), "", b, s, r); }),
        c.token)
        << c.type;
  }
}

TEST_F(DirectClientTest, RoundtripAndUpstreamStatusNeedARegistration) {
  ClientPtr client = NewClient();
  Outcome outcome = Roundtrip(client.get(), "GET", "/x");
  EXPECT_EQ(outcome.code, TAV_ERROR_NOT_REGISTERED);
  EXPECT_EQ(outcome.message, "velnor is not registered");
  tav_upstream_status_t status{};
  Error error(tav_client_get_upstream_status(client.get(), &status));
  EXPECT_EQ(error.code(), TAV_ERROR_NOT_REGISTERED);
  EXPECT_EQ(error.message(), "velnor is not registered");
  // The refusal is decided from the local files alone, so not even a token request goes out.
  EXPECT_TRUE(Sim().Requests().empty());
}

TEST_F(DirectClientTest, RoundtripAddsTheClientsAuthorizationAndNoExpectation) {
  // The trailing slash must not double when the path is appended: the target below is "/things"
  // and not "//things".
  WriteRegistration(Sim().HttpUrl() + "/", false, Sim().HttpUrl());
  ClientPtr client = NewClient();
  // Large enough that libcurl would otherwise ask for a 100-continue.
  EXPECT_EQ(Roundtrip(client.get(), "POST", "/things", {}, std::string(4096, 'b')).status, 404);
  EXPECT_EQ(Roundtrip(client.get(), "GET", "/things?q=1", {{"Authorization", "Custom abc"}}).status, 404);
  EXPECT_EQ(Roundtrip(client.get(), "GET", "/things?q=2").status, 404);

  const std::vector<SimRequest> sent = Sim().RequestsTo("/things");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].target, "/things");
  EXPECT_EQ(sent[0].body, std::string(4096, 'b'));
  EXPECT_FALSE(sent[0].HasHeader("Expect"));
  const std::string bearer = sent[0].Header("Authorization");
  EXPECT_EQ(bearer.rfind("bearer ", 0), 0u) << bearer;
  EXPECT_EQ(sent[1].Header("Authorization"), "Custom abc");
  EXPECT_EQ(AuthorizationLines(sent[1]), 1u);
  // The cached token serves later requests.
  EXPECT_EQ(sent[2].Header("Authorization"), bearer);
  // The first request fetched the token, the second brought its own header and the third reused
  // the first one's token.
  EXPECT_EQ(Sim().RequestsTo("/idp/token").size(), 1u);
}

TEST_F(DirectClientTest, RoundtripRefusesLineBreaksInHeaderLinesBeforeSendingAnything) {
  WriteRegistration(Sim().HttpUrl(), false, Sim().HttpUrl());
  ClientPtr client = NewClient();
  // Filled in directly, so the line break reaches the round trip whatever the header setter would
  // do with it.
  TavRequest request;
  request.method = "GET";
  request.path = "/x";
  // Written out as it is, this one element would become two header lines and add X-Injected to the
  // request.
  request.headers = {"X-A: 1\r\nX-Injected: 2"};
  Outcome outcome = Send(client.get(), &request, false);
  EXPECT_EQ(outcome.code, TAV_ERROR_INVALID_ARGUMENT);
  // No token request was sent either, so the header lines are checked before the client authorizes
  // the request.
  EXPECT_TRUE(Sim().Requests().empty());
}

TEST_F(DirectClientTest, RoundtripRefusesAPathThatNoUrlCarriesBeforeSendingAnything) {
  WriteRegistration(Sim().HttpUrl(), false, Sim().HttpUrl());
  ClientPtr client = NewClient();
  TavRequest request;
  request.method = "GET";
  request.path = "/x?q=\x01";
  Outcome outcome = Send(client.get(), &request, false);
  EXPECT_EQ(outcome.code, TAV_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(outcome.message, "path holds a blank or a control character at offset 5");
  EXPECT_TRUE(Sim().Requests().empty());
}

TEST_F(DirectClientTest, RoundtripReturnsErrorRepliesUnlessTheServiceDomainIsReported) {
  WriteRegistration(Sim().HttpUrl(), false, Sim().HttpUrl());
  SimReply access;
  access.status = 404;
  access.domain = "ACCESS";
  access.code = "NotFound";
  Sim().Script("/access", access);
  // A copy that differs in the domain alone, so a different outcome below can be due to nothing
  // else.
  SimReply other = access;
  other.domain = "AGENT_MANAGER";
  Sim().Script("/other", other);
  ClientPtr client = NewClient();

  EXPECT_EQ(Roundtrip(client.get(), "GET", "/access").status, 404);
  Outcome reported = Roundtrip(client.get(), "GET", "/access", {}, "", true);
  EXPECT_EQ(reported.code, TAV_ERROR_CLIENT_REQUEST);
  EXPECT_EQ(reported.domain, "ACCESS");
  // The reported error takes the place of the response, so the caller gets one or the other.
  EXPECT_EQ(reported.status, 0);
  Outcome foreign = Roundtrip(client.get(), "GET", "/other", {}, "", true);
  EXPECT_EQ(foreign.code, 0);
  EXPECT_EQ(foreign.status, 404);
}

TEST_F(DirectClientTest, UnauthorizedRoundtripRefreshesTheTokenOnce) {
  WriteRegistration(Sim().HttpUrl(), false, Sim().HttpUrl());
  // This older script answers with 200 without limit. The newer one answers a single time with 401
  // and then gives way to it.
  SimReply ok;
  Sim().Script("/r", ok);
  SimReply unauthorized;
  unauthorized.status = 401;
  unauthorized.times = 1;
  Sim().Script("/r", unauthorized);
  ClientPtr client = NewClient();

  EXPECT_EQ(Roundtrip(client.get(), "GET", "/r").status, 200);
  std::vector<SimRequest> sent = Sim().RequestsTo("/r");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].Header("Authorization"), sent[1].Header("Authorization"));
  // The order is: token, 401, new token, 200. The second try carries the new token, which is why
  // the two headers differ.
  EXPECT_EQ(Sim().RequestsTo("/idp/token").size(), 2u);

  Sim().ClearRequests();
  // With -1 the script does not run out, so the retry gets 401 as well and that reply is returned,
  // with no third try. One token request is enough this time, because the first try used the
  // cached token.
  unauthorized.times = -1;
  Sim().Script("/r", unauthorized);
  EXPECT_EQ(Roundtrip(client.get(), "GET", "/r").status, 401);
  EXPECT_EQ(Sim().RequestsTo("/r").size(), 2u);
  EXPECT_EQ(Sim().RequestsTo("/idp/token").size(), 1u);
}

TEST_F(DirectClientTest, FailureAfterAnUnauthorizedReplyLeavesThatReply) {
  WriteRegistration(Sim().HttpUrl(), false, Sim().HttpUrl());
  ClientPtr client = NewClient();
  SimReply unauthorized;
  unauthorized.status = 401;
  unauthorized.times = 1;

  // The exchange after the token refresh gets no reply.
  SimReply dropped;
  // Scripted before the 401 and without a limit, so it takes over for the second try.
  dropped.drop = true;
  Sim().Script("/dropped", dropped);
  Sim().Script("/dropped", unauthorized);
  Outcome outcome = Roundtrip(client.get(), "GET", "/dropped");
  // The 401 was a complete reply, so it is returned rather than the connection failure of the
  // retry.
  EXPECT_EQ(outcome.code, TAV_OK) << outcome.message;
  EXPECT_EQ(outcome.status, 401);
  EXPECT_EQ(Sim().RequestsTo("/dropped").size(), 2u);

  // The token refresh itself gets an unusable reply; the cached token served the 401.
  SimReply unusable_token;
  // Valid JSON but not an object, so no token can be taken from it. The script is set after the
  // round trip above has left a working token in the client.
  unusable_token.body = "[]";
  Sim().Script("/idp/token", unusable_token);
  Sim().Script("/refused", unauthorized);
  // Uses the reporting variant, so that a failed token refresh would have every chance to surface
  // as an error. The 401 must still win.
  outcome = Roundtrip(client.get(), "GET", "/refused", {}, "", true);
  EXPECT_EQ(outcome.code, TAV_OK) << outcome.message;
  EXPECT_EQ(outcome.status, 401);
}

// The attempt after the 401 reads the body again from its first byte, and the sink hears of
// it and starts over; the 401's own body never reaches the sink.
TEST_F(DirectClientTest, RoundtripStreamsBothBodiesAndStartsOverAfterAnUnauthorizedReply) {
  WriteRegistration(Sim().HttpUrl(), false, Sim().HttpUrl());
  const std::string reply_body = tav_test::PatternBytes(300 * 1024);
  SimReply ok;
  ok.body = reply_body;
  Sim().Script("/up", ok);
  ClientPtr client = NewClient();
  for (const bool chunked : {false, true}) {
    Sim().ClearRequests();
    SimReply unauthorized;
    unauthorized.status = 401;
    unauthorized.body = "stale token";
    unauthorized.times = 1;
    Sim().Script("/up", unauthorized);
    tav_test::MemorySource source(tav_test::PatternBytes(1 << 20));
    tav_test::MemorySink sink;
    tav_http_request_t* request = nullptr;
    ASSERT_TAV_OK(tav_http_request_alloc(chunked ? "PUT" : "POST", "/up", nullptr, 0, &request));
    source.AttachTo(request, chunked ? -1 : static_cast<long long>(source.bytes.size()));
    sink.AttachTo(request);
    tav_http_response_t* response = nullptr;
    EXPECT_TAV_OK(tav_client_http_roundtrip(client.get(), request, &response));
    tav_error_free(tav_http_request_free(request));
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "");
    tav_error_free(tav_http_response_free(response));
    EXPECT_EQ(source.passes, 2) << chunked;
    EXPECT_EQ(sink.attempts, 2) << chunked;
    EXPECT_EQ(sink.gaps, 0) << chunked;
    EXPECT_TRUE(sink.body == reply_body) << chunked << ": " << sink.body.size() << " bytes";
    const std::vector<SimRequest> sent = Sim().RequestsTo("/up");
    ASSERT_EQ(sent.size(), 2u) << chunked;
    for (const SimRequest& one : sent) {
      EXPECT_TRUE(one.body == source.bytes) << chunked << ": " << one.body.size() << " bytes";
      EXPECT_EQ(one.Header("Transfer-Encoding"), chunked ? "chunked" : "") << chunked;
    }
  }
}

// A kept-alive connection that the server closes once the request arrived makes libcurl
// itself send the request again on a fresh one, within the one attempt, from the start of
// the body: the caller's source as well as a body in memory.
TEST_F(DirectClientTest, KeptConnectionClosedUnansweredMakesLibcurlSendTheWholeBodyAgain) {
  WriteRegistration(Sim().HttpUrl(), false, Sim().HttpUrl());
  ClientPtr client = NewClient();
  const std::string body = tav_test::PatternBytes(64 * 1024);
  for (const bool from_source : {true, false}) {
    // Leaves a kept-alive connection to the server, which the next request reuses.
    ASSERT_EQ(Roundtrip(client.get(), "GET", "/echo/x").code, TAV_OK);
    SimReply gone;
    gone.close = true;
    gone.times = 1;
    Sim().Script("/up", SimReply());
    Sim().Script("/up", gone);
    Sim().ClearRequests();
    tav_test::MemorySource source(body);
    tav_test::MemorySink sink;
    tav_http_request_t* request = nullptr;
    ASSERT_TAV_OK(tav_http_request_alloc("POST", "/up", from_source ? nullptr : body.data(),
                                         from_source ? 0 : static_cast<unsigned>(body.size()), &request));
    if (from_source) source.AttachTo(request);
    sink.AttachTo(request);
    // Bounds a body resent from the wrong offset, which falls short of its length and leaves
    // the server waiting for the rest.
    ASSERT_TAV_OK(tav_http_request_set_timeout(request, 20000));
    Outcome outcome = Send(client.get(), request, false);
    tav_error_free(tav_http_request_free(request));
    EXPECT_EQ(outcome.code, TAV_OK) << from_source << ": " << outcome.message;
    EXPECT_EQ(outcome.status, 200) << from_source;
    EXPECT_EQ(sink.attempts, 1) << "libcurl's own resend is no retry of the library's";
    EXPECT_EQ(source.passes, from_source ? 2 : 0);
    const std::vector<SimRequest> sent = Sim().RequestsTo("/up");
    ASSERT_EQ(sent.size(), 2u) << from_source;
    EXPECT_NE(sent[0].connection, sent[1].connection) << from_source;
    for (const SimRequest& one : sent) {
      EXPECT_TRUE(one.body == body) << from_source << ": " << one.body.size() << " bytes";
      EXPECT_EQ(one.Header("Content-Length"), std::to_string(body.size())) << from_source;
    }
  }
}

TEST_F(DirectClientTest, StreamCallbacksAbortTheRoundtripAtOnce) {
  WriteRegistration(Sim().HttpUrl(), false, Sim().HttpUrl());
  SimReply ok;
  ok.body = tav_test::PatternBytes(300 * 1024);
  Sim().Script("/up", ok);
  ClientPtr client = NewClient();
  const struct {
    long long source_abort_at;
    bool sink_abort_at_start;
    long long sink_abort_at;
    const char* message;
  } cases[] = {
      {256 * 1024, false, -1, "request is aborted by its body source"},
      {-1, true, -1, "request is aborted by its response sink"},
      {-1, false, 1000, "request is aborted by its response sink"},
  };
  for (const auto& c : cases) {
    tav_test::MemorySource source(tav_test::PatternBytes(1 << 20));
    source.abort_at = c.source_abort_at;
    tav_test::MemorySink sink;
    sink.abort_at_start = c.sink_abort_at_start;
    sink.abort_at = c.sink_abort_at;
    tav_http_request_t* request = nullptr;
    ASSERT_TAV_OK(tav_http_request_alloc("POST", "/up", nullptr, 0, &request));
    source.AttachTo(request);
    sink.AttachTo(request);
    Outcome outcome = Send(client.get(), request, false);
    tav_error_free(tav_http_request_free(request));
    EXPECT_EQ(outcome.code, TAV_ERROR_ABORTED) << c.message;
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_EQ(outcome.status, 0) << c.message;
    EXPECT_EQ(sink.attempts, 1) << c.message;
    EXPECT_LE(source.passes, 1) << c.message;
  }
}

TEST_F(DirectClientTest, UpstreamStatusProbesTheServer) {
  SimReply no_content;
  no_content.status = 204;
  Sim().Script("/empty/.ping", no_content);
  // A cloud server is probed at /.ping and any other at /idp/authorize. The scripted 204 shows
  // that an answer alone is not enough to count as online.
  const struct {
    std::string server;
    bool cloud;
    std::string probe;  // target the stand-in sees; "" when none reaches it
    unsigned char online;
  } cases[] = {
      {Sim().HttpUrl(), true, "/.ping", 1},
      {Sim().HttpUrl() + "/", false, "/idp/authorize", 1},
      {Sim().HttpUrl() + "/empty", true, "/empty/.ping", 0},
      {"http://127.0.0.1:1", true, "", 0},
  };
  for (const auto& c : cases) {
    Sim().ClearRequests();
    WriteRegistration(c.server, c.cloud, "");
    ClientPtr client = NewClient();
    // Both fields start at 9, so the call must write them both, the constant 0 in connected
    // included.
    tav_upstream_status_t status{9, 9};
    EXPECT_TAV_OK(tav_client_get_upstream_status(client.get(), &status));
    EXPECT_EQ(status.online, c.online) << c.server;
    EXPECT_EQ(status.connected, 0) << c.server;
    const std::vector<SimRequest> sent = Sim().Requests();
    // Exactly one request is expected, so an offline result does not lead to a second probe.
    ASSERT_EQ(sent.size(), c.probe.empty() ? 0u : 1u) << c.server;
    if (!c.probe.empty()) {
      EXPECT_EQ(sent[0].method, "HEAD");
      EXPECT_EQ(sent[0].target, c.probe);
    }
  }
}

TEST_F(DirectClientTest, ProxySettingsAreReadStoredAndApplied) {
  Write("etc/velnor.yaml", "env:\n  http-proxy: p:1\n  https-proxy: p:2\n  no-proxy: a,b\n");
  ClientPtr client = NewClient();
  auto read_proxy = [&] {
    tav_http_proxy_t* proxy = nullptr;
    EXPECT_TAV_OK(tav_client_get_proxy_config(client.get(), &proxy));
    std::vector<std::string> fields = {proxy->http_proxy, proxy->https_proxy, proxy->no_proxy};
    tav_proxy_free(proxy);
    return fields;
  };
  EXPECT_EQ(read_proxy(), (std::vector<std::string>{"p:1", "", ""}));
  char http[] = "q:2", https[] = "h:3", no_proxy[] = "n";
  tav_http_proxy_t changed{http, https, no_proxy};
  EXPECT_TAV_OK(tav_client_set_proxy_config(client.get(), &changed));
  EXPECT_EQ(Config("http-proxy/http-proxy"), "q:2");
  EXPECT_EQ(read_proxy(), (std::vector<std::string>{"q:2", "", ""}));

  // Through the stand-in as proxy, the request names the unreachable server in full.
  Write("etc/velnor.yaml", "env:\n  http-proxy: \"" + Sim().HttpUrl() + "\"\n");
  Write("var/velnor/http-proxy.yaml", "{}\n");
  WriteRegistration("http://127.0.0.1:1", false, "");
  ClientPtr proxied = NewClient();
  EXPECT_EQ(Roundtrip(proxied.get(), "GET", "/p", {{"Authorization", "bearer t"}}).status, 404);
  ASSERT_EQ(Sim().Requests().size(), 1u);
  EXPECT_EQ(Sim().Requests()[0].target, "http://127.0.0.1:1/p");
  tav_http_proxy_t none{nullptr, nullptr, nullptr};
  EXPECT_TAV_OK(tav_client_set_proxy_config(proxied.get(), &none));
  EXPECT_EQ(Roundtrip(proxied.get(), "GET", "/p", {{"Authorization", "bearer t"}}).code, TAV_ERROR_CONNECTION);
  EXPECT_EQ(Sim().Requests().size(), 1u);
}

TEST_F(DirectClientTest, TlsChecksFollowTheServiceConfiguration) {
  const struct {
    std::string tls;
    unsigned char online;
    std::string warning;  // "" when none is expected
  } cases[] = {
      {"", 0, ""},
      {"  insecure-skip-verify: true\n", 1, "TLS host name and certificate checks are off"},
      {"  insecure-skip-verify-host: true\n", 0, "TLS host name check is off"},
      {"  insecure-skip-verify-peer: true\n", 1, "TLS certificate check is off"},
      {"  insecure-skip-verify-host: yes\n  insecure-skip-verify-peer: yes\n", 1,
       "TLS host name and certificate checks are off"},
  };
  for (const auto& c : cases) {
    Write("etc/velnor.yaml", c.tls.empty() ? "{}\n" : "tls:\n" + c.tls);
    WriteRegistration(Sim().HttpsUrl(), true, "");
    // Set up before the client is created, so that a warning is caught whether creating the client
    // or using it logs it.
    LogCapture log(kLogWarning);
    ClientPtr client = NewClient();
    tav_upstream_status_t status{};
    EXPECT_TAV_OK(tav_client_get_upstream_status(client.get(), &status));
    EXPECT_EQ(status.online, c.online) << c.tls;
    // Counts any TLS warning, so two separate warnings in place of the combined one would fail
    // here.
    EXPECT_EQ(log.Count("TLS "), c.warning.empty() ? 0u : 1u) << c.tls;
    if (!c.warning.empty()) {
      EXPECT_EQ(log.Count(c.warning), 1u) << c.tls;
    }
  }
}

TEST_F(DirectClientTest, RefreshLogShowsOnlyWhetherValuesArePresent) {
  WriteRegistration(Sim().HttpUrl(), false, Sim().HttpUrl());
  ClientPtr client = NewClient();
  LogCapture log;
  EXPECT_EQ(Roundtrip(client.get(), "GET", "/x").status, 404);
  const std::vector<std::string> lines = log.Matching(" RefreshToken ");
  ASSERT_EQ(lines.size(), 1u);
  // A plus sign stands for a value that is present. The address of the identity provider is logged
  // in full.
  EXPECT_NE(lines[0].find(" RefreshToken idp=" + Sim().HttpUrl() + " id=+ secret=+ token=+"), std::string::npos)
      << lines[0];
  const std::string token = Sim().RequestsTo("/x")[0].Header("Authorization").substr(7);
  // An empty token would be found in every line, and the check below would fail for the wrong
  // reason. The 7 above skips "bearer ".
  ASSERT_FALSE(token.empty());
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("agent-secret"), std::string::npos) << line;
    EXPECT_EQ(line.find(token), std::string::npos) << line;
  }
}

}  // namespace
