// The serverless client: it reads the service's files itself and talks to the management
// server and its identity provider directly.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/error.h"
#include "api/mutex.h"
#include "serverless/direct_registration.h"
#include "serverless/service_records.h"
#include "transport/curl_wrapper.h"

namespace tav {

// The two members of a token reply of the identity provider.
struct TokenReply {
  std::string token_type;
  std::string access_token;
};

// The service's records as the serverless client loaded them at construction, and the
// client's lock that guards the ones that change.
class VelnorConfig {
 protected:
  // Loads the service settings, the registration and the proxy override, in this order.
  VelnorConfig();

  // The proxy override when set, else the service configuration's HTTP proxy.
  std::string EffectiveHttpProxy() const REQUIRES(lock_);

  // Lock order: lock_, then the client's curl_lock_ or a file's lock (taken inside the record
  // savers); curl_lock_ and a file's lock are never held together. The token lock of Client may
  // be taken under lock_. It also guards the proxy set on the client's Curl handle.
  mutable Mutex lock_;
  ServiceSettings settings_;
  RegistrationData registration_ GUARDED_BY(lock_);
  ProxyOverride proxy_override_ GUARDED_BY(lock_);
};

class TavClientDirect : public Client, private VelnorConfig {
 public:
  // Loads the records; a fresh installation gets an agent id, saved at once.
  TavClientDirect();
  ~TavClientDirect() override = default;
  bool IsServerless() const override { return true; }

  void ConnectSSO() override {}
  void ConnectBasic(const std::string&, const std::string&) override {}
  void ConnectToken(const std::string&) override {}
  void ConnectOAuth2(const std::string&, const std::string&) override {}
  void ConnectKeyPair(const tav_keypair_t*) override {}
  void Reconnect() override {}
  void GetAuthToken(char* buffer, const char* scope, unsigned size, unsigned* required) override;
  void GetGlobalAuthToken(char* buffer, const char* scope, unsigned size, unsigned* required) override;
  void GetOAuth2ClientId(char* buffer, unsigned size, unsigned* required) override;
  void GetOAuth2ClientSecret(char* buffer, unsigned size, unsigned* required) override;
  void VerifyAuthToken(const char* token, unsigned length, tav_scope_callback_t callback, void* user_data) override;
  void Ping() override;
  void NotifyReady(const std::string& host, uint16_t port) override;
  void GetServerLocation(char* buffer, unsigned size, unsigned* required) override;
  void GetServerId(char* buffer, unsigned size, unsigned* required) override;
  void RegisterUserCredentials(const char* user, const char* password, const char* totp_code,
                               const tav_register_info* info) override;
  void RegisterToken(const char* token, const tav_register_info* info) override;
  void RegisterRefreshToken(const char* refresh_token, const char* client_id, const char* user_id,
                            const char* server_url, const tav_register_info* info) override;
  void RefreshRegistration() override {}
  // What the client loaded or last registered, whichever parts are asked for.
  Registration GetRegistration(RegistrationParts parts) override;
  // The force flag has no meaning without the service.
  void UnregisterUserCredentials(const char* user, const char* password, const char* totp_code, bool force) override;
  void UnregisterToken(const char* token, bool force) override;
  void Unregister(bool force) override;
  AbortEnd HttpRoundtrip(const tav_http_request_t* request, tav_http_response_t** response,
                         unsigned char report_errors) override;
  void AbortAll() override;
  tav_unit_env_t* GetUnitEnv(const char* unit_name) override;
  tav_http_proxy_t* GetProxyConfig() override;
  void SetProxyConfig(const tav_http_proxy_t* proxy) override;
  tav_upstream_status_t GetUpstreamStatus() override;
  // The token with its type, cached in the client; empty when no identity provider is known.
  std::string RefreshToken() override;
  // Runs the operation and, after a 401, refreshes the token and runs it once more. The
  // policy plays no part here.
  AbortEnd RunAttempts(const std::function<AbortEnd()>& attempt, const RetryPolicy* policy) override;

  // Token type, a blank and the access token of a client-credentials grant. The scope may
  // be empty.
  std::string RequestClientCredentialsToken(const std::string& idp_address, const std::string& client_id,
                                            const std::string& client_secret, const std::string& scope);
  // The same grant, with the two members of the reply as they are.
  TokenReply RequestClientCredentials(const std::string& idp_address, const std::string& client_id,
                                      const std::string& client_secret, const std::string& scope);

  // Registration with the management server (direct_registration.cpp). Each holds the
  // client's lock for its whole duration.
  void RegisterAgent(const AgentRegistration& with) EXCLUDES(lock_);
  void UnregisterAgent(const char* login, const char* password, const char* totp, const char* token) EXCLUDES(lock_);
  // Token type, a blank and an access token: the caller's token as a bearer token, else a
  // password grant at the server.
  std::string ObtainRegistrationToken(const std::string& server_url, bool cloud, const char* login,
                                      const char* password, const char* totp, const char* token, const char* origin);

 protected:
  std::string HandedOutOwnToken(const std::string& own_token) const override;
  std::optional<int64_t> TokenExpiresAtMs(const std::string& token) const override;

 private:
  // What a client-credentials grant needs, copied from the registration.
  struct OAuthClient {
    std::string idp_address;
    std::string client_id;
    std::string client_secret;
  };
  OAuthClient OAuthClientUnderLock() EXCLUDES(lock_);
  // Copies a value of the guarded state under the lock; `read` is a lambda marked
  // REQUIRES(lock_), so that the analysis checks what it reads.
  std::string ReadUnderLock(const std::function<std::string()>& read) EXCLUDES(lock_);
  // The object's address as log lines name the client.
  std::string AddressText() const;

  // One exchange of the client's own on its Curl handle, which serves one exchange at a
  // time. With no retry loop here, each is bounded by the whole budget of the policy that
  // applies (and the time-out setting when shorter), so that a server that never answers
  // cannot hold it for ever.
  HttpReply Exchange(const std::string& method, const std::string& url, const std::vector<std::string>& lines,
                     const std::string& body) EXCLUDES(curl_lock_);
  // The caller's own exchange: its time-out, 0 for the time-out setting alone, and its
  // streamed bodies.
  HttpReply CallerExchange(const std::string& method, const std::string& url, const std::vector<std::string>& lines,
                           const std::string& body, uint64_t timeout_ms, const BodyStreams& streams)
      EXCLUDES(curl_lock_);
  std::string Escape(const std::string& text) EXCLUDES(curl_lock_);
  // The normalised server address that the accounts lookup gives for the login.
  std::string LookUpAccountServer(const std::string& url, const std::string& login);

  std::string tenant_uuid_ GUARDED_BY(lock_);
  // The type of the last token that became the client's own, to hand out the token alone.
  // Taken under any other lock, and nothing is taken under it.
  mutable Mutex own_token_type_lock_;
  std::string own_token_type_ GUARDED_BY(own_token_type_lock_);
  // Every use of curl_ holds it: one exchange, escape or proxy change at a time.
  Mutex curl_lock_;
  Curl curl_ GUARDED_BY(curl_lock_);
};

// The access token of a token reply as token type, a blank and the token.
std::string ParseTokenReply(const std::string& body);
// The two members of a token reply as they are; code 4 as ParseTokenReply.
TokenReply ReadTokenReply(const std::string& body);

}  // namespace tav
