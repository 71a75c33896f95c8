#include "serverless/direct_registration.h"

#include <limits.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "api/error.h"
#include "serverless/direct_client_home.h"
#include "support/failure_of.h"

using namespace tav;

namespace {

using tav_test::ClientPtr;
using tav_test::Error;
using tav_test::FailureOf;
using tav_test::MgmtAgent;
using tav_test::SimReply;
using tav_test::SimRequest;

// A POST here registers an agent; a PUT to this path plus "/" and the registration id confirms it.
const char kRegistrations[] = "/api/agent_manager/v2/agent_registrations";

// The empty initializer leaves the optional members null. The struct keeps only the pointer, so
// the caller's string must outlive its use, which is why the tests hold the server URL in a local
// variable.
tav_register_info Info(const char* server, tav_server_type type) {
  tav_register_info info{};
  info.server = server;
  info.server_type = type;
  return info;
}

TEST(HostName, ComesWholeUpToTheLongestNameLinuxAllows) {
  // HOST_NAME_MAX is 64 on Linux and leaves out the terminating NUL, so the longest name needs 65
  // bytes. A buffer one byte short would pass at 63 and fail at 64.
  for (size_t length : {1, 63, HOST_NAME_MAX}) {
    const std::string name(length, 'h');
    // A host name of its own in a child process, in a namespace of its own.
    int result[2];
    // The child has its own copy of memory, so the name it sees can only come back through a pipe.
    ASSERT_EQ(pipe(result), 0);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      close(result[0]);
      // The order matters: sethostname runs only after unshare has succeeded, otherwise it would
      // rename the whole machine. Status 2 means the setup was refused, which the parent turns
      // into a skip, while 1 means the name could not be passed on.
      if (unshare(CLONE_NEWUTS) != 0 || sethostname(name.data(), name.size()) != 0) _exit(2);
      const std::string seen = HostName();
      // _exit ends the child at once, so it neither goes on with the parent's tests nor flushes
      // copies of the parent's output buffers.
      _exit(write(result[1], seen.data(), seen.size()) == static_cast<ssize_t>(seen.size()) ? 0 : 1);
    }
    // The parent has to close its own write end first. While it stays open, read never reports the
    // end of the data and the loop below would hang.
    close(result[1]);
    std::string seen;
    char buffer[128];
    for (ssize_t n; (n = read(result[0], buffer, sizeof buffer)) > 0;) seen.append(buffer, static_cast<size_t>(n));
    close(result[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no UTS namespace of its own";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(seen, name) << length;
  }
}

TEST(NormalizeServerUrl, AddsHttpsUnlessAWebSchemeIsGivenAndDropsOneTrailingSlash) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"host", "https://host"},
      {"host:1/", "https://host:1"},
      {"http://h:1/", "http://h:1"},
      {"https://h/base", "https://h/base"},
      {"https://h//", "https://h/"},
      {"ftp://h", "https://ftp://h"},
      {"/", "https://"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeServerUrl(c.in), c.out) << c.in;
}

TEST(RegistrationBody, LeavesOutEmptyMembersAndKeepsNameOrder) {
  // Only id and hostname are set; the version and platform members come from the builder. The
  // comparison is on exact text, so a changed member order or an empty member written as "" fails.
  AgentRegistrationRequest minimal;
  minimal.id = "i";
  minimal.hostname = "h";
  EXPECT_EQ(BuildRegistrationBody(minimal),
            R"({"core_version":{"current":{"build":"403","release_id":"1.0.1"}},"hostname":"h","id":"i",)"
            R"("platform":{"arch":"X86","family":"LINUX","name":"linux"}})");

  AgentRegistrationRequest full = minimal;
  full.cluster_id = "c";
  full.tenant_id = "t";
  full.deployment_tag = "d";
  full.agent_public_key = "k";
  full.oauth_client_secret = "o";
  // The quote in the unit name must come out escaped, as u\"1 inside the JSON string. The name is
  // the only part taken from the unit; its version is the same fixed text as in the registration
  // tests below.
  full.units.push_back(UnitVersion{"u\"1"});
  EXPECT_EQ(BuildRegistrationBody(full),
            R"({"cluster_id":"c","core_version":{"current":{"build":"403","release_id":"1.0.1"}},)"
            R"("deployment_tag":"d","hostname":"h","id":"i","oauth_client_secret":"o",)"
            R"("platform":{"arch":"X86","family":"LINUX","name":"linux"},"tenant_id":"t",)"
            R"("units":[{"name":"u\"1","version":{"current":{"build":"1","release_id":"0.0.0"}}}],)"
            R"("zmq_agent_public_key":"k"})");
}

