#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "api/client_handle.h"
#include "serverless/direct_client_home.h"

using namespace tav;

namespace {

using tav_test::ClientPtr;
using tav_test::Error;
using tav_test::SimReply;
using tav_test::SimRequest;

int64_t SystemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A serverless client with the token cache on, on a clock the test moves from now on.
class DirectTokensTest : public tav_test::DirectClientHome {
 protected:
  ClientPtr CachingClient(unsigned refresh_before_ms) {
    ClientPtr client = NewClient();
    client->client->Tokens().SetClock([this] { return now_ms.load(); });
    client->client->Tokens().SetJitter([](int64_t) { return 0; });
    EXPECT_TAV_OK(tav_client_set_token_cache(client.get(), refresh_before_ms));
    return client;
  }

  static std::string Token(const tav_client_t* client, const char* scope) {
    return Out([&](char* b, unsigned s, unsigned* r) { return tav_client_get_auth_token(client, scope, b, s, r); });
  }

  // The Authorization line of a round trip to "/x".
  static std::string SentAuthorization(const tav_client_t* client) {
    tav_http_request_t* request = nullptr;
    EXPECT_TAV_OK(tav_http_request_alloc("GET", "/x", "", 0, &request));
    tav_http_response_t* response = nullptr;
    EXPECT_TAV_OK(tav_client_http_roundtrip(client, request, &response));
    tav_error_free(tav_http_response_free(response));
    tav_error_free(tav_http_request_free(request));
    const std::vector<SimRequest> sent = Sim().RequestsTo("/x");
    return sent.empty() ? "" : sent.back().Header("Authorization");
  }

  std::atomic<int64_t> now_ms{SystemNowMs()};
};

TEST_F(DirectTokensTest, TheManagementServerTokensAreKeptAndTheOwnOneRefreshedEarly) {
  Sim().SetTokenLifetime(3600);
  WriteRegistration(Sim().HttpUrl(), false, Sim().HttpUrl());
  ClientPtr client = CachingClient(60000);
  const std::string scoped = Token(client.get(), "read");
  EXPECT_EQ(Token(client.get(), "read"), scoped);
  // The scope "" is the token the client sends, without its type.
  const std::string own = Token(client.get(), nullptr);
  EXPECT_EQ(Token(client.get(), ""), own);
  EXPECT_NE(own, scoped);
  EXPECT_EQ(SentAuthorization(client.get()), "bearer " + own);
  EXPECT_EQ(Sim().RequestsTo("/idp/token").size(), 2u);

  // Within the last minute of the hour, the next round trip refreshes it first. The new
  // token lasts two hours, so that it is fresh on the clock moved on.
  Sim().SetTokenLifetime(7200);
  now_ms = now_ms + 3600 * 1000 - 30000;
  const std::string refreshed = SentAuthorization(client.get());
  EXPECT_NE(refreshed, "bearer " + own);
  EXPECT_EQ(Sim().RequestsTo("/idp/token").size(), 3u);
  EXPECT_EQ("bearer " + Token(client.get(), nullptr), refreshed);
  EXPECT_EQ(Sim().RequestsTo("/idp/token").size(), 3u);
}

TEST_F(DirectTokensTest, TheOwnTokenIsHandedOutAsTheReplyGaveItEvenWhenTheTypeHoldsABlank) {
  WriteRegistration(Sim().HttpUrl(), false, Sim().HttpUrl());
  ClientPtr client = CachingClient(1000);
  SimReply reply;
  reply.body = R"({"token_type":"Bearer x","access_token":"a b"})";
  Sim().Script("/idp/token", reply);
  // No "exp" to go by: asked for at each call, as without the cache.
  EXPECT_EQ(Token(client.get(), nullptr), "a b");
  EXPECT_EQ(Token(client.get(), nullptr), "a b");
  EXPECT_EQ(Sim().RequestsTo("/idp/token").size(), 2u);
}

}  // namespace
