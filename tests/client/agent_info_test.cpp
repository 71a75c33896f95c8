#include <functional>

#include "api/json.h"
#include "client/fake_service.h"
#include "client/sim_service.h"

using namespace tav;

namespace {

using tav_test::Error;
using tav_test::FakeConnection;
using tav_test::FakeServiceTest;
using tav_test::MakeReply;

class AgentInfo : public FakeServiceTest {
 protected:
  // The unit name is part of several targets, so it is fixed here; this is where the "u" in
  // env?unit=u and units/u comes from.
  AgentInfo() { EXPECT_TAV_OK(tav_set_unit_name("u")); }
};

TEST_F(AgentInfo, ServerIdCarriesTheTokenAndIsCopiedOut) {
  On("/api/agent/v1/id", {MakeReply(200, R"({"id":"agent-7"})")});
  // "agent-7" has 7 characters and needs 8 bytes with the ending zero. A buffer of 4 is refused
  // with required set to 8, and a second one of exactly 8 is enough.
  char buffer[4] = "";
  unsigned required = 0;
  EXPECT_EQ(Error(tav_client_get_server_id(&handle, buffer, sizeof buffer, &required)).code(),
            TAV_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(required, 8u);
  char big[8] = "";
  EXPECT_TAV_OK(tav_client_get_server_id(&handle, big, sizeof big, &required));
  EXPECT_STREQ(big, "agent-7");
  std::vector<TavRequest> sent = connection->Requests();
  // The id is not cached: the call after the refused one asks the service again.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].method, "GET");
  EXPECT_EQ(sent[1].headers, (std::vector<std::string>{"Authorization: Bearer agent-token"}));
}

TEST_F(AgentInfo, MalformedServerIdIsABadResponse) {
  tav_test::LogCapture log;
  for (const char* body : {"", "[]", "{\"id\":5}", "{"}) {
    On("/api/agent/v1/id", {MakeReply(200, body)});
    // The capture is shared by the whole loop, so it is emptied each round to count the lines of
    // this body only.
    log.Clear();
    char buffer[8];
    unsigned required = 0;
    Error error(tav_client_get_server_id(&handle, buffer, sizeof buffer, &required));
    EXPECT_EQ(error.code(), TAV_ERROR_BAD_RESPONSE) << body;
    EXPECT_EQ(error.message(), "Server returned an incorrect response");
    EXPECT_EQ(log.Count("can't parse json '" + std::string(body)), 1u) << body;
  }
}

TEST_F(AgentInfo, MalformedRepliesAreLoggedWithoutSecrets) {
  char buffer[8];
  unsigned required = 0;
  tav_upstream_status_t status{};
  const std::function<tav_error_t*()> server_id = [&] {
    return tav_client_get_server_id(&handle, buffer, sizeof buffer, &required);
  };
  const std::function<tav_error_t*()> upstream = [&] { return tav_client_get_upstream_status(&handle, &status); };
  // A reply without an upstream tells of a state (not registered), not of a fault: its
  // body is for debugging only.
  const struct {
    const char* path;
    std::function<tav_error_t*()> call;
    std::string body, level, logged;
  } cases[] = {
      {"/api/agent/v1/id", server_id, R"({"token":"s3cret"})", "err", R"(can't parse json '{"token":"***"})"},
      {"/api/agent/v1/id", server_id, R"({"token":"s3cret",)", "err", R"(can't parse json '{"token":"***",': )"},
      {"/api/agent/v1/status", upstream, R"({"upstream":7,"access_token":"s3cret"})", "dbg",
       R"(upstream is not available: '{"upstream":7,"access_token":"***"})"},
      {"/api/agent/v1/status", upstream, R"({"upstream":{"online":1,"secret":"s3cret"}})", "err",
       R"(status response is malformed: '{"upstream":{"online":1,"secret":"***"}})"},
  };
  for (const auto& c : cases) {
    On(c.path, {MakeReply(200, c.body)});
    tav_test::LogCapture log;
    Error error(c.call());
    EXPECT_FALSE(error.ok()) << c.body;
    EXPECT_EQ(log.Count("level=" + c.level + "; message=" + c.logged), 1u) << c.body;
    EXPECT_EQ(log.Count("s3cret"), 0u) << c.body;
  }
}

TEST_F(AgentInfo, ServerLocationNeedsNoRequest) {
  connection->location = "http://127.0.0.1:4242";
  // Any request would throw here, so success shows that the location is taken from the connection
  // itself.
  connection->SetHandler([](const TavRequest&) -> HttpReply { throw TavErrorException(TAV_ERROR_CONNECTION, ""); });
  char buffer[32] = "";
  unsigned required = 0;
  EXPECT_TAV_OK(tav_client_get_server_location(&handle, buffer, sizeof buffer, &required));
  EXPECT_STREQ(buffer, "http://127.0.0.1:4242");
  EXPECT_TRUE(connection->Requests().empty());
}

TEST(AgentInfoWithoutConnection, OperationsFailWithConnectionError) {
  // Each call below must notice the null connection and report it as an error. The getters are
  // given valid outputs, so that a null-pointer error cannot take the place of the expected one.
  tav_client handle{std::make_unique<TavClient>(nullptr)};
  char buffer[8];
  unsigned required = 0;
  tav_upstream_status_t status{};
  unsigned char registered = 0;
  EXPECT_EQ(Error(tav_client_get_server_location(&handle, buffer, sizeof buffer, &required)).code(),
            TAV_ERROR_CONNECTION);
  EXPECT_EQ(Error(tav_client_get_server_id(&handle, buffer, sizeof buffer, &required)).code(), TAV_ERROR_CONNECTION);
  EXPECT_EQ(Error(tav_client_get_upstream_status(&handle, &status)).code(), TAV_ERROR_CONNECTION);
  EXPECT_EQ(Error(tav_client_get_is_registered(&handle, &registered)).code(), TAV_ERROR_CONNECTION);
  EXPECT_EQ(Error(tav_client_verify_auth_token(&handle, "a.b.c", 5, nullptr, nullptr)).code(), TAV_ERROR_CONNECTION);
}

TEST_F(AgentInfo, UpstreamStatusReplies) {
  // Two failures are kept apart. An upstream that is null or absent means the agent is not
  // registered, while one whose flags are missing or are not booleans, such as online given as 1,
  // is a bad response. Unknown members such as "other" are ignored.
  struct {
    const char* body;
    int code;
    unsigned char online;
    unsigned char connected;
  } cases[] = {
      {R"({"upstream":{"online":true,"connected":false}})", TAV_OK, 1, 0},
      {R"({"upstream":{"online":false,"connected":true},"other":1})", TAV_OK, 0, 1},
      {R"({"upstream":null})", TAV_ERROR_NOT_REGISTERED, 0, 0},
      {R"({})", TAV_ERROR_NOT_REGISTERED, 0, 0},
      {R"({"upstream":{"online":1,"connected":true}})", TAV_ERROR_BAD_RESPONSE, 0, 0},
      {R"({"upstream":{"online":true}})", TAV_ERROR_BAD_RESPONSE, 0, 0},
      {"[]", TAV_ERROR_BAD_RESPONSE, 0, 0},
  };
  for (const auto& c : cases) {
    On("/api/agent/v1/status", {MakeReply(200, c.body)});
    // 9 is no valid flag, so a success that left either member unwritten would fail the
    // comparison.
    tav_upstream_status_t status{9, 9};
    Error error(tav_client_get_upstream_status(&handle, &status));
    EXPECT_EQ(error.code(), c.code) << c.body;
    if (c.code == TAV_OK) {
      EXPECT_EQ(status.online, c.online) << c.body;
      EXPECT_EQ(status.connected, c.connected) << c.body;
    }
    if (c.code == TAV_ERROR_NOT_REGISTERED) {
      EXPECT_EQ(error.message(), "velnor is not registered");
    }
  }
  EXPECT_EQ(connection->Requests().back().headers, (std::vector<std::string>{"Authorization: Bearer agent-token"}));
}

// Lets unique_ptr release the structure through tav_env_free, also when a fatal assertion leaves
// the test early.
struct EnvDeleter {
  void operator()(tav_unit_env_t* env) const { tav_env_free(env); }
};

TEST_F(AgentInfo, UnitEnvironmentReplies) {
  // A null or empty reply counts as an environment with nothing set. A member that is missing or
  // is not a string, like the number in logDirectory, becomes an empty string and not a null
  // pointer, from which std::string could not be built.
  struct {
    const char* body;
    std::vector<std::string> fields;  // working, library, log, temp, config
  } cases[] = {
      {"null", {"", "", "", "", ""}},
      {"", {"", "", "", "", ""}},
      {R"({"workingDirectory":"\/w","logDirectory":7})", {"/w", "", "", "", ""}},
      {R"({"workingDirectory":"w","libraryDirectory":"l","logDirectory":"g","tempDirectory":"t",)"
       R"("configDirectory":"c"})",
       {"w", "l", "g", "t", "c"}},
  };
  for (const auto& c : cases) {
    On("/api/agent/v1/env?unit=u", {MakeReply(200, c.body)});
    tav_unit_env_t* raw = nullptr;
    EXPECT_TAV_OK(tav_client_get_env(&handle, &raw));
    std::unique_ptr<tav_unit_env_t, EnvDeleter> env(raw);
    ASSERT_TRUE(env) << c.body;
    EXPECT_EQ((std::vector<std::string>{env->working_directory, env->library_directory, env->log_directory,
                                        env->temp_directory, env->config_directory}),
              c.fields)
        << c.body;
  }
  // The environment is read without the agent's token.
  EXPECT_TRUE(connection->Requests().back().headers.empty());

  // An array is an error, unlike null. The output pointer stays as it was, so the caller has
  // nothing to free.
  On("/api/agent/v1/env?unit=u", {MakeReply(200, "[1]")});
  tav_unit_env_t* untouched = nullptr;
  EXPECT_EQ(Error(tav_client_get_env(&handle, &untouched)).code(), TAV_ERROR_BAD_RESPONSE);
  EXPECT_EQ(untouched, nullptr);
}

TEST_F(AgentInfo, UnitNameCannotChangeTheTarget) {
  connection->SetHandler([](const TavRequest&) { return MakeReply(200, "null"); });
  // The name must remain one query value. Characters that would end it or start something new are
  // encoded, so "a/../b" becomes "a%2F..%2Fb" and its dots cannot act as a path step. Letters,
  // digits, '-', '_', '.' and '~' have no such meaning and pass unchanged.
  struct {
    const char* name;
    std::string query;
  } cases[] = {
      {"my-unit_1.x~", "my-unit_1.x~"},
      {"a/../b", "a%2F..%2Fb"},
      {"a?b&c=d#e", "a%3Fb%26c%3Dd%23e"},
      {"a b", "a%20b"},
  };
  for (const auto& c : cases) {
    tav_unit_env_t* env = client().GetUnitEnv(c.name);
    tav_env_free(env);
    EXPECT_EQ(connection->Requests().back().path, "/api/agent/v1/env?unit=" + c.query) << c.name;
  }
}

TEST_F(AgentInfo, NotifyReadySendsTheLocation) {
  On("/api/agent/v1/units/u", {MakeReply(200, "")});
  EXPECT_TAV_OK(tav_client_notify_unit_ready(&handle, "h", 8080));
  std::vector<TavRequest> sent = connection->Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PUT");
  EXPECT_EQ(sent[0].path, "/api/agent/v1/units/u");
  EXPECT_EQ(sent[0].headers, (std::vector<std::string>{"Authorization: Bearer agent-token"}));
  picojson::value body;
  std::string error;
  // Parsed before comparing, because the written text escapes slashes as \/ and parsing undoes
  // that.
  ASSERT_TRUE(ParseJsonObject(sent[0].body, body, error)) << sent[0].body;
  EXPECT_EQ(body.get<picojson::object>().size(), 1u);
  EXPECT_EQ(body.get("location").to_str(), "http://h:8080");
}

TEST_F(AgentInfo, NotifyReadyHostAndUnitNameStayInTheirPlace) {
  EXPECT_TAV_OK(tav_set_unit_name("x/../y?z"));
  On("/api/agent/v1/units/x%2F..%2Fy%3Fz", {MakeReply(200, "")});
  // The host contains quotes and what looks like a second member. Pasted into the body as it
  // stands, it would produce two members; a size of 1 shows that it all stays inside the location
  // value, where the last ":1" is the port.
  EXPECT_TAV_OK(tav_client_notify_unit_ready(&handle, "h\",\"evil\":\"1", 1));
  TavRequest sent = connection->Requests().at(0);
  EXPECT_EQ(sent.path, "/api/agent/v1/units/x%2F..%2Fy%3Fz");
  picojson::value body;
  std::string error;
  ASSERT_TRUE(ParseJsonObject(sent.body, body, error)) << sent.body;
  EXPECT_EQ(body.get<picojson::object>().size(), 1u);
  EXPECT_EQ(body.get("location").to_str(), "http://h\",\"evil\":\"1:1");
}

TEST_F(AgentInfo, NotifyReadyCarriesTheCurrentTokenAtEveryAttempt) {
  // A retried attempt and the one after a 401 refresh both read the token anew.
  int attempts = 0;
  // Attempt 1 gets a 503 after the token was changed, so attempt 2 must carry changed-token. That
  // one gets a 401, which leads to a refresh at /idp/token, and attempt 3 carries refreshed-token
  // and succeeds. Headers built once before the first attempt would repeat the old token.
  connection->SetHandler([&](const TavRequest& request) {
    if (request.path == "/idp/token") return MakeReply(200, R"({"access_token":"refreshed-token"})");
    ++attempts;
    if (attempts == 1) {
      client().SetAccessToken("changed-token");
      return tav_test::ServiceError(503, "AGENT_CORE");
    }
    if (attempts == 2) return tav_test::ServiceError(401, "AGENT_CORE");
    return MakeReply(200, "");
  });
  EXPECT_TAV_OK(tav_client_notify_ready(&handle, 80));
  // The refresh goes to /idp/token and is not among these, so the three entries are the three
  // attempts.
  std::vector<TavRequest> sent = Sent("/api/agent/v1/units/");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].headers, (std::vector<std::string>{"Authorization: Bearer changed-token"}));
  EXPECT_EQ(sent[2].headers, (std::vector<std::string>{"Authorization: Bearer refreshed-token"}));
  EXPECT_EQ(sent[2].body, sent[0].body);
  EXPECT_EQ(sent[2].method, "PUT");
}

