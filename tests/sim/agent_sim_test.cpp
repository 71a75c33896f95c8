// The stand-in agent-core service and its driver behave as the other tests rely on. These
// tests speak HTTP with libcurl directly, independent of the library's transport.
#include <curl/curl.h>
#include <errno.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "api/json.h"
#include "support/agent_sim.h"
#include "support/tav_test.h"

using namespace tav;

namespace tav_test {
namespace {

// The defaults describe a plain GET over TCP without headers or body, so a test sets just what
// differs.
struct Exchange {
  std::string method = "GET";
  std::string path;
  std::vector<std::string> headers;
  std::string body;
  std::string unix_socket;  // empty: TCP
};

// Filled in even when the transfer fails: rc then names the failure, and status is 0 if no reply
// arrived.
struct Outcome {
  CURLcode rc = CURLE_OK;
  long status = 0;
  std::string body;
  std::vector<std::string> headers;
  curl_off_t retry_after_s = 0;
};

// libcurl may deliver a body in several pieces, so each is appended. Returning anything but the
// full byte count would make it abort the transfer.
size_t Collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// libcurl calls this once for each header line, and also for the status line and the blank line
// that ends the headers. The line end is removed so that HasLine can compare whole lines.
size_t CollectHeader(char* data, size_t size, size_t count, void* out) {
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  static_cast<std::vector<std::string>*>(out)->push_back(line);
  return size * count;
}

Outcome Perform(const AgentSim& sim, const Exchange& exchange) {
  Outcome outcome;
  CURL* curl = curl_easy_init();
  // Over the Unix socket the host in the URL does not decide where curl connects, but it still
  // becomes the Host header, "localhost".
  const std::string url = (exchange.unix_socket.empty() ? sim.Location() : "http://localhost") + exchange.path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // An empty string makes curl ignore proxy variables in the environment, which could otherwise
  // divert the request.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  // Keeps curl from using signals for time-outs, which matters because one test calls this from a
  // second thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
  if (!exchange.unix_socket.empty()) curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, exchange.unix_socket.c_str());
  // Replaces the method word alone; whether a body is sent depends on the options below.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, exchange.method.c_str());
  if (!exchange.body.empty()) {
    // curl does not copy these bytes, so the exchange must live until the transfer ends. The size
    // is given because a body may contain NUL bytes. Without a body both options are skipped, or
    // curl would add the headers of a form post.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, exchange.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(exchange.body.size()));
  }
  curl_slist* list = nullptr;
  // Each append returns the head of the list, which has to be kept. The list must outlive the
  // transfer, so it is freed at the very end.
  for (const std::string& line : exchange.headers) list = curl_slist_append(list, line.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &outcome.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &CollectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &outcome.headers);
  outcome.rc = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &outcome.status);
  curl_easy_getinfo(curl, CURLINFO_RETRY_AFTER, &outcome.retry_after_s);
  curl_easy_cleanup(curl);
  curl_slist_free_all(list);
  return outcome;
}

Outcome Get(const AgentSim& sim, const std::string& path) {
  Exchange exchange;
  exchange.path = path;
  return Perform(sim, exchange);
}

// Compares the whole line exactly, including the case of the header name and the spacing.
bool HasLine(const Outcome& outcome, const std::string& line) {
  for (const std::string& header : outcome.headers) {
    if (header == line) return true;
  }
  return false;
}

Exchange Authorized(const std::string& method, const std::string& path, const std::string& token,
                    const std::string& body = "") {
  Exchange exchange;
  exchange.method = method;
  exchange.path = path;
  exchange.headers = {"Authorization: Bearer " + token};
  exchange.body = body;
  return exchange;
}

// A text that is not a JSON object is recorded as a failure, but the test continues.
picojson::value Json(const std::string& text) {
  picojson::value value;
  std::string error;
  EXPECT_TRUE(ParseJsonObject(text, value, error)) << text;
  return value;
}