TEST(RegistrationReply, ReadsEveryMember) {
  AgentRegistrationReply reply =
      ParseRegistrationReply(R"({"oauth":{"client_id":"c","client_secret":"s"},"tenant":{"id":"t","uuid":"ignored"},)"
                             R"("registration_id":"r","idp":{"address":"idp.example/","name":"n"},)"
                             R"("zmq_gateway":{"addresses":["a1",7,"a2"],"public_key":"k"},"extra":1})");
  EXPECT_EQ(reply.client_id, "c");
  EXPECT_EQ(reply.client_secret, "s");
  EXPECT_EQ(reply.tenant_id, "t");
  // The reply's tenant does hold a uuid, but the parser leaves the field empty.
  EXPECT_EQ(reply.tenant_uuid, "");
  EXPECT_EQ(reply.registration_id, "r");
  // The address goes through the same kind of normalizing as a server URL: "idp.example/" gains
  // https and loses its slash.
  EXPECT_EQ(reply.idp_address, "https://idp.example");
  EXPECT_EQ(reply.idp_name, "n");
  // The number 7 between the two strings is skipped and does not make the reply invalid.
  EXPECT_EQ(reply.zmq_gateway_addresses, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(reply.zmq_gateway_public_key, "k");

  // The outer brace is left open so that the loop can append an optional gateway before closing
  // it. A gateway that is absent and one that is not an object give the same result: no addresses
  // and no key.
  const std::string required_members =
      R"({"idp":{"address":"a","name":"n"},"oauth":{"client_id":"c","client_secret":"s"},)"
      R"("registration_id":"r","tenant":{"id":"t"})";
  for (const std::string& gateway : {std::string(), std::string(R"(,"zmq_gateway":"none")")}) {
    AgentRegistrationReply without = ParseRegistrationReply(required_members + gateway + "}");
    EXPECT_TRUE(without.zmq_gateway_addresses.empty()) << gateway;
    EXPECT_EQ(without.zmq_gateway_public_key, "") << gateway;
  }
}

TEST(RegistrationReply, RefusesTextsHoldingNul) {
  const std::string idp = R"({"idp":{"address":"a","name":"n"},)";
  const std::string tenant = R"(,"registration_id":"r","tenant":{"id":"t"})";
  const struct {
    std::string body, member;
  } cases[] = {
      {idp + R"("oauth":{"client_id":"c","client_secret":"s\u0000x"})" + tenant + "}", "client_secret"},
      {idp + R"("oauth":{"client_id":"c","client_secret":"s"})" + tenant +
           R"(,"zmq_gateway":{"addresses":["a\u0000"],"public_key":"k"}})",
       "addresses"},
  };
  for (const auto& c : cases) {
    const TavErrorException e = FailureOf([&] { ParseRegistrationReply(c.body); });
    EXPECT_EQ(e.code, TAV_ERROR_BAD_RESPONSE) << c.body;
    EXPECT_EQ(e.description, "reply member '" + c.member + "' holds a NUL character");
  }
}

TEST(RegistrationReply, NamesTheFirstMissingMemberWithoutQuotingSecrets) {
  // Bodies in name order, so that a body with its secret masked reads the same but for it.
  const std::string oauth = R"("oauth":{"client_id":"c","client_secret":"s"})";
  // This holds everything required except idp, and has no outer braces. The cases add members one
  // at a time in the order the parser looks for them: oauth, tenant, registration_id, idp, then
  // the gateway. Each body therefore fails at exactly the next member. A gateway may be left out,
  // but one given as an object must be complete.
  const std::string rest = oauth + R"(,"registration_id":"r","tenant":{"id":"t"})";
  const std::string idp = R"({"idp":{"address":"a","name":"n"},)" + rest;
  const struct {
    std::string body;
    std::string failure;  // the message, the body's quote following it
  } cases[] = {
      {"[]", "can't parse json '"},
      {"{}", "can't find 'oauth' object in json '"},
      {R"({"oauth":[]})", "can't find 'oauth' object in json '"},
      {R"({"oauth":{}})", "can't find 'client_id' field in 'oauth' json '"},
      {R"({"oauth":{"client_id":"c"}})", "can't find 'client_secret' field in 'oauth' json '"},
      {"{" + oauth + "}", "can't find 'tenant' object in json '"},
      {"{" + oauth + R"(,"tenant":"t"})", "can't find 'tenant' object in json '"},
      {"{" + oauth + R"(,"tenant":{}})", "can't find 'id' field in 'tenant' json '"},
      {"{" + oauth + R"(,"tenant":{"id":"t"}})", "can't find 'registration_id' field in json '"},
      {"{" + rest + "}", "can't find 'idp' object in json '"},
      {R"({"idp":{},)" + rest + "}", "can't find 'address' field in 'idp' json '"},
      {R"({"idp":{"address":"a"},)" + rest + "}", "can't find 'name' field in 'idp' json '"},
      {idp + R"(,"zmq_gateway":{}})", "can't find 'addresses' array in 'zmq_gateway' json '"},
      {idp + R"(,"zmq_gateway":{"addresses":"x"}})", "can't find 'addresses' array in 'zmq_gateway' json '"},
      {idp + R"(,"zmq_gateway":{"addresses":[]}})", "can't find 'public_key' field in 'zmq_gateway' json '"},
  };
  for (const auto& c : cases) {
    // The expected message is derived from the body itself: the secret "s" becomes "***" and the
    // rest must be quoted unchanged. Bodies that fail before a secret is present have nothing to
    // mask.
    std::string quoted = c.body;
    const std::string secret = R"("client_secret":"s")";
    if (quoted.find(secret) != std::string::npos)
      quoted.replace(quoted.find(secret), secret.size(), R"("client_secret":"***")");
    // "[]" is well-formed JSON but not an object, so it counts as a parse failure, and its message
    // goes on with a colon after the quoted body.
    const std::string expected = c.failure + quoted + (c.body == "[]" ? "': " : "'");
    const TavErrorException e = FailureOf([&] { ParseRegistrationReply(c.body); }, c.body);
    EXPECT_EQ(e.code, TAV_ERROR_BAD_RESPONSE) << c.body;
    EXPECT_EQ(e.description, expected);
  }
}

class DirectRegistrationTest : public tav_test::DirectClientHome {
 protected:
  void SetUp() override {
    // The base constructor has already reset the simulated server, so the user has to be added
    // here, after it. The name and password contain "@", "&" and a space so that missing
    // percent-encoding shows up in the form bodies.
    Sim().AddUser("user@x", "p&w 1");
    client_ = NewClient();
    // A client has its agent id before any registration, and the registration body must carry that
    // same id.
    agent_id_ = Out([&](char* b, unsigned s, unsigned* r) { return tav_client_get_server_id(client_.get(), b, s, r); });
  }

  tav_error_t* RegisterBasic(const char* server, tav_server_type type, const char* origin = nullptr) {
    tav_register_info info = Info(server, type);
    info.origin = origin;
    return tav_client_register_basic(client_.get(), "user@x", "p&w 1", &info);
  }

  // The body of a registration that gives no optional members and has no unit name. It asks
  // HostName() for the name so that the expectation holds on any machine.
  std::string MinimalBody() const {
    return R"({"core_version":{"current":{"build":"403","release_id":"1.0.1"}},"hostname":")" + HostName() +
           R"(","id":")" + agent_id_ + R"(","platform":{"arch":"X86","family":"LINUX","name":"linux"}})";
  }

  // Expects the agent's own grant and the confirmation of its registration.
  static void ExpectConfirmation(const SimRequest& grant, const SimRequest& confirm, const MgmtAgent& agent) {
    EXPECT_EQ(grant.method, "POST");
    EXPECT_EQ(grant.target, "/idp/token");
    // The id and secret are joined without percent-encoding, so this comparison holds only while
    // the simulated server issues values that need none.
    EXPECT_EQ(grant.body,
              "grant_type=client_credentials&client_id=" + agent.client_id + "&client_secret=" + agent.client_secret);
    EXPECT_EQ(confirm.method, "PUT");
    EXPECT_EQ(confirm.target, std::string(kRegistrations) + "/" + agent.registration_id);
    EXPECT_EQ(confirm.Header("Content-Type"), "application/json");
    // rfind with position 0 tests for a prefix. The token after it is issued at run time, so only
    // the scheme can be compared.
    EXPECT_EQ(confirm.Header("Authorization").rfind("bearer ", 0), 0u);
    EXPECT_EQ(confirm.body, "");
    EXPECT_TRUE(agent.confirmed);
  }

  ClientPtr client_;
  std::string agent_id_;
};

