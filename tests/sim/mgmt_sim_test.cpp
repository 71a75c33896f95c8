// The stand-in management server and its driver behave as the serverless tests rely on. These
// tests speak HTTP with libcurl directly, independent of the library.
#include <curl/curl.h>

#include "api/json.h"
#include "support/mgmt_sim.h"
#include "support/tav_test.h"

using namespace tav;

namespace tav_test {
namespace {

// A POST to this path registers an agent, and a PUT to it with "/" and the registration id
// appended confirms one. The scripting and request-count checks use it as their key too.
constexpr char kRegistrations[] = "/api/agent_manager/v2/agent_registrations";

// An HTTP error is not a transport error here: a 401 leaves rc at CURLE_OK with status 401, while
// a failed handshake or connection shows only in rc and leaves status 0.
struct Outcome {
  CURLcode rc = CURLE_OK;
  long status = 0;
  std::string body;
  picojson::value json;  // the body when it is a JSON object
};

// libcurl may deliver one body in several pieces, hence the append. Returning anything but the
// full byte count would make it abort the transfer.
size_t Collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One exchange; a non-empty certificate is the only trust anchor for HTTPS.
Outcome Send(const std::string& method, const std::string& url, const std::vector<std::string>& headers = {},
             const std::string& body = "", const std::string& certificate = "") {
  Outcome outcome;
  CURL* curl = curl_easy_init();
  curl_slist* lines = nullptr;
  // curl_slist_append copies each line, but the list itself must live until the transfer ends.
  // With no headers it stays null, which adds nothing.
  for (const std::string& line : headers) lines = curl_slist_append(lines, line.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // An empty proxy string also overrides proxy settings from the environment, so requests go
  // straight to the simulator.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, lines);
  // CURLOPT_CUSTOMREQUEST only changes the method word. Without NOBODY libcurl would wait for a
  // body that a HEAD reply never carries.
  if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  // POSTFIELDS keeps a pointer, not a copy, so body must outlive the transfer. Unless the caller
  // passes a Content-Type, libcurl labels the data as form-encoded, even when it is JSON.
  if (!body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  // Without a certificate libcurl keeps its default trust store and still verifies the peer, which
  // the first HTTPS test depends on.
  if (!certificate.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, certificate.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &outcome.body);
  outcome.rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &outcome.status);
  curl_slist_free_all(lines);
  curl_easy_cleanup(curl);
  // The parse result is ignored on purpose, since HEAD replies have no body. Tests that need JSON
  // check the members themselves.
  std::string error;
  ParseJsonObject(outcome.body, outcome.json, error);
  return outcome;
}

// The form goes out as given, so callers must percent-encode names and values first.
Outcome PostForm(const std::string& url, const std::string& form) {
  return Send("POST", url, {"Content-Type: application/x-www-form-urlencoded"}, form);
}

// Walks a dotted path and reads the last part as a string. For "oauth.client_id" the loop steps
// into "oauth", then StringMember looks up "client_id" there. Each part before the last must be
// looked up in a JSON object, as picojson's get demands one. The "<missing>" marker keeps an
// absent member apart from one that is present but empty.
std::string Member(const picojson::value& object, const std::string& path) {
  const picojson::value* value = &object;
  size_t start = 0;
  for (size_t dot; (dot = path.find('.', start)) != std::string::npos; start = dot + 1) {
    value = &value->get(path.substr(start, dot - start));
  }
  const std::string* text = StringMember(*value, path.substr(start));
  return text ? *text : "<missing>";
}

// googletest builds a new fixture for each test, so every test starts with its own simulator and
// no users, agents or requests from another.
class MgmtSimTest : public ::testing::Test {
 protected:
  // A user token and an agent registered with it over the plain listener.
  Outcome Register(const std::string& agent_id, const std::string& token = "user-token", const std::string& base = "",
                   const std::string& certificate = "") {
    // The token must be known before the request, or the registration would get 401. The agent id
    // is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
    sim.AddUserToken(token);
    return Send("POST", (base.empty() ? sim.HttpUrl() : base) + kRegistrations,
                {"Content-Type: application/json", "Authorization: bearer " + token},
                "{\"id\":\"" + agent_id + "\",\"tenant_id\":\"t-1\"}", certificate);
  }

  // Uses EXPECT because ASSERT cannot return from a function with a result. After a failed grant
  // the caller still gets a string, possibly "<missing>". Both arguments go into the form
  // unencoded.
  std::string ClientToken(const std::string& client_id, const std::string& secret) {
    const Outcome grant = PostForm(sim.HttpUrl() + "/idp/token",
                                   "grant_type=client_credentials&client_id=" + client_id + "&client_secret=" + secret);
    EXPECT_EQ(grant.status, 200) << grant.body;
    return Member(grant.json, "access_token");
  }

  MgmtSim sim;
};

TEST_F(MgmtSimTest, HttpsListenerIsTrustedOnlyThroughItsCertificate) {
  // Verification fails during the handshake, before any HTTP request is sent, so this ping must
  // not show up in the recorded requests below.
  EXPECT_EQ(Send("HEAD", sim.HttpsUrl() + "/.ping").rc, CURLE_PEER_FAILED_VERIFICATION);
  const std::string localhost = "https://localhost:" + sim.HttpsUrl().substr(sim.HttpsUrl().rfind(':') + 1);
  for (const std::string& base : {sim.HttpsUrl(), localhost}) {
    const Outcome probe = Send("HEAD", base + "/idp/authorize", {}, "", sim.CertificatePath());
    EXPECT_EQ(probe.rc, CURLE_OK) << base;
    EXPECT_EQ(probe.status, 200) << base;
  }
  // The failed handshake cost only its own connection.
  EXPECT_EQ(Send("HEAD", sim.HttpUrl() + "/.ping").status, 200);

  const std::vector<SimRequest> requests = sim.Requests();
  // Two HTTPS probes and one plain ping, in the order sent.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].listener, "https");
  EXPECT_EQ(requests[0].method, "HEAD");
  EXPECT_EQ(requests[0].target, "/idp/authorize");
  EXPECT_EQ(requests[2].listener, "tcp");
}

TEST_F(MgmtSimTest, AccountLookupAnswersKnownLoginsOnly) {
  sim.AddUser("a@b.example", "pw");
  const std::string lookup = sim.HttpUrl() + "/api/1/accounts?login=";
  const Outcome known = Send("GET", lookup + "a%40b.example");
  EXPECT_EQ(known.status, 200);
  // Until a test sets another address, the lookup names the plain listener.
  EXPECT_EQ(Member(known.json, "server_url"), sim.HttpUrl());
  EXPECT_EQ(Send("GET", lookup + "nobody").status, 404);

  // The address comes back exactly as set, trailing slash included.
  sim.SetAccountServerUrl("https://eu.example:8443/");
  EXPECT_EQ(Member(Send("GET", lookup + "a%40b.example").json, "server_url"), "https://eu.example:8443/");
}

TEST_F(MgmtSimTest, PasswordGrantChecksCredentialsAndOneTimeCode) {
  // The password holds characters that are special in a form: "p%20w%26%3D%25" must be split at
  // the separators first and decoded afterwards to match "p w&=%".
  sim.AddUser("a@b", "p w&=%", "");
  sim.AddUser("otp", "secret", "123456");
  // An empty totp_code is accepted for a user without one. For "otp" a missing code and a wrong
  // code both give 401, and an unsupported grant type gives 400.
  const struct {
    std::string form;
    long status;
  } cases[] = {
      {"grant_type=password&username=a%40b&password=p%20w%26%3D%25", 200},
      {"grant_type=password&username=a%40b&password=p%20w%26%3D%25&totp_code=", 200},
      {"grant_type=password&username=a%40b&password=wrong", 401},
      {"grant_type=password&username=nobody&password=p", 401},
      {"grant_type=password&username=otp&password=secret", 401},
      {"grant_type=password&username=otp&password=secret&totp_code=000000", 401},
      {"grant_type=password&username=otp&password=secret&totp_code=123456", 200},
      {"grant_type=refresh_token&refresh_token=x", 400},
  };
  // Both paths share the same users, and 123456 is accepted on each, so a successful login does
  // not use the code up.
  for (const std::string path : {"/api/2/idp/token", "/idp/token"}) {
    for (const auto& c : cases) {
      const Outcome grant = PostForm(sim.HttpUrl() + path, c.form);
      EXPECT_EQ(grant.status, c.status) << path << " " << c.form << " " << grant.body;
      if (c.status == 200) {
        EXPECT_EQ(Member(grant.json, "token_type"), "bearer");
        EXPECT_FALSE(Member(grant.json, "access_token").empty());
      } else {
        EXPECT_NE(Member(grant.json, "domain"), "<missing>") << grant.body;
      }
    }
  }
}

TEST_F(MgmtSimTest, IssuedPasswordTokenRegistersAndEveryIssuedTokenDiffers) {
  sim.AddUser("u", "p");
  const std::string first =
      Member(PostForm(sim.HttpUrl() + "/idp/token", "grant_type=password&username=u&password=p").json, "access_token");
  const std::string second =
      Member(PostForm(sim.HttpUrl() + "/idp/token", "grant_type=password&username=u&password=p").json, "access_token");
  EXPECT_NE(first, second);
  // The first token is used after the second was issued, which shows that a new grant does not
  // revoke the earlier one.
  const Outcome registered =
      Send("POST", sim.HttpUrl() + kRegistrations, {"Content-Type: application/json", "Authorization: Bearer " + first},
           "{\"id\":\"a1\"}");
  EXPECT_EQ(registered.status, 200) << registered.body;
}

TEST_F(MgmtSimTest, RegistrationIsConfirmedWithItsOwnClientAndDeletedWithAUserToken) {
  const Outcome registered = Register("agent-1", "tok-1");
  ASSERT_EQ(registered.status, 200) << registered.body;
  EXPECT_EQ(Member(registered.json, "tenant.id"), "t-1");
  EXPECT_EQ(Member(registered.json, "idp.address"), sim.HttpUrl());
  EXPECT_NE(Member(registered.json, "idp.name"), "<missing>");
  EXPECT_TRUE(registered.json.get("zmq_gateway").get("addresses").is<picojson::array>());
  const std::string client_id = Member(registered.json, "oauth.client_id");
  const std::string secret = Member(registered.json, "oauth.client_secret");
  const std::string confirm_url = sim.HttpUrl() + kRegistrations + "/" + Member(registered.json, "registration_id");

  std::vector<MgmtAgent> agents = sim.Agents();
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents[0].id, "agent-1");
  EXPECT_EQ(agents[0].client_id, client_id);
  EXPECT_EQ(agents[0].client_secret, secret);
  EXPECT_FALSE(agents[0].confirmed);

  // The user token that registered the agent may not confirm it; that takes a token granted to the
  // agent's own client.
  EXPECT_EQ(Send("PUT", confirm_url, {"Authorization: bearer tok-1"}).status, 401);
  EXPECT_EQ(PostForm(sim.HttpUrl() + "/idp/token",
                     "grant_type=client_credentials&client_id=" + client_id + "&client_secret=wrong")
                .status,
            401);
  const std::string client_token = ClientToken(client_id, secret);
  EXPECT_EQ(Send("PUT", sim.HttpUrl() + kRegistrations + "/unknown", {"Authorization: bearer " + client_token}).status,
            404);
  // The mixed case checks that the authorization scheme is matched without regard to case.
  EXPECT_EQ(Send("PUT", confirm_url, {"Authorization: bEaReR " + client_token}).status, 200);
  EXPECT_TRUE(sim.Agents()[0].confirmed);

  const std::string agent_url = sim.HttpUrl() + "/api/agent_manager/v2/agents/";
  // Rights are reversed for deletion: the client token is refused and the user token works. The
  // refused attempts come first because the successful one removes the agent.
  EXPECT_EQ(Send("DELETE", agent_url + "agent-1", {"Authorization: bearer " + client_token}).status, 401);
  EXPECT_EQ(Send("DELETE", agent_url + "agent-2", {"Authorization: bearer tok-1"}).status, 404);
  EXPECT_EQ(Send("DELETE", agent_url + "agent-1", {"Authorization: bearer tok-1"}).status, 200);
  EXPECT_TRUE(sim.Agents().empty());
  // The agent's client went with it.
  EXPECT_EQ(PostForm(sim.HttpUrl() + "/idp/token",
                     "grant_type=client_credentials&client_id=" + client_id + "&client_secret=" + secret)
                .status,
            401);
}

TEST_F(MgmtSimTest, RegistrationRejectsUnknownTokensAndKeepsAGivenClientSecret) {
  EXPECT_EQ(Send("POST", sim.HttpUrl() + kRegistrations, {"Authorization: bearer nope"}, "{\"id\":\"a\"}").status, 401);
  EXPECT_EQ(Send("POST", sim.HttpUrl() + kRegistrations, {}, "{\"id\":\"a\"}").status, 401);
  sim.AddUserToken("t");
  const Outcome own_secret = Send("POST", sim.HttpUrl() + kRegistrations, {"Authorization: bearer t"},
                                  "{\"id\":\"a\",\"oauth_client_secret\":\"mine\"}");
  EXPECT_EQ(Member(own_secret.json, "oauth.client_secret"), "mine");
  // A count of one also proves that the two rejected requests left no agent behind.
  EXPECT_EQ(sim.Agents().size(), 1u);
}

TEST_F(MgmtSimTest, IdpAddressFollowsTheListenerUnlessSet) {
  const Outcome over_https = Register("a", "t", sim.HttpsUrl(), sim.CertificatePath());
  EXPECT_EQ(Member(over_https.json, "idp.address"), sim.HttpsUrl());
  // An empty address counts as set and is returned as it is, instead of falling back to the
  // listener's URL.
  sim.SetIdpAddress("");
  EXPECT_EQ(Member(Register("a").json, "idp.address"), "");
}

TEST_F(MgmtSimTest, AddedClientGetsTokensWithAScope) {
  // This client belongs to no registered agent, and its secret "s 1" travels as "s%201".
  sim.AddClient("c-1", "s 1");
  EXPECT_EQ(PostForm(sim.HttpUrl() + "/api/2/idp/token",
                     "grant_type=client_credentials&client_id=c-1&client_secret=s%201&scope=agents")
                .status,
            200);
  EXPECT_EQ(
      PostForm(sim.HttpUrl() + "/idp/token", "grant_type=client_credentials&client_id=c-2&client_secret=s").status,
      401);
}

TEST_F(MgmtSimTest, ScriptReplacesAReplyAndResetForgetsEverything) {
  SimReply reply;
  reply.body = "{\"oauth\":{}}";
  reply.content_type = "application/json";
  // Only the first registration gets the scripted reply, and it creates no agent. The second is
  // handled normally.
  reply.times = 1;
  sim.Script(kRegistrations, reply);
  const Outcome scripted = Register("a");
  EXPECT_EQ(scripted.body, "{\"oauth\":{}}");
  EXPECT_TRUE(sim.Agents().empty());
  EXPECT_EQ(Register("a").status, 200);

  sim.AddUser("u", "p");
  sim.Reset();
  EXPECT_TRUE(sim.Agents().empty());
  // Checked before anything else is sent, because the requests that follow are recorded again.
  EXPECT_TRUE(sim.Requests().empty());
  EXPECT_EQ(Send("GET", sim.HttpUrl() + "/api/1/accounts?login=u").status, 404);
  EXPECT_EQ(Send("POST", sim.HttpUrl() + kRegistrations, {"Authorization: bearer user-token"}, "{\"id\":\"a\"}").status,
            401);
  // Both registrations from before the reset are gone, so only the rejected POST just above is
  // counted.
  EXPECT_EQ(sim.RequestsTo(kRegistrations).size(), 1u);
}

TEST_F(MgmtSimTest, StoppedListenersRefuseConnectionsAndComeBackOnTheSamePorts) {
  sim.StopListening();
  // A refused connection, not a timeout or an HTTP error, shows that the port is really closed.
  EXPECT_EQ(Send("HEAD", sim.HttpUrl() + "/.ping").rc, CURLE_COULDNT_CONNECT);
  EXPECT_EQ(Send("HEAD", sim.HttpsUrl() + "/.ping", {}, "", sim.CertificatePath()).rc, CURLE_COULDNT_CONNECT);
  sim.StartListening();
  // The certificate file still matches after the restart.
  EXPECT_EQ(Send("HEAD", sim.HttpsUrl() + "/.ping", {}, "", sim.CertificatePath()).status, 200);
}

}  // namespace
}  // namespace tav_test