struct ProxyDeleter {
  void operator()(tav_http_proxy_t* proxy) const { tav_proxy_free(proxy); }
};

TEST_F(AgentInfo, ProxyConfigReplies) {
  // The proxy settings are part of the environment reply, here requested without a unit. A missing
  // name gives an empty string, and a proxy that is a plain string instead of an object counts as
  // none.
  struct {
    const char* body;
    std::vector<std::string> fields;  // http, https, no proxy
  } cases[] = {
      {"null", {"", "", ""}},
      {"", {"", "", ""}},
      {R"({"proxy":{"http":"p:1"}})", {"p:1", "", ""}},
      {R"({"proxy":{"http":"a","https":"b","noProxy":"c,d"}})", {"a", "b", "c,d"}},
      {R"({"proxy":"p:1"})", {"", "", ""}},
  };
  for (const auto& c : cases) {
    On("/api/agent/v1/env", {MakeReply(200, c.body)});
    tav_http_proxy_t* raw = nullptr;
    EXPECT_TAV_OK(tav_client_get_proxy_config(&handle, &raw));
    std::unique_ptr<tav_http_proxy_t, ProxyDeleter> proxy(raw);
    ASSERT_TRUE(proxy) << c.body;
    EXPECT_EQ((std::vector<std::string>{proxy->http_proxy, proxy->https_proxy, proxy->no_proxy}), c.fields) << c.body;
  }
  EXPECT_TRUE(connection->Requests().back().headers.empty());
  On("/api/agent/v1/env", {MakeReply(200, "x")});
  tav_http_proxy_t* untouched = nullptr;
  EXPECT_EQ(Error(tav_client_get_proxy_config(&handle, &untouched)).code(), TAV_ERROR_BAD_RESPONSE);
  EXPECT_EQ(untouched, nullptr);
}