TEST_F(DirectRegistrationTest, OnPremisesRegistrationWithPasswordGrant) {
  const std::string server = Sim().HttpUrl() + "/";
  ASSERT_TAV_OK(RegisterBasic(server.c_str(), TAV_SERVER_TYPE_ON_PREMISES, "https://ui.example"));

  const std::vector<SimRequest> sent = Sim().Requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/idp/token");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(sent[0].Header("Origin"), "https://ui.example");
  EXPECT_EQ(sent[0].body, "grant_type=password&username=user%40x&password=p%26w%201");
  EXPECT_EQ(sent[1].method, "POST");
  EXPECT_EQ(sent[1].target, kRegistrations);
  EXPECT_EQ(sent[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(sent[1].Header("Authorization").rfind("bearer ", 0), 0u);
  EXPECT_EQ(sent[1].body, MinimalBody());
  const std::vector<MgmtAgent> agents = Sim().Agents();
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].id, agent_id_);
  ExpectConfirmation(sent[2], sent[3], agents[0]);

  EXPECT_EQ(Config("reg/version"), "2");
  EXPECT_EQ(Config("reg/id"), agent_id_);
  EXPECT_EQ(Config("reg/registration/server"), Sim().HttpUrl());
  EXPECT_EQ(Config("reg/registration/iscloud"), "false");
  EXPECT_EQ(Config("reg/registration/tenantid"), "6f1c2a80-0d4e-4c1b-9a3e-5b7d2e9f0a11");
  EXPECT_EQ(Config("reg/registration/metadata/zmq_gateway/addresses[0]"), "tcp://127.0.0.1:5555");
  EXPECT_EQ(Config("reg/registration/metadata/zmq_gateway/public_key"), "gateway-public-key");
  EXPECT_EQ(Config("oauth/idp/addr"), Sim().HttpUrl());
  EXPECT_EQ(Config("oauth/idp/name"), "management-idp");
  EXPECT_EQ(Config("oauth/client/id"), agents[0].client_id);
  EXPECT_EQ(Config("oauth/client/secret"), agents[0].client_secret);

  const tav_client_t* c = client_.get();
  unsigned char registered = 0;
  EXPECT_TAV_OK(tav_client_get_is_registered(c, &registered));
  EXPECT_EQ(registered, 1);
  tav_server_type type = TAV_SERVER_TYPE_CLOUD;
  EXPECT_TAV_OK(tav_client_registration_get_server_type(c, &type));
  EXPECT_EQ(type, TAV_SERVER_TYPE_ON_PREMISES);
  EXPECT_EQ(
      Out([&](char* b, unsigned s, unsigned* r) { return tav_client_registration_get_server_address(c, b, s, r); }),
      Sim().HttpUrl());
  EXPECT_EQ(Out([&](char* b, unsigned s, unsigned* r) { return tav_client_registration_get_tenant_uuid(c, b, s, r); }),
            "");
  EXPECT_EQ(Out([&](char* b, unsigned s, unsigned* r) {
              return tav_client_registration_get_zmq_gateway_address(c, b, s, r);
            }),
            "tcp://127.0.0.1:5555");
  tav_registration_t* whole = nullptr;
  ASSERT_TAV_OK(tav_client_get_registration(c, &whole));
  EXPECT_EQ(whole->registered, 1);
  EXPECT_EQ(whole->server_type, TAV_SERVER_TYPE_ON_PREMISES);
  EXPECT_EQ(whole->server_address, Sim().HttpUrl());
  EXPECT_STREQ(whole->tenant_id, "6f1c2a80-0d4e-4c1b-9a3e-5b7d2e9f0a11");
  EXPECT_STREQ(whole->tenant_uuid, "");
  EXPECT_STREQ(whole->zmq_gateway_address, "tcp://127.0.0.1:5555");
  EXPECT_STREQ(whole->zmq_gateway_public_key, "gateway-public-key");
  tav_registration_free(whole);
  EXPECT_EQ(Out([&](char* b, unsigned s, unsigned* r) { return tav_client_get_oauth2_client_id(c, b, s, r); }),
            agents[0].client_id);
  // The confirmation token is the client's cached one: the next round trip needs no grant.
  Sim().ClearRequests();
  tav_http_request_t* request = nullptr;
  ASSERT_TAV_OK(tav_http_request_alloc("GET", "/x", nullptr, 0, &request));
  tav_http_response_t* response = nullptr;
  EXPECT_TAV_OK(tav_client_http_roundtrip(c, request, &response));
  tav_error_free(tav_http_response_free(response));
  tav_error_free(tav_http_request_free(request));
  EXPECT_TRUE(Sim().RequestsTo("/idp/token").empty());
  EXPECT_EQ(Sim().RequestsTo("/x")[0].Header("Authorization"), sent[3].Header("Authorization"));
}