std::string Base64(const std::string& bytes) {
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a NUL.
  // For the 11 bytes of "unit-a:4711" that makes 4 groups, 16 characters and a buffer of 17; the
  // resize below drops the NUL again.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]), reinterpret_cast<const unsigned char*>(bytes.data()),
                      static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(length));
  return out;
}

// Maps the two URL variants back to '+' and '/' and restores the padding, since EVP_DecodeBlock
// accepts complete groups of 4. The text must not be empty, because the last two characters are
// looked at below.
std::string Base64UrlDecode(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4 != 0) text += '=';
  std::string out(text.size(), '\0');
  const int length =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  // EVP_DecodeBlock counts padding as zero bytes. "YWI" is padded to "YWI=" and decodes to 3
  // bytes, and subtracting one '=' leaves the 2 bytes of "ab".
  out.resize(static_cast<size_t>(length) - std::count(text.end() - 2, text.end(), '='));
  return out;
}

// The form must already be percent-encoded. curl labels a body as
// application/x-www-form-urlencoded by itself, so no header is set here.
Outcome Grant(const AgentSim& sim, const std::string& form) {
  Exchange exchange;
  exchange.method = "POST";
  exchange.path = "/idp/token";
  exchange.body = form;
  return Perform(sim, exchange);
}

// An access token of the client "app", which the test adds.
std::string AppToken(AgentSim& sim) {
  // The client has to be known before it asks for a token, or the grant below would be refused.
  sim.AddClient("app", "s3cret");
  const picojson::value reply =
      Json(Grant(sim, "grant_type=client_credentials&client_id=app&client_secret=s3cret").body);
  const std::string* token = StringMember(reply, "access_token");
  return token ? *token : "";
}

// RSA PKCS#1 v1.5 SHA-256 signature with the PEM private key.
std::string Sign(const std::string& private_pem, const std::string& message) {
  // The BIO reads from the string without copying it, so it is released only after the key has
  // been parsed.
  BIO* bio = BIO_new_mem_buf(private_pem.data(), static_cast<int>(private_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  size_t size = 0;
  std::string signature;
  // The first EVP_DigestSign has no output buffer and just reports the largest possible size. If
  // the key cannot be read or a step here fails, the signature stays empty, which the caller has
  // to check.
  if (key != nullptr && EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestSign(context, nullptr, &size, reinterpret_cast<const unsigned char*>(message.data()), message.size()) ==
          1) {
    signature.resize(size);
    EVP_DigestSign(context, reinterpret_cast<unsigned char*>(&signature[0]), &size,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    // The second call sets the size actually written, which may be smaller than the first
    // estimate.
    signature.resize(size);
  }
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  return signature;
}

class AgentSimTest : public ::testing::Test {
 protected:
  AgentSim sim;
};

TEST_F(AgentSimTest, StatusReportsTheLocationOnBothListeners) {
  Exchange over_socket;
  over_socket.path = "/api/agent/v1/status";
  over_socket.unix_socket = sim.SocketPath();
  const Outcome ipc = Perform(sim, over_socket);
  const Outcome tcp = Get(sim, "/api/agent/v1/status");
  for (const Outcome& outcome : {ipc, tcp}) {
    ASSERT_EQ(outcome.rc, CURLE_OK);
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.body, "{\"location\": \"" + sim.Location() + "\"}");
  }
  // The socket request was finished before the TCP one began, which fixes the order of the two
  // records.
  const std::vector<SimRequest> requests = sim.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].listener, "unix");
  EXPECT_EQ(requests[1].listener, "tcp");

  sim.SetLocation("http://127.0.0.1:1");
  EXPECT_EQ(Get(sim, "/api/agent/v1/status").body, "{\"location\": \"http://127.0.0.1:1\"}");
  sim.Reset();
  EXPECT_EQ(Get(sim, "/api/agent/v1/status").body, "{\"location\": \"" + sim.Location() + "\"}");
}