TEST_F(AgentInfo, SetProxyConfigBodies) {
  On("/api/agent/v1/env/proxy", {MakeReply(200, "")});
  char http[] = "h/1";
  char no_proxy[] = "a,b";
  tav_http_proxy_t proxy{http, nullptr, no_proxy};
  // A null configuration is sent as an empty object. A null member inside a given one goes out as
  // an empty string, as https does in the second call.
  client().SetProxyConfig(nullptr);
  client().SetProxyConfig(&proxy);
  std::vector<TavRequest> sent = connection->Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].body, "{}");
  // The bare "Expect:" tells the connection to leave that header out and is not itself sent: the
  // same call over the wire shows only the other two.
  EXPECT_EQ(sent[0].headers,
            (std::vector<std::string>{"Authorization: Bearer agent-token", "Content-Length: 2", "Expect:"}));
  const std::string body = R"({"http":"h\/1","https":"","noProxy":"a,b"})";
  EXPECT_EQ(sent[1].body, body);
  // The length counts the escaped text, 42 bytes here. Counting "h/1" without its added backslash
  // would be one short and cut the closing brace.
  EXPECT_EQ(sent[1].headers.at(1), "Content-Length: " + std::to_string(body.size()));
}

}  // namespace

namespace {

using tav_test::JsonReply;
using tav_test::SimRequest;

class AgentInfoOnTheWire : public tav_test::SimServiceTest {};

TEST_F(AgentInfoOnTheWire, NotifyReadyAndUnitEnvironmentTargets) {
  EXPECT_TAV_OK(tav_set_unit_name("a/b?c"));
  // The * stands in the place of the unit name, so a wrongly encoded target would still be
  // answered and then show its actual value in the checks below.
  sim().Script("/api/agent/v1/units/*", JsonReply("{}"));
  sim().Script("/api/agent/v1/env?unit=*", JsonReply(R"({"tempDirectory":"\/tmp\/u"})"));
  EXPECT_TAV_OK(tav_client_notify_unit_ready(&handle, "h", 8080));
  tav_unit_env_t* env = nullptr;
  EXPECT_TAV_OK(tav_client_get_env(&handle, &env));
  ASSERT_NE(env, nullptr);
  EXPECT_STREQ(env->temp_directory, "/tmp/u");
  tav_env_free(env);

  SimRequest ready = OnlyRequestTo("/api/agent/v1/units/");
  EXPECT_EQ(ready.method, "PUT");
  EXPECT_EQ(ready.target, "/api/agent/v1/units/a%2Fb%3Fc");
  EXPECT_EQ(ready.Header("Authorization"), "Bearer wire-token");
  // Compared as text, so this also fixes how the slashes are escaped and that there is no other
  // member.
  EXPECT_EQ(ready.body, R"({"location":"http:\/\/h:8080"})");
  SimRequest environment = OnlyRequestTo("/api/agent/v1/env");
  EXPECT_EQ(environment.target, "/api/agent/v1/env?unit=a%2Fb%3Fc");
  EXPECT_FALSE(environment.HasHeader("Authorization"));
}

TEST_F(AgentInfoOnTheWire, SetProxyConfigSendsItsLength) {
  sim().Script("/api/agent/v1/env/proxy", JsonReply("{}"));
  client().SetProxyConfig(nullptr);
  SimRequest seen = OnlyRequestTo("/api/agent/v1/env/proxy");
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, "{}");
  // Expect is among the names searched for but not in the result, which proves that the header did
  // not go out.
  EXPECT_EQ(LinesNamed(seen, {"Authorization", "Content-Length", "Expect"}),
            (std::vector<std::string>{"Authorization: Bearer wire-token", "Content-Length: 2"}));
}

}  // namespace