TEST_F(DirectRegistrationTest, BodyCarriesEveryGivenMemberAndTheUnit) {
  Sim().AddUser("totp-user", "pw", "12 34");
  // The unit is set after SetUp has made the client, so its name has to be picked up when
  // registering and not when the client is created. It does not travel in the info struct.
  EXPECT_TAV_OK(tav_set_unit_name("unit-a"));
  const std::string server = Sim().HttpUrl();
  tav_register_info info = Info(server.c_str(), TAV_SERVER_TYPE_ON_PREMISES);
  info.cluster_id = "cluster";
  info.tenant_id = "tenant";
  info.deployment_tag = "tag";
  info.zmq_public_key = "agent-key";
  info.oauth_client_secret = "own-secret";
  ASSERT_TAV_OK(tav_client_register_totp(client_.get(), "totp-user", "pw", "12 34", &info));

  const std::vector<SimRequest> sent = Sim().Requests();
  ASSERT_EQ(sent.size(), 4u);
  // The one-time code is a further field of the same password grant, encoded like the others: "12
  // 34" becomes 12%2034.
  EXPECT_EQ(sent[0].body, "grant_type=password&username=totp-user&password=pw&totp_code=12%2034");
  EXPECT_FALSE(sent[0].HasHeader("Origin"));
  EXPECT_EQ(sent[1].body,
            R"({"cluster_id":"cluster","core_version":{"current":{"build":"403","release_id":"1.0.1"}},)"
            R"("deployment_tag":"tag","hostname":")" +
                HostName() + R"(","id":")" + agent_id_ +
                R"(","oauth_client_secret":"own-secret","platform":{"arch":"X86","family":"LINUX","name":"linux"},)"
                R"("tenant_id":"tenant","units":[{"name":"unit-a","version":{"current":{"build":"1",)"
                R"("release_id":"0.0.0"}}}],"zmq_agent_public_key":"agent-key"})");
  ASSERT_EQ(Sim().Agents().size(), 1u);
  // The secret supplied by the caller becomes the secret of the agent's OAuth2 client.
  EXPECT_EQ(Sim().Agents()[0].client_secret, "own-secret");
  EXPECT_EQ(Config("reg/registration/clusterid"), "cluster");
  EXPECT_EQ(Config("reg/registration/tenantid"), "tenant");
  EXPECT_EQ(Config("reg/registration/deploymenttag"), "tag");
  EXPECT_EQ(Config("reg/registration/client_metadata/zmq_agent_public_key"), "agent-key");
}

