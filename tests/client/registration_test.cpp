#include <stdexcept>

#include "api/call_guard.h"
#include "client/fake_service.h"
#include "client/registration_request.h"
#include "client/sim_service.h"
#include "support/failure_of.h"

using namespace tav;

namespace {

using tav_test::Error;
using tav_test::FakeServiceTest;
using tav_test::MakeReply;
using tav_test::ServiceError;

// Leaves every other pointer null and clean at 0, which makes this the smallest usable info. The
// server pointer is stored as it is, so the text must outlive the returned struct; the callers
// here pass literals.
tav_register_info OnPremises(const char* server) {
  tav_register_info info{};
  info.server = server;
  info.server_type = TAV_SERVER_TYPE_ON_PREMISES;
  return info;
}

TEST(RegistrationBody, IsCompactWithMembersInByteOrder) {
  tav_register_info full{};
  full.server = "s";
  full.server_type = TAV_SERVER_TYPE_CLOUD;
  full.zmq_public_key = "k";
  full.tenant_id = "t";
  full.cluster_id = "c";
  full.deployment_tag = "d";
  full.oauth_client_secret = "o";
  full.clean = 1;
  full.origin = "g";
  tav_register_info plain = OnPremises("s/1");
  tav_register_info escaped = OnPremises("q\"b\\n\n\t\x01\x7f\xc3\xa9");
  // A null info gives an empty object. With an info, clean, cloud, clusterId, server and tenantId
  // are written even when unset, the two ids as empty strings, whereas deploymentTag,
  // oauthClientSecret, origin and zmqClient appear only in the case that sets them. A slash is
  // written as \/, so "s/1" becomes "s\/1".
  struct {
    const tav_register_info* info;
    std::string body;
  } cases[] = {
      {nullptr, "{}"},
      {&plain, R"({"clean":false,"cloud":false,"clusterId":"","server":"s\/1","tenantId":""})"},
      {&full, R"({"clean":true,"cloud":true,"clusterId":"c","deploymentTag":"d","oauthClientSecret":"o","origin":"g",)"
              R"("server":"s","tenantId":"t","zmqClient":{"publicKey":"k"}})"},
      {&escaped,
       "{\"clean\":false,\"cloud\":false,\"clusterId\":\"\","
       "\"server\":\"q\\\"b\\\\n\\n\\t\\u0001\\u007f\xc3\xa9\",\"tenantId\":\"\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(RegistrationBody(c.info), c.body);
}

TEST(RegistrationRequest, HeaderLinesInOrder) {
  // The null info still yields the two-byte body "{}", hence Content-Length 2. The bare "Expect:"
  // entry belongs to the request's header list, but no such line reaches the service, as the wire
  // test further down shows.
  TavRequest with = BuildRegistrationRequest("tok", "Bearer user", nullptr);
  EXPECT_EQ(with.method, "PUT");
  EXPECT_EQ(with.path, "/api/agent/v1/registration");
  EXPECT_EQ(with.body, "{}");
  EXPECT_EQ(with.headers, (std::vector<std::string>{"Authorization: Bearer tok", "X-Forward-Authorization: Bearer user",
                                                    "Content-Length: 2", "Expect:"}));
  // An empty forwarded value drops the whole X-Forward-Authorization line instead of sending it
  // blank, which moves the later lines up by one.
  TavRequest without = BuildRegistrationRequest("tok", "", nullptr);
  EXPECT_EQ(without.headers, (std::vector<std::string>{"Authorization: Bearer tok", "Content-Length: 2", "Expect:"}));

  // Unregistering has no body, so neither Content-Length nor Expect is listed, and the force flag
  // travels in the query as the word true or false.
  TavRequest unregister = BuildUnregisterRequest("tok", "Basic dTpw", false);
  EXPECT_EQ(unregister.method, "DELETE");
  EXPECT_EQ(unregister.path, "/api/agent/v1/registration?force=false");
  EXPECT_TRUE(unregister.body.empty());
  EXPECT_EQ(unregister.headers,
            (std::vector<std::string>{"Authorization: Bearer tok", "X-Forward-Authorization: Basic dTpw"}));
  EXPECT_EQ(BuildUnregisterRequest("tok", "", true).headers, (std::vector<std::string>{"Authorization: Bearer tok"}));
}

// User and password are joined by a colon and base64 encoded: "u:p" gives dTpw. A one-time code is
// appended as a third part, "u:p:123", and changes the scheme to Totp; a null or empty code falls
// back to Basic. A colon inside the password is not escaped. The refresh token form carries
// compact JSON, leaves out userId when it is null or empty, and escapes line breaks, so the value
// stays on one header line.
TEST(ForwardedAuthorisation, Values) {
  struct {
    std::string value;
    std::string expected;
  } cases[] = {
      {ForwardedUserCredentials("u", "p", nullptr), "Basic dTpw"},
      {ForwardedUserCredentials("u", "p", ""), "Basic dTpw"},
      {ForwardedUserCredentials("u", "p", "123"), "Totp dTpwOjEyMw=="},
      {ForwardedUserCredentials("user", "pa:ss", nullptr), "Basic dXNlcjpwYTpzcw=="},
      {ForwardedBearer("t.k.n"), "Bearer t.k.n"},
      {ForwardedRefreshToken("cid", "rt", "https://m/x", nullptr),
       R"(RefreshToken {"clientId":"cid","refreshToken":"rt","serverUrl":"https:\/\/m\/x"})"},
      {ForwardedRefreshToken("cid", "rt", "u", ""),
       R"(RefreshToken {"clientId":"cid","refreshToken":"rt","serverUrl":"u"})"},
      {ForwardedRefreshToken("cid", "r\"t\r\n", "u", "me"),
       R"(RefreshToken {"clientId":"cid","refreshToken":"r\"t\r\n","serverUrl":"u","userId":"me"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.value, c.expected);
}

// A bearer token is placed in the header as it is, without encoding, so a carriage return or
// newline would end the line and begin another header. Either character alone is enough for a
// refusal.
TEST(ForwardedAuthorisation, TokenWithLineBreakIsRefused) {
  for (const char* token : {"a\r\nX-Injected: 1", "a\nb", "a\rb"}) {
    EXPECT_EQ(tav_test::FailureOf([&] { ForwardedBearer(token); }, token).code, TAV_ERROR_INVALID_ARGUMENT);
  }
}

// Unknown members such as "extra" are ignored, and a missing clusterId reads as an empty string,
// unlike the members the next two tests require.
TEST(ParseRegistration, ReadsTheReply) {
  RegistrationInfo cloud =
      ParseRegistration(R"({"cloud":true,"server":"s","tenantId":"t","tenantUUID":"u","extra":1})");
  EXPECT_TRUE(cloud.cloud);
  EXPECT_EQ(cloud.server, "s");
  EXPECT_EQ(cloud.tenant_id, "t");
  EXPECT_EQ(cloud.tenant_uuid, "u");
  EXPECT_EQ(cloud.cluster_id, "");
  EXPECT_EQ(
      ParseRegistration(R"({"cloud":false,"server":"","tenantId":"","tenantUUID":"","clusterId":"c"})").cluster_id,
      "c");
}

// Covers an empty body, a wrong top-level type, text that is not JSON, and missing or mistyped
// members. Each must write exactly one log line, so the capture is cleared before every body.
TEST(ParseRegistration, MalformedRepliesAreBadResponses) {
  tav_test::LogCapture log;
  for (const char* body : {"", "[]", "not json", R"({"cloud":"yes","server":"s","tenantId":"t","tenantUUID":"u"})",
                           R"({"cloud":true,"tenantId":"t","tenantUUID":"u"})",
                           R"({"cloud":true,"server":"s","tenantId":5,"tenantUUID":"u"})"}) {
    log.Clear();
    EXPECT_EQ(tav_test::FailureOf([&] { ParseRegistration(body); }, body).code, TAV_ERROR_BAD_RESPONSE) << body;
    EXPECT_EQ(log.Lines().size(), 1u) << body;
  }
}

// A missing or mistyped tenantUUID ends in a different error from the other members:
// TAV_ERROR_INTERNAL, not TAV_ERROR_BAD_RESPONSE. Callers see this difference, so making the
// parser uniform would change the codes they get.
TEST(ParseRegistration, TenantUuidMustBeAString) {
  for (const char* body : {R"({"cloud":true,"server":"s","tenantId":"t"})",
                           R"({"cloud":true,"server":"s","tenantId":"t","tenantUUID":7})"}) {
    // The JSON library's typed read fails; the call frame makes that code 7.
    EXPECT_THROW(ParseRegistration(body), std::runtime_error) << body;
    EXPECT_EQ(Error(RunGuarded([&] { ParseRegistration(body); })).code(), TAV_ERROR_INTERNAL);
  }
}

// Having no gateway is a normal answer: "null", an empty body and an object without members all
// give empty strings. The address is the first string in the array, so [7,"a\/1","b"] skips the
// number and yields "a/1". Members of the wrong type count as absent, but a top level that is
// neither an object nor null is a bad response.
TEST(ParseZmqGateway, Replies) {
  struct {
    const char* body;
    std::string address;
    std::string key;
  } cases[] = {
      {"null", "", ""},
      {"", "", ""},
      {R"({"addresses":[7,"a\/1","b"],"publicKey":"pk"})", "a/1", "pk"},
      {R"({"addresses":"a","publicKey":3})", "", ""},
      {R"({})", "", ""},
  };
  for (const auto& c : cases) {
    ZmqGateway gateway = ParseZmqGateway(c.body);
    EXPECT_EQ(gateway.address, c.address) << c.body;
    EXPECT_EQ(gateway.public_key, c.key) << c.body;
  }
  for (const char* body : {"[1]", "nul", "\"text\""}) {
    EXPECT_EQ(tav_test::FailureOf([&] { ParseZmqGateway(body); }, body).code, TAV_ERROR_BAD_RESPONSE) << body;
  }
}

// Scripts are matched against the full path including the query, so kPath answers the register,
// refresh and query calls but not the unregister calls, which add "?force=". The stock reply has
// no clusterId, so the cluster id reads as empty.
class RegistrationOperations : public FakeServiceTest {
 protected:
  static constexpr const char* kPath = "/api/agent/v1/registration";
  const std::string registered_ = R"({"cloud":true,"server":"srv","tenantId":"tid","tenantUUID":"uuid"})";
};

// Registering with user credentials makes the client fetch a new access token afterwards. The
// order is fixed: the PUT still carries the old token, and only then does the request to
// /idp/token replace it.
TEST_F(RegistrationOperations, UserCredentialsRegisterAndRefreshTheToken) {
  On(kPath, {MakeReply(200, registered_)});
  tav_register_info info = OnPremises("s");
  EXPECT_TAV_OK(tav_client_register_totp(&handle, "u", "p", "123", &info));
  std::vector<TavRequest> sent = connection->Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "PUT");
  EXPECT_EQ(sent[0].headers[0], "Authorization: Bearer agent-token");
  EXPECT_EQ(sent[0].headers[1], "X-Forward-Authorization: Totp dTpwOjEyMw==");
  EXPECT_EQ(sent[0].body, RegistrationBody(&info));
  EXPECT_EQ(sent[1].path, "/idp/token");
  EXPECT_EQ(client().GetAccessToken(), "refreshed-token");
}

// The single scripted reply answers all three calls. Exactly three recorded requests, none of them
// to /idp/token, together with the unchanged access token show that no refresh took place.
// Refreshing a registration forwards no user and sends "{}" as its body.
TEST_F(RegistrationOperations, TokenRegistrationsDoNotRefreshTheToken) {
  On(kPath, {MakeReply(200, registered_)});
  tav_register_info info = OnPremises("s");
  EXPECT_TAV_OK(tav_client_register_token(&handle, "user-token", &info));
  EXPECT_TAV_OK(tav_client_register_refresh_token(&handle, "rt", "cid", nullptr, "url", &info));
  EXPECT_TAV_OK(tav_client_refresh_registration(&handle));
  std::vector<TavRequest> sent = connection->Requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].headers[1], "X-Forward-Authorization: Bearer user-token");
  EXPECT_EQ(sent[1].headers[1],
            R"(X-Forward-Authorization: RefreshToken {"clientId":"cid","refreshToken":"rt","serverUrl":"url"})");
  EXPECT_EQ(sent[2].body, "{}");
  EXPECT_EQ(sent[2].headers,
            (std::vector<std::string>{"Authorization: Bearer agent-token", "Content-Length: 2", "Expect:"}));
  EXPECT_EQ(client().GetAccessToken(), "agent-token");
}

// The connection records whatever reaches it, even for unscripted paths, so the empty list proves
// that the token is checked before anything is sent.
TEST_F(RegistrationOperations, TokenWithLineBreakIsRefusedBeforeSending) {
  tav_register_info info = OnPremises("s");
  EXPECT_EQ(Error(tav_client_register_token(&handle, "t\r\nX-Injected: 1", &info)).code(), TAV_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(Error(tav_client_unregister_token(&handle, "t\nX", 1)).code(), TAV_ERROR_INVALID_ARGUMENT);
  EXPECT_TRUE(connection->Requests().empty());
}

// A 401 from the service's own domain makes the client refresh its token and send the request once
// more. The Authorization line has to be built anew for the second attempt, or it would repeat the
// rejected token. Sent() filters out the token request in between.
TEST_F(RegistrationOperations, RetryAfterTokenRefreshCarriesTheNewToken) {
  On(kPath, {ServiceError(401, "AGENT_CORE"), MakeReply(200, registered_)});
  EXPECT_TAV_OK(tav_client_refresh_registration(&handle));
  std::vector<TavRequest> sent = Sent(kPath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].headers[0], "Authorization: Bearer agent-token");
  EXPECT_EQ(sent[1].headers[0], "Authorization: Bearer refreshed-token");
}

// The failure arises while reading a 200 reply, after the PUT has gone out, so an error here does
// not mean that the service refused the registration. Three calls make three requests, so the
// failure is not retried, and even the credentials call skips its usual token refresh.
TEST_F(RegistrationOperations, MissingTenantUuidFailsAfterTheServiceRegistered) {
  On(kPath, {MakeReply(200, R"({"cloud":true,"server":"srv","tenantId":"tid"})")});
  tav_register_info info = OnPremises("s");
  unsigned char registered = 0;
  EXPECT_EQ(Error(tav_client_register_basic(&handle, "u", "p", &info)).code(), TAV_ERROR_INTERNAL);
  EXPECT_EQ(Error(tav_client_register_token(&handle, "t", &info)).code(), TAV_ERROR_INTERNAL);
  EXPECT_EQ(Error(tav_client_get_is_registered(&handle, &registered)).code(), TAV_ERROR_INTERNAL);
  EXPECT_EQ(Sent(kPath).size(), 3u);
  EXPECT_TRUE(Sent("/idp/token").empty());
}

TEST_F(RegistrationOperations, QueriesReadTheRegistration) {
  On(kPath, {MakeReply(200, registered_)});
  unsigned char registered = 0;
  // Starts at the opposite of the expected value, so the check below passes only if the call
  // writes it.
  tav_server_type type = TAV_SERVER_TYPE_ON_PREMISES;
  EXPECT_TAV_OK(tav_client_get_is_registered(&handle, &registered));
  EXPECT_TAV_OK(tav_client_registration_get_server_type(&handle, &type));
  EXPECT_EQ(registered, 1);
  EXPECT_EQ(type, TAV_SERVER_TYPE_CLOUD);
  using Getter = tav_error_t* (*)(const tav_client_t*, char*, unsigned, unsigned*);
  struct {
    Getter getter;
    std::string value;
  } cases[] = {
      {tav_client_registration_get_server_address, "srv"},
      {tav_client_registration_get_cluster_id, ""},
      {tav_client_registration_get_tenant_id, "tid"},
      {tav_client_registration_get_tenant_uuid, "uuid"},
  };
  for (const auto& c : cases) {
    char buffer[16] = "";
    unsigned required = 0;
    EXPECT_TAV_OK(c.getter(&handle, buffer, sizeof buffer, &required));
    EXPECT_EQ(buffer, c.value);
    // The required size counts the terminating null: "srv" needs 4, and an empty cluster id still
    // needs 1.
    EXPECT_EQ(required, c.value.size() + 1);
  }
  for (const TavRequest& request : Sent(kPath)) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.headers, (std::vector<std::string>{"Authorization: Bearer agent-token"}));
  }

  // A 200 reply with empty strings means not registered and is no error. Both outputs still hold 1
  // and cloud from the first half, so they must be overwritten.
  On(kPath, {MakeReply(200, R"({"cloud":false,"server":"","tenantId":"","tenantUUID":""})")});
  EXPECT_TAV_OK(tav_client_get_is_registered(&handle, &registered));
  EXPECT_TAV_OK(tav_client_registration_get_server_type(&handle, &type));
  EXPECT_EQ(registered, 0);
  EXPECT_EQ(type, TAV_SERVER_TYPE_ON_PREMISES);
}

