// Access tokens of the serverless client: client-credentials grants at the identity provider.
#include "api/call_guard.h"
#include "api/json.h"
#include "api/log.h"
#include "serverless/reply_errors.h"
#include "serverless/tav_client_direct.h"

namespace tav {

// Requests a new token on each call and neither reads nor replaces the one used for HttpRoundtrip.
// It works on its own copy of the client data, so a registration on another thread cannot mix old
// and new values.
void TavClientDirect::GetAuthToken(char* buffer, const char* scope, unsigned size, unsigned* required) {
  const OAuthClient client = OAuthClientUnderLock();
  // No identity provider address means there is no registration.
  if (client.idp_address.empty()) throw TavErrorException(TAV_ERROR_NOT_REGISTERED, "");
  // Callers get the bare token as the reply gave it; the type is only needed for an
  // Authorization line, and either may hold blanks.
  const TokenReply reply = RequestClientCredentials(client.idp_address, client.client_id, client.client_secret,
                                                    scope != nullptr ? scope : "");
  CopyStringOut(reply.access_token, buffer, size, required);
}

void TavClientDirect::GetGlobalAuthToken(char* buffer, const char* scope, unsigned size, unsigned* required) {
  GetAuthToken(buffer, scope, size, required);
}

// Joins type and token into an Authorization value such as "bearer abc". It stores nothing;
// callers pass the result to SetAccessToken themselves.
std::string TavClientDirect::RequestClientCredentialsToken(const std::string& idp_address, const std::string& client_id,
                                                           const std::string& client_secret, const std::string& scope) {
  const TokenReply reply = RequestClientCredentials(idp_address, client_id, client_secret, scope);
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