TEST_F(DirectRegistrationTest, CloudRegistrationLooksUpTheAccountsServer) {
  Write("etc/velnor.yaml", "tls:\n  insecure-skip-verify: true\n");
  // SetUp's client was made before this file existed, so a new one is created with the setting in
  // place. The setting lets the lookup use the https listener without verifying its certificate.
  client_ = NewClient();
  Sim().SetAccountServerUrl(Sim().HttpUrl() + "/");
  const std::string server = Sim().HttpsUrl();
  ASSERT_TAV_OK(RegisterBasic(server.c_str(), TAV_SERVER_TYPE_CLOUD));

  const std::vector<SimRequest> sent = Sim().Requests();
  ASSERT_EQ(sent.size(), 5u);
  // The listener tells the two addresses apart: the lookup goes to the https URL the caller gave,
  // and everything after it to the plain URL returned for the account.
  EXPECT_EQ(sent[0].listener, "https");
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].target, "/api/1/accounts?login=user%40x");
  EXPECT_EQ(sent[0].body, "");
  EXPECT_EQ(sent[1].listener, "tcp");
  // A cloud user's grant has a path of its own, unlike the on-premises /idp/token. The agent's
  // later grant goes to the identity provider named in the reply, so ExpectConfirmation sees
  // /idp/token again.
  EXPECT_EQ(sent[1].target, "/api/2/idp/token");
  EXPECT_EQ(sent[1].body, "grant_type=password&username=user%40x&password=p%26w%201");
  EXPECT_EQ(sent[2].listener, "tcp");
  EXPECT_EQ(sent[2].target, kRegistrations);
  ExpectConfirmation(sent[3], sent[4], Sim().Agents().at(0));
  EXPECT_EQ(Config("reg/registration/server"), Sim().HttpUrl());
  EXPECT_EQ(Config("reg/registration/iscloud"), "true");
  tav_server_type type = TAV_SERVER_TYPE_ON_PREMISES;
  EXPECT_TAV_OK(tav_client_registration_get_server_type(client_.get(), &type));
  EXPECT_EQ(type, TAV_SERVER_TYPE_CLOUD);
}

TEST_F(DirectRegistrationTest, TokenRegistrationSendsNoGrantAndFallsBackToTheServerAsIdentityProvider) {
  Sim().AddUserToken("user-token");
  // With no provider address in the reply, the registration server's own address is saved in its
  // place and is also where the agent's grant goes.
  Sim().SetIdpAddress("");
  const std::string server = Sim().HttpUrl();
  // The type is cloud, yet no account lookup takes place: a token brings no login to look up, so
  // the given server is used directly.
  tav_register_info info = Info(server.c_str(), TAV_SERVER_TYPE_CLOUD);
  ASSERT_TAV_OK(tav_client_register_token(client_.get(), "user-token", &info));

  const std::vector<SimRequest> sent = Sim().Requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].target, kRegistrations);
  EXPECT_EQ(sent[0].Header("Authorization"), "bearer user-token");
  ExpectConfirmation(sent[1], sent[2], Sim().Agents().at(0));
  EXPECT_EQ(Config("oauth/idp/addr"), Sim().HttpUrl());
}

