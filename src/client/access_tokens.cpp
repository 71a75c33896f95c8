#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "api/call_guard.h"
#include "api/exchange_budget.h"
#include "api/json.h"
#include "api/log.h"
#include "api/percent_encoding.h"
#include "api/secret_text.h"
#include "api/token_cache.h"
#include "client/tav_client.h"
#include "codecs/base64.h"
#include "keys/jwt.h"

namespace tav {

namespace {

// "" for a file that cannot be read. Not through a stream, whose descriptor a program
// that another thread starts with fork and exec would inherit.
std::string ReadWholeFile(const std::string& path) {
  std::string content;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return content;
  char chunk[4096];
  for (;;) {
    const ssize_t count = read(fd, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    try {
      content.append(chunk, static_cast<size_t>(count));
    } catch (...) {
      close(fd);
      throw;
    }
  }
  close(fd);
  return content;
}

TavRequest TokenRequest(const std::string& client_id, const std::string& client_secret, const std::string& scope) {
  TavRequest request;
  request.method = "POST";
  request.path = "/idp/token";
  // Encoded, so that a value holding "&" or "=" cannot change the form.
  request.body = "grant_type=client_credentials&client_id=" + PercentEncode(client_id) +
                 "&client_secret=" + PercentEncode(client_secret);
  // An empty scope leaves the field out instead of sending "scope=" with no value.
  if (!scope.empty()) request.body += "&scope=" + PercentEncode(scope);
  return request;
}

TavRequest TokenExchangeRequest(const std::string& assertion, const std::string& scope) {
  TavRequest request;
  request.method = "POST";
  request.path = "/idp/token";
  request.body = "grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=" + PercentEncode(assertion);
  if (!scope.empty()) request.body += "&scope=" + PercentEncode(scope);
  return request;
}

bool IsInvalidClient(const TavErrorException& e) {
  // The status alone is not enough: a 401 with another server code says nothing about the client
  // ID and must not cause a reconnect.
  return e.http_status == 401 && (e.server_code == "InvalidClient" || e.server_code == "INVALID_CLIENT");
}

// A number from 1 to 65535 drawn from the operating system's random source.
unsigned AssertionNumber() {
  std::random_device source;
  uint32_t value;
  do {
    value = static_cast<uint32_t>(source());
  } while (value == UINT32_MAX);
  // UINT32_MAX is 65535 * 65537, so the values left after the loop split into 65535 equal groups
  // of 65537. 0 to 65536 give 1, 65537 gives 2 and 4294967294 gives 65535; UINT32_MAX itself would
  // give 65536.
  return value / 65537 + 1;
}

std::string ParseAccessToken(const std::string& reply_body) {
  const picojson::value root = ParseReplyObject(reply_body, "can't parse json", ReplyQuote::kBody);
  const std::string* token = StringMember(root, "access_token");
  if (token == nullptr) {
    const std::string quoted = QuoteReplyBody(reply_body);
    Log(kLogError, "can't parse json '" + quoted);
    throw TavErrorException(TAV_ERROR_BAD_RESPONSE, quoted);
  }
  // Returned as a copy, since the pointer leads into root, which ends with this function.
  return *token;
}

}  // namespace

void TavClient::StoreClientCredentials(const std::string& reply_body) {
  const picojson::value root = ParseReplyObject(reply_body, "can't parse client ID and secret from");
  const std::string* client_id = StringMember(root, "client_id");
  const std::string* client_secret = StringMember(root, "client_secret");
  // Both members are checked before either is stored, so a reply with only one of them leaves the
  // present pair untouched.
  if (client_id == nullptr || client_secret == nullptr) {
    Log(kLogError, "can't parse client ID and secret from '" + QuoteReplyBody(reply_body) + "'");
    throw TavErrorException(TAV_ERROR_BAD_RESPONSE, "");
  }
  SetOAuth2Credentials(*client_id, *client_secret);
}

std::string TavClient::BuildPkiAssertion(const tav_keypair_t* keypair) {
  const std::string message = Settings().unit_name + ":" + std::to_string(AssertionNumber());
  // The signature covers the plain message, not its Base64 form. The message travels in front of
  // the dot, so the receiver can read the number it needs to verify the signature.
  return Base64Encode(message) + "." + Base64Encode(SignSha256(keypair, message));
}

KeyPairPtr TavClient::FetchSharedKeyPair() {
  TavRequest request;
  request.method = "GET";
  request.path = "/api/agent/v1/env";
  // The reply only names a directory. The key files are then opened through the local file system,
  // so this process must be able to read that directory itself.
  const std::string body = PerformWithRetries(request);
  const picojson::value root = ParseReplyObject(body, "can't parse json");
  const std::string* temp_directory = StringMember(root, "tempDirectory");
  if (temp_directory == nullptr) {
    // The doubled blank and the empty tail are the line as log readers have always seen it.
    Log(kLogError, "can't find  '" + QuoteReplyBody(body) + "': ");
    throw TavErrorException(TAV_ERROR_BAD_RESPONSE, "");
  }
  // Missing files give empty texts; only signing with them tells whether they are usable.
  const std::string private_pem = ReadWholeFile(*temp_directory + "/" + "shared.prv");
  const std::string public_pem = ReadWholeFile(*temp_directory + "/" + "shared.pub");
  return LoadKeyPair(private_pem.data(), private_pem.size(), public_pem.data(), public_pem.size());
}

std::string TavClient::RequestToken(std::string client_id, std::string client_secret, const std::string& scope) {
  if (client_id.empty()) {
    OAuth2Credentials stored = GetOAuth2Credentials();
    client_id = std::move(stored.client_id);
    client_secret = std::move(stored.client_secret);
  }
  if (client_id.empty() || client_secret.empty()) throw TavErrorException(TAV_ERROR_CREDENTIALS, "");

  // Outside a retry loop (the token of a connect method) the whole budget of the operation
  // bounds each exchange.
  const RetryPolicy& policy = *SelectRetryPolicy();
  const TavRequest request = WithinBudget(TokenRequest(client_id, client_secret, scope), policy);
  enum class Recovery { None, Reconnect, SendAgain } recovery = Recovery::None;
  std::string body;
  try {
    body = connection_->Perform(request);
  } catch (const TavErrorException& e) {
    if (IsInvalidClient(e) && GetConnectMethod() != ConnectMethod::None) {
      recovery = Recovery::Reconnect;
    } else if (e.code == TAV_ERROR_UNSUPPORTED_PROTOCOL) {
      recovery = Recovery::SendAgain;
    } else {
      throw;
    }
  }
  if (recovery == Recovery::Reconnect) {
    Log(kLogWarning,
        "token request failed with 401. Client Id and Secret are expired or not valid. Trying to reconnect...");
    Reconnect();
    Log(kLogInfo, "reconnected, now repeat a token's request..");
    const OAuth2Credentials renewed = GetOAuth2Credentials();
    body = connection_->Perform(WithinBudget(TokenRequest(renewed.client_id, renewed.client_secret, scope), policy));
    Log(kLogInfo, "new token has been received");
  } else if (recovery == Recovery::SendAgain) {
    Log(kLogWarning, "token request failed with unsupported protocol error. Try again...");
    body = connection_->Perform(WithinBudget(TokenRequest(client_id, client_secret, scope), policy));
  }
  std::string token = ParseAccessToken(body);
  // With the token cache on, a token for a scope is handed out only: the client keeps
  // sending its own, which the cache refreshes for the scope "".
  if (scope.empty() || !Tokens().On()) SetAccessToken(token);
  return token;
}

std::string TavClient::RefreshToken() { return RequestToken("", "", ""); }

void TavClient::GetAuthToken(char* buffer, const char* scope, unsigned size, unsigned* required) {
  const std::string scope_text = scope ? scope : "";
  const auto request = [this, &scope_text] {
    const OAuth2Credentials stored = GetOAuth2Credentials();
    if (stored.client_id.empty() || stored.client_secret.empty()) throw TavErrorException(TAV_ERROR_CREDENTIALS, "");
    return RequestToken(stored.client_id, stored.client_secret, scope_text);
  };
  if (!Tokens().On()) {
    CopyStringOut(request(), buffer, size, required);
    return;
  }
  // The scope "" is the client's own token.
  const TokenKind kind = scope_text.empty() ? TokenKind::kOwn : TokenKind::kScoped;
  CopyStringOut(Tokens().Get(kind, scope_text, TokenCache::Use::kHandOut, TokenWaitBudgetMs(), request), buffer, size,
                required);
}

void TavClient::GetGlobalAuthToken(char* buffer, const char* scope, unsigned size, unsigned* required) {
  const std::string scope_text = scope ? scope : "";
  if (!Tokens().On()) {
    CopyStringOut(ExchangeForGlobalToken(scope_text), buffer, size, required);
    return;
  }
  CopyStringOut(Tokens().Get(TokenKind::kGlobal, scope_text, TokenCache::Use::kHandOut, TokenWaitBudgetMs(),
                             [this, &scope_text] { return ExchangeForGlobalToken(scope_text); }),
                buffer, size, required);
}

std::string TavClient::ExchangeForGlobalToken(const std::string& scope_text) {
  std::string body;
  const auto exchange = [this, &scope_text, &body] {
    const RetryPolicy* policy = SelectRetryPolicy();
    RunWithRetries(
        [this, &scope_text, &body, policy] {
          body = connection_->Perform(WithinBudget(TokenExchangeRequest(TokenToSend(), scope_text), *policy));
        },
        policy);
  };
  bool refresh = false;
  try {
    exchange();
  } catch (const TavErrorException& e) {
    if (e.http_status != 400) throw;
    Log(kLogWarning, std::string("failed to perform request: Bad Request (400). ") + e.what());
    refresh = true;
  }
  if (refresh) {
    Log(kLogWarning, "refreshing token and trying one more time...");
    RefreshToken();
    exchange();
  }
  return ParseAccessToken(body);
}

std::optional<int64_t> TavClient::TokenExpiresAtMs(const std::string& token) const { return ReadExpiryMs(token); }

void TavClient::GetOAuth2ClientId(char* buffer, unsigned size, unsigned* required) {
  // Unlike in GetAuthToken, missing credentials are not refused here; an empty ID is passed on as
  // it is.
  CopyStringOut(GetOAuth2Credentials().client_id, buffer, size, required);
}

void TavClient::GetOAuth2ClientSecret(char* buffer, unsigned size, unsigned* required) {
  CopyStringOut(GetOAuth2Credentials().client_secret, buffer, size, required);
}

}  // namespace tav
