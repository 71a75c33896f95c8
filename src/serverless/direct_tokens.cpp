// Access tokens of the serverless client: client-credentials grants at the identity provider.
#include "api/call_guard.h"
#include "api/json.h"
#include "api/log.h"
#include "api/token_cache.h"
#include "keys/jwt.h"
#include "serverless/reply_errors.h"
#include "serverless/tav_client_direct.h"

namespace tav {

void TavClientDirect::GetAuthToken(char* buffer, const char* scope, unsigned size, unsigned* required) {
  const OAuthClient client = OAuthClientUnderLock();
  if (client.idp_address.empty()) throw TavErrorException(TAV_ERROR_NOT_REGISTERED, "");
  const std::string scope_text = scope != nullptr ? scope : "";
  // Callers get the bare token as the reply gave it; the type is only needed for an
  // Authorization line.
  const auto request = [&] {
    return RequestClientCredentials(client.idp_address, client.client_id, client.client_secret, scope_text)
        .access_token;
  };
  if (!Tokens().On()) {
    CopyStringOut(request(), buffer, size, required);
    return;
  }
  // Tokens of an earlier registration's client are not handed out.
  Tokens().BindTo(client.idp_address + '\n' + client.client_id + '\n' + client.client_secret);
  // The scope "" is the client's own token, the same grant without a scope.
  const std::string token = scope_text.empty() ? Tokens().Get(TokenKind::kOwn, "", TokenCache::Use::kHandOut,
                                                              TokenWaitBudgetMs(), [this] { return RefreshToken(); })
                                               : Tokens().Get(TokenKind::kScoped, scope_text, TokenCache::Use::kHandOut,
                                                              TokenWaitBudgetMs(), request);
  CopyStringOut(token, buffer, size, required);
}

void TavClientDirect::GetGlobalAuthToken(char* buffer, const char* scope, unsigned size, unsigned* required) {
  GetAuthToken(buffer, scope, size, required);
}

std::string TavClientDirect::RequestClientCredentialsToken(const std::string& idp_address, const std::string& client_id,
                                                           const std::string& client_secret, const std::string& scope) {
  const TokenReply reply = RequestClientCredentials(idp_address, client_id, client_secret, scope);
  {
    MutexLock guard(own_token_type_lock_);
    own_token_type_ = reply.token_type;
  }
  return reply.token_type + " " + reply.access_token;
}

// Takes the client as parameters instead of reading registration_, because RegisterAgent calls it
// for a client not yet stored there, and with lock_ already held.
TokenReply TavClientDirect::RequestClientCredentials(const std::string& idp_address, const std::string& client_id,
                                                     const std::string& client_secret, const std::string& scope) {
  std::string body =
      "grant_type=client_credentials&client_id=" + Escape(client_id) + "&client_secret=" + Escape(client_secret);
  // An empty scope is left out, not sent as an empty field.
  if (!scope.empty()) body += "&scope=" + Escape(scope);
  HttpReply reply =
      Exchange("POST", idp_address + "/idp/token", {"Content-Type: application/x-www-form-urlencoded"}, body);
  EnsureSuccess(reply);
  return ReadTokenReply(reply.body);
}

// Gives the reply to a password grant the same form.
std::string ParseTokenReply(const std::string& body) {
  const TokenReply reply = ReadTokenReply(body);
  return reply.token_type + " " + reply.access_token;
}

// The type is checked first, so a reply lacking both members names token_type.
TokenReply ReadTokenReply(const std::string& body) {
  picojson::value root;
  std::string error;
  if (!ParseJsonObject(body, root, error)) throw UnparsableReply(body, error);
  const std::string* type = StringMember(root, "token_type");
  if (type == nullptr) throw MissingReplyMember("'token_type' field in", body);
  const std::string* token = StringMember(root, "access_token");
  if (token == nullptr) throw MissingReplyMember("'access_token' field in", body);
  // The pointers lead into root, which ends with this call, so the texts are copied out.
  return TokenReply{*type, *token};
}

std::string TavClientDirect::HandedOutOwnToken(const std::string& own_token) const {
  // The own token is the type, a blank and the token; callers get the token alone. The type
  // may hold a blank too.
  MutexLock guard(own_token_type_lock_);
  if (own_token.compare(0, own_token_type_.size() + 1, own_token_type_ + " ") == 0) {
    return own_token.substr(own_token_type_.size() + 1);
  }
  const size_t blank = own_token.find(' ');
  return blank == std::string::npos ? own_token : own_token.substr(blank + 1);
}

std::optional<int64_t> TavClientDirect::TokenExpiresAtMs(const std::string& token) const { return ReadExpiryMs(token); }

// Without a registration it stores and returns "" instead of throwing. A failed request throws
// before SetAccessToken, which leaves the previous token in place.
std::string TavClientDirect::RefreshToken() {
  const OAuthClient client = OAuthClientUnderLock();
  std::string token = client.idp_address.empty() ? ""
                                                 : RequestClientCredentialsToken(client.idp_address, client.client_id,
                                                                                 client.client_secret, "");
  SetAccessToken(token);
  // Only "+" or "-" is logged for the id, secret and token, which keeps their values out of the
  // log.
  auto present = [](const std::string& value) { return value.empty() ? "-" : "+"; };
  Log(kLogDebug, AddressText() + " RefreshToken idp=" + client.idp_address + " id=" + present(client.client_id) +
                     " secret=" + present(client.client_secret) + " token=" + present(token));
  return token;
}

}  // namespace tav