TEST_F(DirectRegistrationTest, FailuresLeaveThePreviousRegistrationInPlace) {
  const std::string server = Sim().HttpUrl();
  // A working registration comes first, so that each failure below has something it could damage.
  ASSERT_TAV_OK(RegisterBasic(server.c_str(), TAV_SERVER_TYPE_ON_PREMISES));
  const std::string reg_before = Read("var/velnor/reg.yml");
  const std::string oauth_before = Read("var/velnor/oauth.yml");
  const tav_client_t* c = client_.get();
  // The info struct lives only inside this helper, so the call has to finish before it returns.
  auto with_info = [](const char* target, tav_server_type type, const char* origin,
                      const std::function<tav_error_t*(const tav_register_info*)>& call) {
    tav_register_info info = Info(target, type);
    info.origin = origin;
    return call(&info);
  };
  // The returned lambda captures the password pointer by value. The parameter is gone once basic
  // returns, so a reference to it would dangle; token does the same with its value.
  auto basic = [&](const char* password) {
    return
        [&, password](const tav_register_info* info) { return tav_client_register_basic(c, "user@x", password, info); };
  };
  auto token = [&](const char* value) {
    return [&, value](const tav_register_info* info) { return tav_client_register_token(c, value, info); };
  };
  // Only the malformed-reply case reaches the registration endpoint.
  SimReply unparsable;
  unparsable.body = "{}";
  unparsable.content_type = "application/json";
  unparsable.method = "POST";
  unparsable.times = 1;
  Sim().Script(kRegistrations, unparsable);

  // "sends" tells whether the simulated server saw a request, not whether anything was tried. The
  // bare host case does attempt a connection, but to port 9877 of the loopback address, so it
  // relies on nothing listening there. The null and line break cases are refused before any
  // network use.
  const struct {
    const char* name;
    std::function<tav_error_t*()> call;
    int code;
    std::string message;  // exact, or a prefix when it ends in "..."
    bool sends;
  } cases[] = {
      {"bare host gets https and the default port",
       [&] { return with_info("127.0.0.1", TAV_SERVER_TYPE_ON_PREMISES, nullptr, basic("p&w 1")); },
       TAV_ERROR_CONNECTION, "can't register a new agent: POST https://127.0.0.1:9877/idp/token: ...", false},
      {"wrong password",
       [&] { return with_info(server.c_str(), TAV_SERVER_TYPE_ON_PREMISES, nullptr, basic("wrong")); },
       TAV_ERROR_INTERNAL, "internal error has occured: \n\tError Code: 5\n\tDomain: IDP\n\tCode: Unauthorized...",
       true},
      {"malformed reply",
       [&] { return with_info(server.c_str(), TAV_SERVER_TYPE_ON_PREMISES, nullptr, basic("p&w 1")); },
       TAV_ERROR_INTERNAL,
       "internal error has occured: \n\tError Code: 4\n\tDescription: can't find 'oauth' object in json '{}'", true},
      {"no server", [&] { return with_info(nullptr, TAV_SERVER_TYPE_CLOUD, nullptr, token("t")); },
       TAV_ERROR_NULL_POINTER, "A null pointer was passed as an argument", false},
      {"token with a line break",
       [&] { return with_info(server.c_str(), TAV_SERVER_TYPE_CLOUD, nullptr, token("t\r\nX-Injected: 1")); },
       TAV_ERROR_INVALID_ARGUMENT, "token can't contain a line break", false},
      {"origin with a line break",
       [&] { return with_info(server.c_str(), TAV_SERVER_TYPE_ON_PREMISES, "o\nX-Injected: 1", basic("p&w 1")); },
       TAV_ERROR_INVALID_ARGUMENT, "origin can't contain a line break", false},
  };
  for (const auto& failure : cases) {
    // Requests of the first registration and of earlier cases would otherwise make every case look
    // as if it had sent something.
    Sim().ClearRequests();
    Error error(failure.call());
    // Failures reported by the server and replies that can't be parsed both surface as
    // TAV_ERROR_INTERNAL, with the inner error in the message. The parser's own
    // TAV_ERROR_BAD_RESPONSE is seen only by direct callers.
    EXPECT_EQ(error.code(), failure.code) << failure.name;
    const std::string& expected = failure.message;
    // Three trailing dots mark a prefix and are cut off before comparing, for messages whose
    // ending depends on the transport or on the server.
    if (expected.size() > 3 && expected.compare(expected.size() - 3, 3, "...") == 0) {
      const std::string prefix = expected.substr(0, expected.size() - 3);
      EXPECT_EQ(error.message().substr(0, prefix.size()), prefix) << failure.name;
    } else {
      EXPECT_EQ(error.message(), expected) << failure.name;
    }
    EXPECT_EQ(!Sim().Requests().empty(), failure.sends) << failure.name;
    EXPECT_EQ(Read("var/velnor/reg.yml"), reg_before) << failure.name;
    EXPECT_EQ(Read("var/velnor/oauth.yml"), oauth_before) << failure.name;
    // The files alone are not enough: the client also holds the registration in memory, and that
    // copy must still name the old server.
    EXPECT_EQ(
        Out([&](char* b, unsigned s, unsigned* r) { return tav_client_registration_get_server_address(c, b, s, r); }),
        server)
        << failure.name;
  }
}