TEST_F(RegistrationOperations, ZmqGateway) {
  On("/api/agent/v1/registration/zmq", {MakeReply(200, R"({"addresses":[1,"a\/1"],"publicKey":"pk"})")});
  char buffer[8] = "";
  unsigned required = 0;
  EXPECT_TAV_OK(tav_client_registration_get_zmq_gateway_address(&handle, buffer, sizeof buffer, &required));
  EXPECT_STREQ(buffer, "a/1");
  EXPECT_TAV_OK(tav_client_registration_get_zmq_gateway_public_key(&handle, buffer, sizeof buffer, &required));
  EXPECT_STREQ(buffer, "pk");
  // "pk" takes three bytes with its terminator, so a buffer of two is refused and the size needed
  // is still reported.
  EXPECT_EQ(Error(tav_client_registration_get_zmq_gateway_public_key(&handle, buffer, 2, &required)).code(),
            TAV_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(required, 3u);
  // Replaces the earlier script for this path. An array at the top level now has to fail the call
  // instead of reading as an absent gateway.
  On("/api/agent/v1/registration/zmq", {MakeReply(200, "[]")});
  EXPECT_EQ(Error(tav_client_registration_get_zmq_gateway_address(&handle, buffer, sizeof buffer, &required)).code(),
            TAV_ERROR_BAD_RESPONSE);
}

// Each getter asks for the part that holds its value only; the whole record takes one call,
// which asks for the gateway only when the agent is registered.
TEST_F(RegistrationOperations, WholeRecordInOneCall) {
  const std::string zmq_path = std::string(kPath) + "/zmq";
  On(kPath, {MakeReply(200, R"({"cloud":false,"server":"srv","tenantId":"tid","tenantUUID":"uuid","clusterId":"c"})")});
  On(zmq_path, {MakeReply(200, R"({"addresses":["tcp://g:1"],"publicKey":"pk"})")});
  char buffer[16] = "";
  unsigned required = 0;
  EXPECT_TAV_OK(tav_client_registration_get_cluster_id(&handle, buffer, sizeof buffer, &required));
  EXPECT_TAV_OK(tav_client_registration_get_zmq_gateway_public_key(&handle, buffer, sizeof buffer, &required));
  EXPECT_EQ(Sent(zmq_path).size(), 1u);
  EXPECT_EQ(Sent(kPath).size(), 2u) << "the record and the gateway, one request each";

  const auto whole = [&](int expected_requests) {
    const size_t before = Sent(kPath).size();
    tav_registration_t* record = nullptr;
    EXPECT_TAV_OK(tav_client_get_registration(&handle, &record));
    std::vector<TavRequest> sent = Sent(kPath);
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(sent.size(), static_cast<size_t>(expected_requests));
    for (const TavRequest& request : sent) {
      EXPECT_EQ(request.method, "GET");
      EXPECT_EQ(request.headers, (std::vector<std::string>{"Authorization: Bearer agent-token"}));
    }
    return std::unique_ptr<tav_registration_t, void (*)(tav_registration_t*)>(record, tav_registration_free);
  };
  auto record = whole(2);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->registered, 1);
  EXPECT_EQ(record->server_type, TAV_SERVER_TYPE_ON_PREMISES);
  EXPECT_STREQ(record->server_address, "srv");
  EXPECT_STREQ(record->cluster_id, "c");
  EXPECT_STREQ(record->tenant_id, "tid");
  EXPECT_STREQ(record->tenant_uuid, "uuid");
  EXPECT_STREQ(record->zmq_gateway_address, "tcp://g:1");
  EXPECT_STREQ(record->zmq_gateway_public_key, "pk");

  On(kPath, {MakeReply(200, R"({"cloud":false,"server":"","tenantId":"left","tenantUUID":"over"})")});
  record = whole(1);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->registered, 0);
  EXPECT_EQ(record->server_type, TAV_SERVER_TYPE_CLOUD);
  for (const char* field : {record->server_address, record->cluster_id, record->tenant_id, record->tenant_uuid,
                            record->zmq_gateway_address, record->zmq_gateway_public_key}) {
    EXPECT_STREQ(field, "");
  }

  tav_registration_t* untouched = nullptr;
  EXPECT_EQ(Error(tav_client_get_registration(&handle, nullptr)).code(), TAV_ERROR_NULL_POINTER);
  EXPECT_EQ(Error(tav_client_get_registration(nullptr, &untouched)).code(), TAV_ERROR_NULL_POINTER);
  On(kPath, {MakeReply(200, "not json")});
  EXPECT_EQ(Error(tav_client_get_registration(&handle, &untouched)).code(), TAV_ERROR_BAD_RESPONSE);
  EXPECT_EQ(untouched, nullptr);
  tav_registration_free(nullptr);
}

// The flag is part of the scripted path, so a call that sent the wrong one would get a 404 and
// fail. Without user details no forwarding line is added; the other three variants put it second,
// after the agent's own token.
TEST_F(RegistrationOperations, UnregisterForwardsWhatWasGiven) {
  On("/api/agent/v1/registration?force=true", {MakeReply(200, "")});
  On("/api/agent/v1/registration?force=false", {MakeReply(200, "")});
  EXPECT_TAV_OK(tav_client_unregister(&handle, 1));
  EXPECT_TAV_OK(tav_client_unregister_basic(&handle, "u", "p", 0));
  EXPECT_TAV_OK(tav_client_unregister_totp(&handle, "u", "p", "123", 1));
  EXPECT_TAV_OK(tav_client_unregister_token(&handle, "ut", 0));
  std::vector<TavRequest> sent = connection->Requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].path, "/api/agent/v1/registration?force=true");
  EXPECT_EQ(sent[0].headers, (std::vector<std::string>{"Authorization: Bearer agent-token"}));
  EXPECT_EQ(sent[1].headers.at(1), "X-Forward-Authorization: Basic dTpw");
  EXPECT_EQ(sent[2].headers.at(1), "X-Forward-Authorization: Totp dTpwOjEyMw==");
  EXPECT_EQ(sent[3].headers.at(1), "X-Forward-Authorization: Bearer ut");
  for (const TavRequest& request : sent) EXPECT_EQ(request.method, "DELETE");
}

