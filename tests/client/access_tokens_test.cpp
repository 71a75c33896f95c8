/*
 * Checks how a client obtains, caches and renews access tokens, and how it logs in with a signed
 * assertion. Tests script a FakeConnection with a handler, call the client, and read back the
 * recorded requests, so the order and the bodies are compared as well as the results. A
 * registration at /idp/clients yields an id and a secret, which then buy a token at /idp/token; a
 * rejected token request can send the client back along that path. Key pair logins without a given
 * pair first read the agent's environment to find the shared key files.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>

#include "client/tav_client.h"
#include "keys/keypair.h"
#include "support/failure_of.h"
#include "support/fake_connection.h"
#include "support/tav_test.h"
#include "support/test_keys.h"

using namespace tav;

namespace {

using tav_test::FakeConnection;
using tav_test::MakeReply;

const char kRegistration[] = R"({"client_id":"id-1","client_secret":"secret-1"})";

using tav_test::FailureOf;

// Builds the 401 rejection that starts the recovery of a client's credentials. The code is a
// parameter because two spellings must be recognised: the default InvalidClient, and
// INVALID_CLIENT, which the SSO test passes.
HttpReply InvalidClient(const std::string& code = "InvalidClient") {
  return MakeReply(401, R"({"domain":"ACCESS","code":")" + code + "\"}", true);
}

std::vector<std::string> Paths(const std::vector<TavRequest>& requests) {
  std::vector<std::string> paths;
  for (const TavRequest& request : requests) paths.push_back(request.path);
  return paths;
}

// EVP_DecodeBlock turns every 4 characters into 3 bytes and counts padding as zero bytes, so the
// result must be shortened by the number of trailing '=' signs. "YTox" gives the 3 bytes "a:1";
// for "YTo=" it also returns 3, and the one '=' cuts that to the 2 bytes "a:".
std::string Base64Decode(const std::string& text) {
  // Decoded data is never longer than its Base64 text, so a buffer of the same size is enough.
  std::string bytes(text.size(), '\0');
  int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&bytes[0]),
                               reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // A negative length means the text is not valid Base64. The empty result then fails the caller's
  // check of the prefix or the signature.
  if (length < 0) return "";
  size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  bytes.resize(static_cast<size_t>(length) - padding);
  return bytes;
}

// Verifies with the public key alone, using SHA-256 over the whole message. Both EVP calls return
// 1 for success, so the comparison with 1 turns a mismatch (0) and an internal error (negative)
// alike into false.
bool SignatureVerifies(const std::string& public_pem, const std::string& message, const std::string& signature) {
  BIO* bio = BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  // The BIO only reads from public_pem and the parsed key does not need it, so it can be freed
  // before the null check, which covers both paths.
  BIO_free(bio);
  if (key == nullptr) return false;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool verified = EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  return verified;
}

// The message and signature of an "Authorization: Bearer pki." line.
struct Assertion {
  std::string message;
  std::string signature;
};

// Splits at the first dot, which cannot fall inside a part because the Base64 alphabet has no dot.
// The checks use EXPECT since the fatal ASSERT macros work only in functions that return void.
Assertion ReadAssertion(const std::string& header_line) {
  const std::string prefix = "Authorization: Bearer pki.";
  EXPECT_EQ(header_line.rfind(prefix, 0), 0u) << header_line;
  const std::string assertion = header_line.substr(prefix.size());
  const size_t dot = assertion.find('.');
  EXPECT_NE(dot, std::string::npos) << header_line;
  return {Base64Decode(assertion.substr(0, dot)), Base64Decode(assertion.substr(dot + 1))};
}

class AccessTokensTest : public ::testing::Test {
 protected:
  // Both budgets are cut to 100 ms so that tests whose requests keep failing end soon; the default
  // for reconnections is 15000 ms.
  AccessTokensTest() {
    tav_set_reconnection_policy(100, nullptr, nullptr);
    client_.SetRetryPolicy(100, nullptr, nullptr);
  }

  // Declared first, so it is built before the client and destroyed after it, and the client lives
  // wholly within its lifetime.
  tav_test::SettingsReset settings_;
  // Must stay above client_, whose initializer reads it, because members are initialised in the
  // order of declaration.
  std::shared_ptr<FakeConnection> connection_ = std::make_shared<FakeConnection>();
  TavClient client_{connection_};
};

TEST_F(AccessTokensTest, BadRegistrationRepliesFailWithoutQuotingTheSecret) {
  // Each body fails for its own reason: not JSON, not an object, a numeric id, no id, a missing
  // closing brace, and a numeric id beside a repeated secret. In the last, the first secret holds
  // an escaped quote; a mask that stopped there would let the rest of the value into the log.
  const char* bodies[] = {
      "not json",
      "[]",
      R"({"client_id":5,"client_secret":"s3cr3t-value"})",
      R"({"client_secret" : "s3cr3t-value"})",
      R"({"client_id":"a","client_secret":"s3cr3t-value")",
      R"({"client_id":7,"client_secret":"a\"s3cr3t-value","client_secret":"s3cr3t-value"})",
  };
  for (const char* body : bodies) {
    // A new capture for each body makes the count of 1 speak for this reply alone.
    tav_test::LogCapture log;
    const TavErrorException e = FailureOf([&] { client_.StoreClientCredentials(body); });
    EXPECT_EQ(e.code, TAV_ERROR_BAD_RESPONSE) << body;
    EXPECT_EQ(e.description, "Server returned an incorrect response") << body;
    EXPECT_EQ(log.Count("level=err; message=can't parse client ID and secret from '"), 1u) << body;
    EXPECT_EQ(log.Count("s3cr3t"), 0u) << body;
    // The fifth body contains a usable id "a", yet nothing from a reply that fails to parse may be
    // stored.
    EXPECT_EQ(client_.GetOAuth2Credentials().client_id, "") << body;
  }
}

TEST_F(AccessTokensTest, BadTokenRepliesFailWithTheReplyButNotTheToken) {
  struct Case {
    std::string body;
    std::string description;
  } cases[] = {
      {R"({"access_token": 5})", R"({"access_token": "***"})"},
      {"oops", "oops"},
      {R"({"access_token":"tok-value","expires_in":)", R"({"access_token":"***","expires_in":)"},
  };
  for (const Case& c : cases) {
    client_.SetOAuth2Credentials("id-1", "secret-1");
    // A known token lets the last check tell a kept token from one that the failed refresh cleared
    // or replaced.
    client_.SetAccessToken("before");
    connection_->SetHandler([&](const TavRequest&) { return MakeReply(200, c.body); });
    tav_test::LogCapture log;
    const TavErrorException e = FailureOf([&] { client_.RefreshToken(); });
    EXPECT_EQ(e.code, TAV_ERROR_BAD_RESPONSE) << c.body;
    EXPECT_EQ(e.description, c.description);
    EXPECT_EQ(log.Count("level=err; message=can't parse json '" + c.description), 1u) << c.body;
    EXPECT_EQ(log.Count("tok-value"), 0u);
    EXPECT_EQ(client_.GetAccessToken(), "before");
  }
}

TEST_F(AccessTokensTest, FormValuesArePercentEncoded) {
  connection_->SetHandler([](const TavRequest&) { return MakeReply(200, R"({"access_token":"t"})"); });
  client_.ConnectOAuth2("id with space", "a&b=c");
  char buffer[64];
  unsigned required = 0;
  client_.GetAuthToken(buffer, "read write", sizeof buffer, &required);
  const std::vector<TavRequest> sent = connection_->Requests();
  ASSERT_EQ(sent.size(), 2u);
  // A space becomes %20 and not '+'. Left as it is, the secret "a&b=c" would be read as the value
  // "a" followed by a new field b, so '&' and '=' go out as %26 and %3D.
  EXPECT_EQ(sent[0].body, "grant_type=client_credentials&client_id=id%20with%20space&client_secret=a%26b%3Dc");
  EXPECT_EQ(sent[1].body,
            "grant_type=client_credentials&client_id=id%20with%20space&client_secret=a%26b%3Dc&scope=read%20write");
}

TEST_F(AccessTokensTest, GetAuthTokenCachesTheScopedTokenEvenWhenTheBufferIsTooSmall) {
  client_.SetOAuth2Credentials("id-1", "secret-1");
  connection_->SetHandler([](const TavRequest&) { return MakeReply(200, R"({"access_token":"scoped-token"})"); });
  char buffer[1] = {'x'};
  unsigned required = 0;
  // With size 0 nothing can be copied out, but the token has already been fetched and cached by
  // the time the error is returned.
  EXPECT_EQ(FailureOf([&] { client_.GetAuthToken(buffer, nullptr, 0, &required); }).code, TAV_ERROR_BUFFER_TOO_SMALL);
  // sizeof on the literal counts the ending zero, so the 12 characters need 13 bytes.
  EXPECT_EQ(required, sizeof "scoped-token");
  EXPECT_EQ(client_.GetAccessToken(), "scoped-token");
  ASSERT_EQ(connection_->Requests().size(), 1u);
  EXPECT_EQ(connection_->Requests()[0].body, "grant_type=client_credentials&client_id=id-1&client_secret=secret-1");

  char enough[32];
  // An empty scope acts like a null one: no scope field is sent. The call also asks the service
  // again instead of handing out the cached token, which is why a second request exists to look
  // at.
  client_.GetAuthToken(enough, "", sizeof enough, &required);
  EXPECT_STREQ(enough, "scoped-token");
  EXPECT_EQ(connection_->Requests()[1].body.find("scope"), std::string::npos);
}

TEST_F(AccessTokensTest, TokensNeedStoredCredentials) {
  char buffer[32];
  unsigned required = 0;
  EXPECT_EQ(FailureOf([&] { client_.GetAuthToken(buffer, nullptr, sizeof buffer, &required); }).code,
            TAV_ERROR_CREDENTIALS);
  const TavErrorException e = FailureOf([&] { client_.RefreshToken(); });
  EXPECT_EQ(e.code, TAV_ERROR_CREDENTIALS);
  EXPECT_EQ(e.description, "Incorrect credentials");
  // Missing credentials are noticed locally, before anything goes out.
  EXPECT_TRUE(connection_->Requests().empty());

  client_.GetOAuth2ClientId(buffer, sizeof buffer, &required);
  EXPECT_STREQ(buffer, "");
  // An empty value still needs one byte for the ending zero.
  EXPECT_EQ(required, 1u);
  client_.GetOAuth2ClientSecret(buffer, sizeof buffer, &required);
  EXPECT_STREQ(buffer, "");
}

TEST_F(AccessTokensTest, InvalidClientOfATokenClientReconnectsTheLocationAndReturnsTheSecondRejection) {
  // This handler lets the login succeed and leaves the token "first" in the cache. The one set
  // after it rejects every request, which shows how far the recovery goes before it gives up.
  connection_->SetHandler([](const TavRequest& request) {
    if (request.path == "/idp/clients") return MakeReply(200, kRegistration);
    return MakeReply(200, R"({"access_token":"first"})");
  });
  client_.ConnectToken("user-token");
  connection_->SetHandler([](const TavRequest&) { return InvalidClient(); });
  tav_test::LogCapture log;
  const TavErrorException e = FailureOf([&] { client_.RefreshToken(); });
  EXPECT_EQ(e.code, TAV_ERROR_CREDENTIALS);
  EXPECT_EQ(e.http_status, 401);
  const std::vector<TavRequest> sent = connection_->Requests();
  // The login makes the first two requests; then come the rejected token request and one repeat.
  // For a token client the reconnection refreshes the connection and does not register again, so
  // the id and secret stay the same and the repeat has the same body.
  EXPECT_EQ(Paths(sent), (std::vector<std::string>{"/idp/clients", "/idp/token", "/idp/token", "/idp/token"}));
  EXPECT_EQ(sent[3].body, sent[2].body);
  EXPECT_EQ(connection_->refresh_count(), 1);
  EXPECT_EQ(log.Count("level=warn; message=token request failed with 401. Client Id and Secret are expired or not "
                      "valid. Trying to reconnect..."),
            1u);
  EXPECT_EQ(log.Count("level=inf; message=reconnected, now repeat a token's request.."), 1u);
  EXPECT_EQ(client_.GetAccessToken(), "first");
}

TEST_F(AccessTokensTest, InvalidClientOfAnSsoClientRegistersAgainAndRepeatsWithTheNewCredentials) {
  std::atomic<int> registrations{0};
  std::atomic<bool> first_expired{false};
  connection_->SetHandler([&](const TavRequest& request) {
    if (request.path == "/idp/clients") {
      const std::string n = std::to_string(++registrations);
      return MakeReply(200, R"({"client_id":"id-)" + n + R"(","client_secret":"secret-)" + n + "\"}");
    }
    // The login passes while first_expired is false; afterwards requests with id-1 are rejected
    // and those with a later id are served. The search text ends in '&' so that id-1 cannot also
    // match a longer id such as id-10.
    if (first_expired && request.body.find("client_id=id-1&") != std::string::npos) {
      return InvalidClient("INVALID_CLIENT");
    }
    return MakeReply(200, R"({"access_token":"for-)" + std::to_string(registrations) + "\"}");
  });
  client_.ConnectSSO();
  first_expired = true;
  tav_test::LogCapture log;
  char buffer[32];
  unsigned required = 0;
  client_.GetAuthToken(buffer, "s", sizeof buffer, &required);
  EXPECT_STREQ(buffer, "for-2");
  const std::vector<TavRequest> sent = connection_->Requests();
  // The login takes the first two requests. The scoped request with id-1 is then rejected, so the
  // client registers again, gets a token as part of that login, and repeats the scoped request
  // with id-2, which returns "for-2".
  EXPECT_EQ(Paths(sent), (std::vector<std::string>{"/idp/clients", "/idp/token", "/idp/token", "/idp/clients",
                                                   "/idp/token", "/idp/token"}));
  EXPECT_EQ(sent.back().body, "grant_type=client_credentials&client_id=id-2&client_secret=secret-2&scope=s");
  EXPECT_EQ(client_.GetOAuth2Credentials().client_id, "id-2");
  EXPECT_EQ(client_.GetAccessToken(), "for-2");
  // Two token requests succeed after the capture starts, one in the new login and one in the
  // repeat, but the line is expected once.
  EXPECT_EQ(log.Count("level=inf; message=new token has been received"), 1u);
}

// Logging in again with OAuth2 means asking for a token with the same id and secret, so the
// rejection returns while the reconnection is still running and would start another one. That
// nested attempt is refused with an internal error, which keeps the client from looping; the
// connection is refreshed once.
TEST_F(AccessTokensTest, InvalidClientOfAnOAuth2ClientEndsInTheReentrantReconnection) {
  connection_->SetHandler([](const TavRequest&) { return MakeReply(200, R"({"access_token":"t"})"); });
  client_.ConnectOAuth2("my-id", "my-secret");
  connection_->SetHandler([](const TavRequest&) { return InvalidClient(); });
  const TavErrorException e = FailureOf([&] { client_.RefreshToken(); });
  EXPECT_EQ(e.code, TAV_ERROR_INTERNAL);
  EXPECT_EQ(e.description, "reentrant reconnection attempt");
  EXPECT_EQ(connection_->refresh_count(), 1);
}

// Credentials set by hand leave no login to repeat, so the client passes the rejection on after a
// single request and does not refresh the connection.
TEST_F(AccessTokensTest, InvalidClientOfAClientNeverConnectedIsTheRejectionItself) {
  client_.SetOAuth2Credentials("id-1", "secret-1");
  connection_->SetHandler([](const TavRequest&) { return InvalidClient(); });
  const TavErrorException e = FailureOf([&] { client_.RefreshToken(); });
  EXPECT_EQ(e.code, TAV_ERROR_CREDENTIALS);
  EXPECT_EQ(e.server_code, "InvalidClient");
  EXPECT_EQ(connection_->Requests().size(), 1u);
  EXPECT_EQ(connection_->refresh_count(), 0);
}

TEST_F(AccessTokensTest, UnsupportedProtocolIsTriedOnceMore) {
  for (int failures : {1, 2}) {
    // A connection and client of its own for each round keep the request counts from adding up.
    auto connection = std::make_shared<FakeConnection>();
    TavClient client(connection);
    client.SetOAuth2Credentials("id-1", "secret-1");
    std::atomic<int> left{failures};
    connection->SetHandler([&](const TavRequest&) -> HttpReply {
      // The comparison uses the value before the decrement. With one failure the first request
      // sees 1 and throws, and the second sees 0 and gets the token; with two, both throw. Two
      // requests in either round show that there is no third try.
      if (left-- > 0) throw TavErrorException(TAV_ERROR_UNSUPPORTED_PROTOCOL, "bad scheme");
      return MakeReply(200, R"({"access_token":"t"})");
    });
    tav_test::LogCapture log;
    if (failures == 1) {
      EXPECT_EQ(client.RefreshToken(), "t");
    } else {
      EXPECT_EQ(FailureOf([&] { client.RefreshToken(); }).code, TAV_ERROR_UNSUPPORTED_PROTOCOL);
    }
    EXPECT_EQ(connection->Requests().size(), 2u);
    EXPECT_EQ(log.Count("level=warn; message=token request failed with unsupported protocol error. Try again..."), 1u);
  }
}

TEST_F(AccessTokensTest, GlobalTokenExchangesTheCachedTokenAndIsNotCached) {
  connection_->SetHandler([](const TavRequest&) { return MakeReply(200, R"({"access_token":"global"})"); });
  char buffer[32];
  unsigned required = 0;
  // No token is cached yet, and the call does not fetch one first: the assertion field goes out
  // empty.
  client_.GetGlobalAuthToken(buffer, nullptr, sizeof buffer, &required);
  EXPECT_STREQ(buffer, "global");
  client_.SetAccessToken("own-token");
  client_.GetGlobalAuthToken(buffer, "a:b", sizeof buffer, &required);
  const std::vector<TavRequest> sent = connection_->Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, "grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=");
  // The scope is encoded, from "a:b" to "a%3Ab", while the fixed grant type keeps its colons as
  // they are.
  EXPECT_EQ(sent[1].body, "grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=own-token&scope=a%3Ab");
  EXPECT_EQ(sent[1].path, "/idp/token");
  EXPECT_TRUE(sent[1].headers.empty());
  EXPECT_EQ(client_.GetAccessToken(), "own-token");
}

TEST_F(AccessTokensTest, GlobalTokenRejectedWith400IsTriedOnceMoreWithAFreshToken) {
  for (bool second_accepted : {true, false}) {
    auto connection = std::make_shared<FakeConnection>();
    TavClient client(connection);
    client.SetOAuth2Credentials("id-1", "secret-1");
    client.SetAccessToken("old");
    // The handler tells requests apart by their bodies. A client_credentials request is the
    // refresh and yields "new"; an exchange succeeds only with that token, and only in the first
    // round. The exchange with "old" therefore gets 400 in both rounds.
    connection->SetHandler([&](const TavRequest& request) {
      if (request.body.find("client_credentials") != std::string::npos) {
        return MakeReply(200, R"({"access_token":"new"})");
      }
      if (second_accepted && request.body.find("assertion=new") != std::string::npos) {
        return MakeReply(200, R"({"access_token":"global"})");
      }
      return MakeReply(400, R"({"domain":"ACCESS"})", true);
    });
    tav_test::LogCapture log;
    char buffer[32];
    unsigned required = 0;
    if (second_accepted) {
      client.GetGlobalAuthToken(buffer, nullptr, sizeof buffer, &required);
      EXPECT_STREQ(buffer, "global");
    } else {
      EXPECT_EQ(FailureOf([&] { client.GetGlobalAuthToken(buffer, nullptr, sizeof buffer, &required); }).http_status,
                400);
    }
    const std::vector<TavRequest> sent = connection->Requests();
    // Exchange, refresh, exchange: the count is three in both rounds, so a second 400 is returned
    // to the caller and not tried again.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_NE(sent[0].body.find("assertion=old"), std::string::npos);
    EXPECT_NE(sent[1].body.find("client_credentials"), std::string::npos);
    EXPECT_NE(sent[2].body.find("assertion=new"), std::string::npos);
    // 16 is the value of TAV_ERROR_CLIENT_REQUEST. The warning is expected once even when the
    // second exchange fails too, since that failure reaches the caller as the exception.
    EXPECT_EQ(log.Count("level=warn; message=failed to perform request: Bad Request (400). \n\tError Code: 16"), 1u);
    EXPECT_EQ(log.Count("level=warn; message=refreshing token and trying one more time..."), 1u);
  }
}

class KeyPairLoginTest : public AccessTokensTest {
 protected:
  KeyPairLoginTest() {
    // env_reply_ is read through this at each request, so a test can change the environment after
    // construction and the next login sees the new reply.
    connection_->SetHandler([this](const TavRequest& request) {
      if (request.path == "/api/agent/v1/env") return MakeReply(200, env_reply_);
      if (request.path == "/idp/clients") return MakeReply(200, kRegistration);
      return MakeReply(200, R"({"access_token":"t"})");
    });
  }

  // Gathers the assertions of the registration requests in the order they were sent and skips the
  // others. A request without headers makes at(0) throw, where an index would be undefined
  // behaviour.
  std::vector<Assertion> SentAssertions() const {
    std::vector<Assertion> assertions;
    for (const TavRequest& request : connection_->Requests()) {
      if (request.path != "/idp/clients") continue;
      EXPECT_EQ(request.headers.size(), 1u);
      assertions.push_back(ReadAssertion(request.headers.at(0)));
    }
    return assertions;
  }

  KeyPairPtr keypair_ = tav_test::FixedKeyPair("unit");
  tav_test::TempDir temp_;
  // Built from the path of temp_, so it must stay declared below it.
  std::string env_reply_ = R"({"tempDirectory":")" + temp_.path() + "\"}";
};

TEST_F(KeyPairLoginTest, AssertionIsTheSignedUnitNameAndANumber) {
  for (const char* unit : {"unit-a", ""}) {
    tav_set_unit_name(unit);
    const std::string assertion = client_.BuildPkiAssertion(keypair_.get());
    // BuildPkiAssertion returns the bare assertion, so the header text is put in front of it to
    // reuse ReadAssertion.
    const Assertion read = ReadAssertion("Authorization: Bearer pki." + assertion);
    // The signed message is the unit name, a colon and a decimal number from 1 to 65535. An empty
    // unit name keeps the colon, as in ":42".
    const std::string prefix = std::string(unit) + ":";
    ASSERT_EQ(read.message.rfind(prefix, 0), 0u) << read.message;
    const std::string number = read.message.substr(prefix.size());
    ASSERT_FALSE(number.empty());
    // Checked before the conversion because stol would also accept leading spaces or a sign and
    // would stop quietly at the first character that is no digit.
    ASSERT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << read.message;
    const long n = std::stol(number);
    EXPECT_GE(n, 1);
    EXPECT_LE(n, 65535);
    EXPECT_TRUE(SignatureVerifies(tav_test::PublicPem(keypair_.get()), read.message, read.signature));
  }
}

TEST_F(KeyPairLoginTest, GivenKeyPairIsKeptForReconnecting) {
  // Taken now because the pair is released below, before the signatures are checked.
  const std::string public_pem = tav_test::PublicPem(keypair_.get());
  client_.ConnectKeyPair(keypair_.get());
  EXPECT_EQ(client_.GetConnectMethod(), ConnectMethod::KeyPair);
  EXPECT_EQ(client_.GetAccessToken(), "t");
  keypair_.reset();  // the client holds its own copy
  client_.Reconnect();
  const std::vector<Assertion> assertions = SentAssertions();
  ASSERT_EQ(assertions.size(), 2u);
  for (const Assertion& assertion : assertions) {
    EXPECT_TRUE(SignatureVerifies(public_pem, assertion.message, assertion.signature));
  }
  // With a pair in hand the environment is not asked for. The reconnection registers again with a
  // newly signed assertion and then fetches a token.
  EXPECT_EQ(Paths(connection_->Requests()),
            (std::vector<std::string>{"/idp/clients", "/idp/token", "/idp/clients", "/idp/token"}));
}

TEST_F(KeyPairLoginTest, WithoutAKeyPairTheSharedPairOfTheUnitIsUsedAndFetchedAgainOnReconnect) {
  tav_test::WriteFile(temp_.File("shared.prv"), tav_test::PrivatePem(keypair_.get()));
  tav_test::WriteFile(temp_.File("shared.pub"), tav_test::PublicPem(keypair_.get()));
  client_.ConnectKeyPair(nullptr);
  client_.Reconnect();
  const std::vector<TavRequest> sent = connection_->Requests();
  // Both logins begin with the environment request, so the shared pair is looked up afresh each
  // time and not kept from the first login.
  EXPECT_EQ(Paths(sent), (std::vector<std::string>{"/api/agent/v1/env", "/idp/clients", "/idp/token",
                                                   "/api/agent/v1/env", "/idp/clients", "/idp/token"}));
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_TRUE(sent[0].headers.empty());
  for (const Assertion& assertion : SentAssertions()) {
    EXPECT_TRUE(SignatureVerifies(tav_test::PublicPem(keypair_.get()), assertion.message, assertion.signature));
  }
}

TEST_F(KeyPairLoginTest, UnusableSharedPairFailsBeforeTheIdentityProviderIsAsked) {
  // Only the public half exists, so the pair cannot be loaded.
  tav_test::WriteFile(temp_.File("shared.pub"), tav_test::PublicPem(keypair_.get()));
  EXPECT_THROW(client_.ConnectKeyPair(nullptr), std::exception);

  env_reply_ = R"({"temp":"/tmp","secret":"s3cret"})";
  tav_test::LogCapture log;
  const TavErrorException e = FailureOf([&] { client_.ConnectKeyPair(nullptr); });
  EXPECT_EQ(e.code, TAV_ERROR_BAD_RESPONSE);
  EXPECT_EQ(log.Count(R"(level=err; message=can't find  '{"temp":"/tmp","secret":"***"}': )"), 1u);
  EXPECT_EQ(log.Count("s3cret"), 0u);

  // As a path it would end early, at "/tmp".
  env_reply_ = R"({"tempDirectory":"/tmp\u0000/elsewhere"})";
  EXPECT_EQ(FailureOf([&] { client_.ConnectKeyPair(nullptr); }).code, TAV_ERROR_BAD_RESPONSE);

  // All three attempts stop after the environment reply. Nothing was registered, and no connect
  // method was recorded for a login that did not finish.
  EXPECT_EQ(Paths(connection_->Requests()),
            (std::vector<std::string>{"/api/agent/v1/env", "/api/agent/v1/env", "/api/agent/v1/env"}));
  EXPECT_EQ(client_.GetConnectMethod(), ConnectMethod::None);
}

}  // namespace