TEST_F(DirectRegistrationTest, FailedSaveKeepsTheNewRegistrationInMemory) {
  // A regular file where the folder belongs makes saving impossible even for root, whom a
  // permission change would not stop.
  std::filesystem::remove_all(Path("var/velnor"));
  Write("var/velnor", "not a folder");
  const std::string server = Sim().HttpUrl();
  Error error(RegisterBasic(server.c_str(), TAV_SERVER_TYPE_ON_PREMISES));
  EXPECT_EQ(error.code(), TAV_ERROR_INTERNAL);
  EXPECT_EQ(error.message().rfind("can't save a registration data: ", 0), 0u) << error.message();
  // The server has already accepted the agent when the save fails, so the client stays registered
  // although the call returns an error.
  unsigned char registered = 0;
  EXPECT_TAV_OK(tav_client_get_is_registered(client_.get(), &registered));
  EXPECT_EQ(registered, 1);
}

TEST_F(DirectRegistrationTest, UnregistrationDeletesTheAgentAndForgetsItsId) {
  // Without a registration there is no server to contact, so the call fails before even the user's
  // grant is sent.
  Error never(tav_client_unregister_basic(client_.get(), "user@x", "p&w 1", 0));
  EXPECT_EQ(never.code(), TAV_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(never.message(), "Server URL is empty");
  EXPECT_TRUE(Sim().Requests().empty());

  const std::string server = Sim().HttpUrl();
  ASSERT_TAV_OK(RegisterBasic(server.c_str(), TAV_SERVER_TYPE_ON_PREMISES));
  // The line break is refused before anything is changed: the same registration is still there for
  // the successful removal that follows.
  Error breaking(tav_client_unregister_token(client_.get(), "t\nX: 1", 1));
  EXPECT_EQ(breaking.code(), TAV_ERROR_INVALID_ARGUMENT);
  Sim().ClearRequests();
  ASSERT_TAV_OK(tav_client_unregister_basic(client_.get(), "user@x", "p&w 1", 1));

  const std::vector<SimRequest> sent = Sim().Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/idp/token");
  EXPECT_FALSE(sent[0].HasHeader("Origin"));
  EXPECT_EQ(sent[1].method, "DELETE");
  // Removal addresses the agent by its own id, whereas confirmation used the registration id.
  EXPECT_EQ(sent[1].target, "/api/agent_manager/v2/agents/" + agent_id_);
  EXPECT_EQ(sent[1].Header("Authorization").rfind("bearer ", 0), 0u);
  EXPECT_TRUE(Sim().Agents().empty());
  for (const char* key : {"reg/id", "reg/registration/server", "reg/registration/tenantid", "oauth/client/id",
                          "oauth/client/secret", "oauth/idp/addr"}) {
    // Config returns "<message>" for a failed read, so an empty result means the read succeeded
    // and gave empty text.
    EXPECT_EQ(Config(key), "") << key;
  }
  EXPECT_EQ(Out([&](char* b, unsigned s, unsigned* r) { return tav_client_get_server_id(client_.get(), b, s, r); }),
            "");
  // The old client is left without an id, while a new one on the same home makes up a fresh one.
  // The length of 36 is that of a UUID in text form.
  ClientPtr next = NewClient();
  const std::string next_id =
      Out([&](char* b, unsigned s, unsigned* r) { return tav_client_get_server_id(next.get(), b, s, r); });
  EXPECT_EQ(next_id.size(), 36u);
  EXPECT_NE(next_id, agent_id_);
}

TEST_F(DirectRegistrationTest, UnregistrationTransportFailureKeepsTheRegistration) {
  // Nothing is expected to listen on port 1, so the connection fails at once. The client is
  // created after the files are written, because SetUp's client knows nothing of this
  // registration.
  WriteRegistration("http://127.0.0.1:1", false, "");
  ClientPtr client = NewClient();
  const std::string reg_before = Read("var/velnor/reg.yml");
  // With a ready token there is no grant to send, so the DELETE itself is the request that fails.
  Error error(tav_client_unregister_token(client.get(), "t", 0));
  EXPECT_EQ(error.code(), TAV_ERROR_CONNECTION);
  const std::string prefix = "can't unregister a new agent: DELETE http://127.0.0.1:1/api/agent_manager/v2/agents/";
  EXPECT_EQ(error.message().substr(0, prefix.size()), prefix);
  EXPECT_EQ(Read("var/velnor/reg.yml"), reg_before);
}

TEST_F(DirectRegistrationTest, IdsFromFilesAndRepliesArePercentEncodedInPaths) {
  // The reply scripted below hands out this client id and secret. The agent's grant has to succeed
  // with them, or the PUT under test would never be sent.
  Sim().AddClient("c", "s");
  SimReply odd;
  odd.method = "POST";
  odd.content_type = "application/json";
  odd.body = R"({"oauth":{"client_id":"c","client_secret":"s"},"tenant":{"id":"t"},"registration_id":"../x?y",)"
             R"("idp":{"address":")" +
             Sim().HttpUrl() + R"(","name":"n"}})";
  Sim().Script(kRegistrations, odd);
  const std::string server = Sim().HttpUrl();
  Error confirm(RegisterBasic(server.c_str(), TAV_SERVER_TYPE_ON_PREMISES));
  EXPECT_EQ(confirm.code(), TAV_ERROR_INTERNAL);  // the stand-in knows no such registration
  const std::vector<SimRequest> puts = Sim().RequestsTo(std::string(kRegistrations) + "/");
  ASSERT_EQ(puts.size(), 1u);
  // In "../x?y" the slash and the question mark are encoded and the dots are kept. Unencoded, the
  // id would climb out of the collection path and start a query.
  EXPECT_EQ(puts[0].target, std::string(kRegistrations) + "/..%2Fx%3Fy");

  // The same rule applies to an id read from a file: "a/b?c" must stay one path segment,
  // a%2Fb%3Fc. A new client is needed to load the changed file.
  Write("var/velnor/reg.yml", "version: 2\nid: a/b?c\nregistration:\n  server: \"" + server + "\"\n");
  ClientPtr odd_id = NewClient();
  Sim().AddUserToken("user-token");
  Sim().ClearRequests();
  Error removal(tav_client_unregister_token(odd_id.get(), "user-token", 0));
  EXPECT_EQ(removal.code(), TAV_ERROR_INTERNAL);  // nor such an agent
  ASSERT_EQ(Sim().Requests().size(), 1u);
  EXPECT_EQ(Sim().Requests()[0].target, "/api/agent_manager/v2/agents/a%2Fb%3Fc");
}