// The error body's code surfaces as an error of its own, so this query has two ways to say not
// registered: this error, or success with registered set to 0 when the reply is a 200 with empty
// strings.
TEST_F(RegistrationOperations, NotRegisteredReplyBecomesCode14) {
  On(kPath, {ServiceError(404, "AGENT_CORE", "AGENT_NOT_REGISTERED")});
  unsigned char registered = 0;
  EXPECT_EQ(Error(tav_client_get_is_registered(&handle, &registered)).code(), TAV_ERROR_NOT_REGISTERED);
}

}  // namespace

namespace {

using tav_test::JsonReply;
using tav_test::SimRequest;

// Looks at requests as the simulated service received them, which covers what happens to the
// header list after it is built.
class RegistrationOnTheWire : public tav_test::SimServiceTest {};

TEST_F(RegistrationOnTheWire, RegistrationCarriesItsLinesInOrder) {
  sim().Script("/api/agent/v1/registration",
               JsonReply(R"({"cloud":false,"server":"s/1","tenantId":"","tenantUUID":"x"})"));
  tav_register_info info = OnPremises("s/1");
  EXPECT_TAV_OK(tav_client_register_token(&handle, "user-token", &info));
  SimRequest seen = OnlyRequestTo("/api/agent/v1/registration");
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.body, R"({"clean":false,"cloud":false,"clusterId":"","server":"s\/1","tenantId":""})");
  // Expect is asked for but missing from the expected lines, so this fails if an Expect header is
  // sent. Content-Length is compared with the size of the body that arrived.
  EXPECT_EQ(LinesNamed(seen, {"Authorization", "X-Forward-Authorization", "Content-Length", "Expect"}),
            (std::vector<std::string>{"Authorization: Bearer wire-token", "X-Forward-Authorization: Bearer user-token",
                                      "Content-Length: " + std::to_string(seen.body.size())}));
}