TEST_F(AgentSimTest, RecordsHeaderLinesAndBodyBytesExactly) {
  Exchange exchange;
  exchange.method = "PUT";
  exchange.path = "/anything?a=%2F&b";
  exchange.headers = {"X-First: 1", "x-lower:no-space", "X-Spaces:   padded", "Expect:", "X-Bytes: caf\xc3\xa9"};
  // The explicit length keeps the leading NUL, at which the literal would otherwise end. It is
  // also the Content-Length expected below.
  exchange.body = std::string("\0\x01\xff{\"x\"}\r\n", 9);
  // The empty string selects TCP, so the same exchange runs over both listeners.
  for (const std::string& socket : {std::string(), sim.SocketPath()}) {
    // Drops the record of the previous round, so that exactly one request is expected in each.
    sim.ClearRequests();
    exchange.unix_socket = socket;
    ASSERT_EQ(Perform(sim, exchange).status, 404);
    const std::vector<SimRequest> requests = sim.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const SimRequest& request = requests[0];
    EXPECT_EQ(request.method, "PUT");
    EXPECT_EQ(request.target, "/anything?a=%2F&b");
    EXPECT_EQ(request.body, exchange.body);
    // curl puts Host first and drops a header given as a bare "Name:".
    const std::vector<std::string> expected = {
        socket.empty() ? "Host: 127.0.0.1:" + std::to_string(sim.Port()) : "Host: localhost",
        "Accept: */*",
        "X-First: 1",
        "x-lower:no-space",
        "X-Spaces:   padded",
        "X-Bytes: caf\xc3\xa9",
        "Content-Length: 9",
        "Content-Type: application/x-www-form-urlencoded"};
    // Comparing the vectors checks the order of the lines as well as their exact text.
    EXPECT_EQ(request.headers, expected);
    // Lookup by name ignores case, although the recorded line keeps the spelling that was sent.
    EXPECT_EQ(request.Header("X-LOWER"), "no-space");
    EXPECT_TRUE(request.HasHeader("x-first"));
    EXPECT_FALSE(request.HasHeader("Expect"));
    EXPECT_GT(request.received_at, 0);
  }
}

TEST_F(AgentSimTest, ScriptAnswersAsOftenAsItsTimesThenTheBuiltInEndpointDoes) {
  SimReply busy;
  busy.status = 503;
  busy.domain = "AGENT_CORE";
  busy.code = "BUSY";
  busy.debug_msg = "later";
  busy.retry_after_s = 7;
  busy.extra_headers = {"X-Extra: yes"};
  busy.times = 2;
  // The star matches the rest of the path, so this pattern covers "/api/agent/v1/status".
  sim.Script("/api/agent/v1/stat*", busy);
  SimReply post_only;
  post_only.status = 201;
  post_only.method = "POST";
  sim.Script("/api/agent/v1/status", post_only);  // newer, but never matches a GET

  for (int i = 0; i < 2; ++i) {
    const Outcome outcome = Get(sim, "/api/agent/v1/status");
    EXPECT_EQ(outcome.status, 503);
    // curl has parsed this from the Retry-After header, so the delay arrives as a real header and
    // not just in the body.
    EXPECT_EQ(outcome.retry_after_s, 7);
    EXPECT_TRUE(HasLine(outcome, "Content-Type: application/json"));
    EXPECT_TRUE(HasLine(outcome, "X-Extra: yes"));
    EXPECT_EQ(outcome.body, "{\"domain\": \"AGENT_CORE\", \"code\": \"BUSY\", \"debug\": {\"msg\": \"later\"}}");
  }
  // The counts come in the order of scripting. The first script is used up after two replies, and
  // -1 marks the second as unlimited.
  EXPECT_EQ(sim.ScriptTimesLeft(), (std::vector<int>{0, -1}));
  // With the first script at 0 and the second limited to POST, nothing scripted matches and the
  // built-in endpoint answers.
  EXPECT_EQ(Get(sim, "/api/agent/v1/status").status, 200);
  EXPECT_EQ(Get(sim, "/unknown").status, 404);
}

TEST_F(AgentSimTest, DropCutsTheReplyShort) {
  SimReply drop;
  drop.body = "a body that is cut in the middle";
  drop.drop = true;
  sim.Script("/cut", drop);
  // curl reports this when the connection closes before the announced body length has arrived. The
  // headers were therefore sent, and the cut falls within the body.
  EXPECT_EQ(Get(sim, "/cut").rc, CURLE_PARTIAL_FILE);
}