namespace {

class AgentInfoWithTheService : public tav_test::SimServiceTest {
 protected:
  void SetUp() override {
    // The base setup must come first, because the login works with the handle and the service it
    // prepares.
    SimServiceTest::SetUp();
    ConnectAsUser();
  }
};

TEST_F(AgentInfoWithTheService, ServiceUnderstandsWhatTheClientSends) {
  char id[64] = "";
  unsigned required = 0;
  EXPECT_TAV_OK(tav_client_get_server_id(&handle, id, sizeof id, &required));
  EXPECT_EQ(id, sim().AgentId());

  tav_upstream_status_t status{};
  // The same call is made before and after a registration is set. The change from an error to both
  // flags being 1 shows that the client asks each time and keeps no earlier answer.
  EXPECT_EQ(Error(tav_client_get_upstream_status(&handle, &status)).code(), TAV_ERROR_NOT_REGISTERED);
  sim().SetRegistration(R"({"server":"s"})");
  EXPECT_TAV_OK(tav_client_get_upstream_status(&handle, &status));
  EXPECT_EQ(status.online, 1);
  EXPECT_EQ(status.connected, 1);

  EXPECT_TAV_OK(tav_set_unit_name("unit/1"));
  EXPECT_TAV_OK(tav_client_notify_unit_ready(&handle, "h", 8080));
  // A name with a slash makes the full round trip: the client encodes it into the target, and the
  // service must decode it to find the location under "unit/1".
  EXPECT_EQ(sim().UnitLocation("unit/1"), "http://h:8080");

  char http[] = "http://p:1";
  char https[] = "";
  char no_proxy[] = "a,b";
  tav_http_proxy_t proxy{http, https, no_proxy};
  // Written to one target and read back from another, the settings survive only if both sides
  // agree on the member names and on how slashes are escaped.
  EXPECT_TAV_OK(tav_client_set_proxy_config(&handle, &proxy));
  tav_http_proxy_t* read = nullptr;
  EXPECT_TAV_OK(tav_client_get_proxy_config(&handle, &read));
  ASSERT_NE(read, nullptr);
  EXPECT_STREQ(read->http_proxy, "http://p:1");
  EXPECT_STREQ(read->https_proxy, "");
  EXPECT_STREQ(read->no_proxy, "a,b");
  tav_proxy_free(read);

  tav_unit_env_t* env = nullptr;
  EXPECT_TAV_OK(tav_client_get_env(&handle, &env));
  ASSERT_NE(env, nullptr);
  // The service chooses the rest of the path, so only the presence of the unit name is checked. It
  // appears decoded, with its slash.
  EXPECT_NE(std::string(env->working_directory).find("unit/1"), std::string::npos) << env->working_directory;
  tav_env_free(env);
}

}  // namespace