TEST_F(DirectRegistrationTest, ConcurrentUseDuringRegistration) {
  const std::string server = Sim().HttpUrl();
  const tav_client_t* c = client_.get();
  // One thread registers three times while three others use the same client, so the registration
  // is replaced under running readers. The test checks the end state; data races as such show up
  // only under a thread sanitizer.
  std::thread registering([&] {
    for (int i = 0; i < 3; ++i) EXPECT_TAV_OK(RegisterBasic(server.c_str(), TAV_SERVER_TYPE_ON_PREMISES));
  });
  std::vector<std::thread> users;
  for (int t = 0; t < 3; ++t) {
    users.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        // Before the first registration these fail; either way they must not disturb it.
        char buffer[256];
        // Each pass has its own buffer and outputs, so the client and its files are all that the
        // threads share.
        unsigned required = 0;
        tav_error_free(tav_client_get_auth_token(c, nullptr, buffer, sizeof buffer, &required));
        tav_error_free(tav_client_registration_get_server_address(c, buffer, sizeof buffer, &required));
        tav_upstream_status_t status{};
        tav_error_free(tav_client_get_upstream_status(c, &status));
        tav_http_proxy_t* proxy = nullptr;
        tav_error_free(tav_client_get_proxy_config(c, &proxy));
        tav_proxy_free(proxy);
      }
    });
  }
  registering.join();
  for (std::thread& user : users) user.join();
  // Registering again under the same agent id replaces the entry on the server, so three rounds
  // leave one agent.
  EXPECT_EQ(Sim().Agents().size(), 1u);
  EXPECT_EQ(Config("reg/registration/server"), server);
}

}  // namespace