TEST_F(AgentSimTest, PassThroughAnswersAsTheEndpointWould) {
  SimReply slow;
  // The script contributes its delay, while the answer comes from the endpoint, here /echo, which
  // repeats the path it was asked for.
  slow.pass_through = true;
  slow.delay_ms = 50;
  slow.status = 500;  // ignored
  slow.times = 1;
  sim.Script("*", slow);
  const Outcome outcome = Get(sim, "/echo/slow");
  EXPECT_EQ(outcome.status, 200);
  EXPECT_NE(outcome.body.find("\"/echo/slow\""), std::string::npos) << outcome.body;
}

TEST_F(AgentSimTest, HangIsReleasedByStopListeningAndStartListensAgain) {
  SimReply hang;
  hang.hang = true;
  sim.Script("/hang", hang);
  std::future<Outcome> pending = std::async(std::launch::async, [this] { return Get(sim, "/hang"); });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits until the request has been recorded, for at most 60 seconds. Stopping the listener
  // earlier could refuse the connection instead of cutting it off.
  while (sim.RequestsTo("/hang").empty() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(sim.RequestsTo("/hang").size(), 1u);
  // Still unanswered after 200 ms, so the reply is being held back and is not merely on its way.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

  sim.StopListening();
  // The connection was accepted and then closed without a single byte. A new connection is refused
  // outright, hence the different code on the next line.
  EXPECT_EQ(pending.get().rc, CURLE_GOT_NOTHING);
  EXPECT_EQ(Get(sim, "/api/agent/v1/status").rc, CURLE_COULDNT_CONNECT);

  sim.StartListening();
  EXPECT_EQ(Get(sim, "/api/agent/v1/status").status, 200);
  // The restart must bring back the socket as well, at the same path as before.
  Exchange over_socket;
  over_socket.path = "/api/agent/v1/status";
  over_socket.unix_socket = sim.SocketPath();
  EXPECT_EQ(Perform(sim, over_socket).status, 200);
}

TEST_F(AgentSimTest, StartOnNewPortMovesTheTcpListenerAndTheLocation) {
  const int old_port = sim.Port();
  sim.StartListeningOnNewPort();
  ASSERT_NE(sim.Port(), old_port);
  const Outcome status = Get(sim, "/api/agent/v1/status");
  EXPECT_EQ(status.status, 200);
  // The request itself went to the new address, since Get builds its URL from sim.Location(). The
  // reported location must agree with it.
  EXPECT_NE(status.body.find(sim.Location()), std::string::npos) << status.body;
  Exchange over_socket;
  over_socket.path = "/api/agent/v1/status";
  over_socket.unix_socket = sim.SocketPath();
  // A client that knows just the socket can learn the new address this way.
  EXPECT_NE(Perform(sim, over_socket).body.find(sim.Location()), std::string::npos);

  // A plain restart keeps the new port.
  const int new_port = sim.Port();
  // Stopping and starting reuse the current port, unlike StartListeningOnNewPort, so addresses
  // handed out before stay valid.
  sim.StopListening();
  sim.StartListening();
  EXPECT_EQ(Get(sim, "/api/agent/v1/status").status, 200);
  EXPECT_EQ(sim.Port(), new_port);
}

TEST_F(AgentSimTest, ClientRegistrationAcceptsEveryProofOfIdentityAndNothingElse) {
  sim.AddUser("user", "pass:word");
  sim.AcceptBearer("outside-token");
  const std::string shared_private = ReadFile(sim.TempDirectory() + "/shared.prv");
  const std::string message = "unit-a:4711";
  const std::string signature = Sign(shared_private, message);
  ASSERT_FALSE(signature.empty());
  // The parts are separated by dots, which the base64 alphabet does not contain. The forged
  // variant below joins this signature to another message.
  const std::string pki = "Authorization: Bearer pki." + Base64(message) + "." + Base64(signature);
  const std::string forged = "Authorization: Bearer pki." + Base64("unit-b:4711") + "." + Base64(signature);

  // Without any header the socket is proof enough, but TCP is not. A wrong password over the
  // socket is still refused, so credentials that were sent do not fall back to single sign-on.
  struct Case {
    const char* name;
    bool over_socket;
    std::vector<std::string> headers;
    long status;
  } cases[] = {
      {"single sign-on", true, {}, 200},
      {"no proof over TCP", false, {}, 401},
      {"basic", false, {"Authorization: Basic " + Base64("user:pass:word")}, 200},
      {"basic, wrong password", true, {"Authorization: Basic " + Base64("user:pass")}, 401},
      {"accepted bearer", false, {"Authorization: Bearer outside-token"}, 200},
      {"unknown bearer", false, {"Authorization: Bearer other-token"}, 401},
      {"key pair", false, {pki}, 200},
      {"key pair, other message", false, {forged}, 401},
  };
  for (const Case& c : cases) {
    Exchange exchange;
    exchange.method = "POST";
    exchange.path = "/idp/clients";
    exchange.headers = c.headers;
    if (c.over_socket) exchange.unix_socket = sim.SocketPath();
    const Outcome outcome = Perform(sim, exchange);
    EXPECT_EQ(outcome.status, c.status) << c.name << ": " << outcome.body;
    // Refusals must carry a JSON object too, so the reply is parsed before the status decides what
    // to look for.
    const picojson::value reply = Json(outcome.body);
    if (c.status == 200) {
      EXPECT_NE(StringMember(reply, "client_id"), nullptr) << c.name;
      EXPECT_NE(StringMember(reply, "client_secret"), nullptr) << c.name;
    } else {
      EXPECT_TRUE(HasLine(outcome, "Content-Type: application/json")) << c.name;
      EXPECT_EQ(outcome.body,
                "{\"domain\": \"AGENT_CORE\", \"code\": \"UNAUTHORIZED\", "
                "\"debug\": {\"msg\": \"the caller is not authenticated\"}}")
          << c.name;
    }
  }
}

TEST_F(AgentSimTest, TokensOpenProtectedEndpointsUntilRevoked) {
  sim.AddClient("app", "s3cret");
  EXPECT_EQ(Perform(sim, Authorized("GET", "/api/agent/v1/id", "nothing")).status, 401);
  EXPECT_EQ(Grant(sim, "grant_type=client_credentials&client_id=app&client_secret=wrong").status, 401);

  const Outcome issued =
      Grant(sim, "grant_type=client_credentials&client_id=app&client_secret=s3cret&scope=t2%3Aadmin");
  ASSERT_EQ(issued.status, 200) << issued.body;
  // The token is copied within this statement, because the pointer leads into a temporary JSON
  // value. The ASSERT above makes sure that the reply carries a token.
  const std::string token = *StringMember(Json(issued.body), "access_token");
  // The payload is the part between the first and the last dot. In "hh.pppp.s" these are at 2 and
  // 7, which gives 4 characters from position 3. The scope "t2:admin" from the form appears there
  // split into tenant and role.
  const std::string payload =
      Base64UrlDecode(token.substr(token.find('.') + 1, token.rfind('.') - token.find('.') - 1));
  EXPECT_NE(payload.find("\"scope\":[{\"tid\":\"t2\",\"role\":\"admin\"}]"), std::string::npos) << payload;
  const Outcome id = Perform(sim, Authorized("GET", "/api/agent/v1/id", token));
  EXPECT_EQ(id.body, "{\"id\": \"" + sim.AgentId() + "\"}");

  // Trades the first token for another one by presenting it as the assertion.
  const Outcome global = Grant(sim, "grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=" + token);
  EXPECT_EQ(global.status, 200) << global.body;

  sim.RevokeTokens();
  const Outcome revoked = Perform(sim, Authorized("GET", "/api/agent/v1/id", token));
  EXPECT_EQ(revoked.status, 401);
  EXPECT_NE(revoked.body.find("\"domain\": \"AGENT_CORE\""), std::string::npos);
  // The same revoked token gives 401 at an endpoint but 400 here, where it is a parameter of the
  // grant and not the caller's proof.
  EXPECT_EQ(Grant(sim, "grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=" + token).status, 400);

  // From here on even the correct secret that worked above is refused.
  sim.RejectClients(true);
  const Outcome rejected = Grant(sim, "grant_type=client_credentials&client_id=app&client_secret=s3cret");
  EXPECT_EQ(rejected.status, 401);
  EXPECT_NE(rejected.body.find("\"code\": \"InvalidClient\""), std::string::npos);
}

TEST_F(AgentSimTest, SignTokenUsesTheKeysThePublishedSetDescribes) {
  const std::string token = AppToken(sim);
  const picojson::value set = Json(Perform(sim, Authorized("GET", "/idp/keys", token)).body);
  // A reference into set, which therefore has to stay alive for the whole loop.
  const picojson::array& keys = set.get("keys").get<picojson::array>();
  ASSERT_EQ(keys.size(), 3u);
  const std::string kids[] = {"k1", "k2", "(none)"};
  // The keys differ on purpose: the second is published without an algorithm and the third without
  // a key id.
  const bool has_alg[] = {true, false, true};
  for (size_t i = 0; i < 3; ++i) {
    const std::string* kid = StringMember(keys[i], "kid");
    EXPECT_EQ(kid ? *kid : "(none)", kids[i]);
    EXPECT_EQ(StringMember(keys[i], "alg") != nullptr, has_alg[i]) << i;
    EXPECT_NE(StringMember(keys[i], "n"), nullptr);
  }

  // The given header is laid over the default one. "{}" changes nothing, a null removes the
  // member, and another value replaces it. The token made with k3 has no kid, just like its
  // published key.
  struct Case {
    const char* key;
    const char* header;
    const char* expected;
  } cases[] = {
      {"k1", "{}", "{\"alg\":\"RS256\",\"typ\":\"JWT\",\"kid\":\"k1\"}"},
      {"k2", "{\"typ\":null}", "{\"alg\":\"RS256\",\"kid\":\"k2\"}"},
      {"k3", "{\"alg\":\"RS384\"}", "{\"alg\":\"RS384\",\"typ\":\"JWT\"}"},
  };
  for (const Case& c : cases) {
    const std::string signed_token = sim.SignToken("{\"sub\":\"x\"}", c.key, c.header);
    // Comparing the decoded text also fixes the order of the members.
    EXPECT_EQ(Base64UrlDecode(signed_token.substr(0, signed_token.find('.'))), c.expected) << c.key;
  }
}

TEST_F(AgentSimTest, RegistrationKeepsItsStateBetweenRequests) {
  sim.AddUser("user", "pass");
  const std::string token = AppToken(sim);
  const std::string path = "/api/agent/v1/registration";
  // Two proofs travel together: the token admits the caller to the endpoint, and the forwarded
  // credentials are those for the registration itself.
  auto with_forward = [&](const std::string& credentials) {
    // The body contains the escape \/, which JSON reads as a plain slash, so the server comes back
    // as "s/1".
    Exchange exchange = Authorized("PUT", path, token, "{\"cloud\":true,\"server\":\"s\\/1\",\"tenantId\":\"\"}");
    exchange.headers.push_back("X-Forward-Authorization: " + credentials);
    return exchange;
  };

  EXPECT_EQ(Perform(sim, Authorized("GET", path, token)).body,
            "{\"cloud\": false, \"server\": \"\", \"tenantId\": \"\", \"tenantUUID\": \"\", \"clusterId\": \"\"}");
  EXPECT_EQ(Perform(sim, Authorized("GET", path + "/zmq", token)).body, "null");
  // An empty object asks for a refresh of the existing registration, so it fails while there is
  // none. After registering, the same request returns the stored record.
  const Outcome refresh_unregistered = Perform(sim, Authorized("PUT", path, token, "{}"));
  EXPECT_EQ(refresh_unregistered.status, 404);
  EXPECT_NE(refresh_unregistered.body.find("AGENT_NOT_REGISTERED"), std::string::npos);
  const Outcome refused = Perform(sim, with_forward("Basic " + Base64("user:wrong")));
  EXPECT_EQ(refused.status, 401);
  EXPECT_NE(refused.body.find("\"domain\": \"MANAGEMENT\""), std::string::npos);

  // The one-time code follows the password as a third part, separated by a colon.
  const Outcome registered = Perform(sim, with_forward("Totp " + Base64("user:pass:123456")));
  ASSERT_EQ(registered.status, 200) << registered.body;
  const picojson::value record = Json(registered.body);
  EXPECT_TRUE(record.get("cloud").get<bool>());
  EXPECT_EQ(*StringMember(record, "server"), "s/1");
  EXPECT_FALSE(StringMember(record, "tenantUUID")->empty());
  EXPECT_EQ(Perform(sim, Authorized("PUT", path, token, "{}")).body, registered.body);
  EXPECT_EQ(Perform(sim, Authorized("GET", path, token)).body, registered.body);
  EXPECT_NE(Get(sim, "/api/agent/v1/status").body.find("\"upstream\": {\"online\": true, \"connected\": true}"),
            std::string::npos);

  // The first removal succeeds and a second finds nothing to remove. With force=true a missing
  // registration is not an error.
  EXPECT_EQ(Perform(sim, Authorized("DELETE", path + "?force=false", token)).status, 200);
  EXPECT_EQ(Perform(sim, Authorized("DELETE", path + "?force=false", token)).status, 404);
  EXPECT_EQ(Perform(sim, Authorized("DELETE", path + "?force=true", token)).status, 200);
  // The upstream part of the status appears while a registration exists and goes away with it.
  EXPECT_EQ(Get(sim, "/api/agent/v1/status").body.find("upstream"), std::string::npos);

  // Sets the state directly, without a request. The addresses given here make the gateway endpoint
  // answer with more than null.
  sim.SetRegistration("{\"server\":\"mgmt\",\"addresses\":[\"tcp://gw:1\"]}");
  EXPECT_EQ(Perform(sim, Authorized("GET", path + "/zmq", token)).body,
            "{\"addresses\": [\"tcp://gw:1\"], \"publicKey\": \"gateway-public-key\"}");
  EXPECT_EQ(Perform(sim, Authorized("PUT", "/api/agent/v1/units/my%20unit", token, "{\"location\":\"http://h:8080\"}"))
                .status,
            200);
  // The unit name is stored decoded, so it is looked up with a real space.
  EXPECT_EQ(sim.UnitLocation("my unit"), "http://h:8080");
  EXPECT_EQ(Perform(sim, Authorized("POST", "/api/agent/v1/env/proxy", token, "{\"http\":\"p:1\"}")).status, 200);
  // The posted object names one proxy; the members it leaves out are reported as empty strings.
  EXPECT_NE(
      Get(sim, "/api/agent/v1/env").body.find("\"proxy\": {\"http\": \"p:1\", \"https\": \"\", \"noProxy\": \"\"}"),
      std::string::npos);
  sim.Reset();
  // The answer is null and not a 401, so Reset clears the registration and the units but keeps
  // issued tokens valid.
  EXPECT_EQ(Perform(sim, Authorized("GET", path + "/zmq", token)).body, "null");
  EXPECT_EQ(sim.UnitLocation("my unit"), "");
}

TEST(AgentSimLifetime, ProcessAndWorkDirAreGoneAfterTheDriver) {
  int pid = -1;
  std::string work_dir;
  {
    AgentSim sim;
    // Copied out, because they are needed after the driver is gone.
    pid = sim.Pid();
    work_dir = sim.WorkDir();
    ASSERT_GT(pid, 0);
    // Signal 0 delivers nothing and just checks that the process exists.
    EXPECT_EQ(kill(pid, 0), 0);
    EXPECT_TRUE(std::filesystem::is_directory(work_dir));
  }
  // A process that has ended but was not waited for would still be found, so the destructor must
  // collect it as well as stop it.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(std::filesystem::exists(work_dir));
}

}  // namespace
}  // namespace tav_test