// The reply is scripted under the path with its query, while the request is looked up by the path
// alone; the target then confirms the query.
TEST_F(RegistrationOnTheWire, UnregisterWithForce) {
  sim().Script("/api/agent/v1/registration?force=true", JsonReply("{}"));
  EXPECT_TAV_OK(tav_client_unregister(&handle, 1));
  SimRequest seen = OnlyRequestTo("/api/agent/v1/registration");
  EXPECT_EQ(seen.method, "DELETE");
  EXPECT_EQ(seen.target, "/api/agent/v1/registration?force=true");
  EXPECT_FALSE(seen.HasHeader("X-Forward-Authorization"));
}

}  // namespace

namespace {

class RegistrationWithTheService : public tav_test::SimServiceTest {
 protected:
  void SetUp() override {
    SimServiceTest::SetUp();
    ConnectAsUser();
  }
  // The longest value read here is the 36-character tenant UUID, 37 bytes with its terminator, so
  // 64 bytes are enough. A failing getter is reported without ending the test.
  std::string Copied(tav_error_t* (*getter)(const tav_client_t*, char*, unsigned, unsigned*)) {
    char buffer[64] = "";
    unsigned required = 0;
    EXPECT_TAV_OK(getter(&handle, buffer, sizeof buffer, &required));
    return buffer;
  }
};

// The steps depend on each other, because the service remembers the registration between calls.
// The flag starts at 1 so that the first query has to clear it.
TEST_F(RegistrationWithTheService, RegisterQueryAndUnregister) {
  unsigned char registered = 1;
  EXPECT_TAV_OK(tav_client_get_is_registered(&handle, &registered));
  EXPECT_EQ(registered, 0);
  EXPECT_EQ(Copied(tav_client_registration_get_zmq_gateway_address), "");

  tav_register_info info{};
  info.server = "https://mgmt.example/x";
  info.server_type = TAV_SERVER_TYPE_CLOUD;
  info.cluster_id = "c1";
  std::string token_before = client().GetAccessToken();
  EXPECT_TAV_OK(tav_client_register_totp(&handle, "user", "secret", "123456", &info));
  EXPECT_NE(client().GetAccessToken(), token_before);

  tav_server_type type = TAV_SERVER_TYPE_ON_PREMISES;
  EXPECT_TAV_OK(tav_client_get_is_registered(&handle, &registered));
  EXPECT_TAV_OK(tav_client_registration_get_server_type(&handle, &type));
  EXPECT_EQ(registered, 1);
  EXPECT_EQ(type, TAV_SERVER_TYPE_CLOUD);
  EXPECT_EQ(Copied(tav_client_registration_get_server_address), "https://mgmt.example/x");
  EXPECT_EQ(Copied(tav_client_registration_get_cluster_id), "c1");
  EXPECT_EQ(Copied(tav_client_registration_get_tenant_id), "t1");
  EXPECT_EQ(Copied(tav_client_registration_get_tenant_uuid).size(), 36u);
  EXPECT_EQ(Copied(tav_client_registration_get_zmq_gateway_address), "tcp://127.0.0.1:5555");
  EXPECT_EQ(Copied(tav_client_registration_get_zmq_gateway_public_key), "gateway-public-key");
  EXPECT_TAV_OK(tav_client_refresh_registration(&handle));

  EXPECT_TAV_OK(tav_client_unregister_basic(&handle, "user", "secret", 0));
  EXPECT_TAV_OK(tav_client_get_is_registered(&handle, &registered));
  EXPECT_EQ(registered, 0);
  // Without force, unregistering an agent that is not registered is an error; with force the same
  // call succeeds. Refreshing needs an existing registration, so it fails at this point although
  // it worked earlier.
  EXPECT_EQ(Error(tav_client_unregister(&handle, 0)).code(), TAV_ERROR_NOT_REGISTERED);
  EXPECT_TAV_OK(tav_client_unregister(&handle, 1));
  EXPECT_EQ(Error(tav_client_refresh_registration(&handle)).code(), TAV_ERROR_NOT_REGISTERED);
}

// The calls follow one another without unregistering, so registering again over an existing
// registration has to succeed. The client's own access token serves as the user's bearer token,
// and the refresh token form is accepted with and without a user id.
TEST_F(RegistrationWithTheService, ServiceAcceptsEveryForwardedForm) {
  tav_register_info info = OnPremises("s");
  EXPECT_TAV_OK(tav_client_register_basic(&handle, "user", "secret", &info));
  EXPECT_TAV_OK(tav_client_register_token(&handle, client().GetAccessToken().c_str(), &info));
  EXPECT_TAV_OK(tav_client_register_refresh_token(&handle, "rt", "cid", nullptr, "https://m", &info));
  EXPECT_TAV_OK(tav_client_register_refresh_token(&handle, "rt", "cid", "me", "https://m", &info));
  // A wrong password comes back as a credentials error even though the agent is already
  // registered.
  EXPECT_EQ(Error(tav_client_register_basic(&handle, "user", "wrong", &info)).code(), TAV_ERROR_CREDENTIALS);
}

}  // namespace
