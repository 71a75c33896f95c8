// The abstract client behind every client export, with what both implementations share.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/http_reply.h"
#include "api/http_request.h"
#include "api/mutex.h"
#include "api/retry_rules.h"
#include "api/settings.h"
#include "api/token_cache.h"
#include "tav.h"

namespace tav {

// The agent's registration as one call reads it. An agent that is not registered has an
// empty server and no messaging gateway.
struct Registration {
  bool registered = false;
  bool cloud = false;
  std::string server;
  std::string cluster_id;
  std::string tenant_id;
  std::string tenant_uuid;
  std::string zmq_gateway_address;
  std::string zmq_gateway_public_key;
};

// What of the registration a call asks for: the service reports the messaging gateway
// apart from the rest, so each part may cost a request of its own.
enum RegistrationParts : unsigned {
  kRegistrationRecord = 1,  // registered, cloud, server, cluster and tenant
  kZmqGateway = 2,          // the messaging gateway's address and public key
  kWholeRegistration = kRegistrationRecord | kZmqGateway,
};

class Client {
 public:
  Client();
  virtual ~Client() = default;

  virtual void ConnectSSO() = 0;
  virtual void ConnectBasic(const std::string& user, const std::string& password) = 0;
  virtual void ConnectToken(const std::string& token) = 0;
  virtual void ConnectOAuth2(const std::string& client_id, const std::string& client_secret) = 0;
  virtual void ConnectKeyPair(const tav_keypair_t* keypair) = 0;
  virtual void Reconnect() = 0;
  virtual void GetAuthToken(char* buffer, const char* scope, unsigned size, unsigned* required) = 0;
  virtual void GetGlobalAuthToken(char* buffer, const char* scope, unsigned size, unsigned* required) = 0;
  virtual void GetOAuth2ClientId(char* buffer, unsigned size, unsigned* required) = 0;
  virtual void GetOAuth2ClientSecret(char* buffer, unsigned size, unsigned* required) = 0;
  virtual void VerifyAuthToken(const char* token, unsigned length, tav_scope_callback_t callback, void* user_data) = 0;
  // How long verification may keep the key set, 0 for not at all. Only a client that
  // verifies tokens keeps one.
  virtual void SetKeyCache(unsigned max_age_ms);
  // How much longer than its maximum age a kept key set verifies when its refetch fails.
  virtual void SetKeyCacheGrace(unsigned grace_ms);
  // True for the client that works without the service.
  virtual bool IsServerless() const { return false; }
  virtual void Ping() = 0;
  virtual void NotifyReady(const std::string& host, uint16_t port) = 0;
  virtual void GetServerLocation(char* buffer, unsigned size, unsigned* required) = 0;
  virtual void GetServerId(char* buffer, unsigned size, unsigned* required) = 0;
  virtual void RegisterUserCredentials(const char* user, const char* password, const char* totp_code,
                                       const tav_register_info* info) = 0;
  virtual void RegisterToken(const char* token, const tav_register_info* info) = 0;
  virtual void RegisterRefreshToken(const char* refresh_token, const char* client_id, const char* user_id,
                                    const char* server_url, const tav_register_info* info) = 0;
  virtual void RefreshRegistration() = 0;
  // The parts of the registration asked for; the fields of the others stay empty. With
  // both parts asked for, an agent that is not registered is not asked for its gateway.
  virtual Registration GetRegistration(RegistrationParts parts) = 0;
  virtual void UnregisterUserCredentials(const char* user, const char* password, const char* totp_code, bool force) = 0;
  virtual void UnregisterToken(const char* token, bool force) = 0;
  virtual void Unregister(bool force) = 0;
  // The caller's round trip: the new response in *response, or the abort that ended the
  // call (*response untouched), which comes back as a value rather than thrown.
  virtual AbortEnd HttpRoundtrip(const tav_http_request_t* request, tav_http_response_t** response,
                                 unsigned char report_errors) = 0;
  virtual void AbortAll() = 0;
  virtual tav_unit_env_t* GetUnitEnv(const char* unit_name) = 0;
  virtual tav_http_proxy_t* GetProxyConfig() = 0;
  virtual void SetProxyConfig(const tav_http_proxy_t* proxy) = 0;
  virtual tav_upstream_status_t GetUpstreamStatus() = 0;
  virtual std::string RefreshToken() = 0;
  // Runs the attempt with whatever retries the client makes, until it succeeds or the
  // failure is final; an abort that ends an attempt, or the wait after one, is the value
  // returned (kNone: the attempt succeeded).
  virtual AbortEnd RunAttempts(const std::function<AbortEnd()>& attempt, const RetryPolicy* policy) = 0;
  // The same for an operation that throws whatever ends it.
  void RunWithRetries(const std::function<void()>& operation, const RetryPolicy* policy);

  std::string GetAccessToken() const;
  // Replaces the token the client sends; while the token cache is on, it is kept too.
  void SetAccessToken(const std::string& token);
  // The token to send on a request: the client's own, refreshed first when the token cache
  // is on and it is due (token_cache.h).
  std::string TokenToSend();
  // 0 turns the token cache off and drops what it keeps.
  void SetTokenCache(unsigned refresh_before_ms);
  void SetTokenCallback(tav_token_callback_t callback, void* user_data) { tokens_.SetCallback(callback, user_data); }
  // Hands the changes of kept tokens that this thread made to the callback; each export
  // calls it once it has left the library's locks.
  void DeliverTokenChanges() { tokens_.DeliverChanges(); }
  TokenCache& Tokens() { return tokens_; }
  void SetRetryPolicy(unsigned time_budget_ms, tav_retry_callback_t callback, void* user_data);
  // The first policy with a budget: the request's, the client's, the global retry policy;
  // else the global reconnection policy.
  const RetryPolicy* SelectRetryPolicy(const TavRequest* request = nullptr) const;

 protected:
  // What the two clients do their own way in a caller's round trip; the judgement around it
  // is CallerRoundtrip's (caller_roundtrip.cpp).
  struct RoundtripSteps {
    // The Authorization line the library adds when the caller sent none.
    std::function<std::string()> authorization_line;
    // One exchange of the caller's request with the library's lines after the caller's: its
    // reply, or the abort that ended it.
    std::function<Exchanged(const std::vector<std::string>& added)> exchange;
    // True for a failure that is no TavErrorException and means that the exchange got no
    // reply: an earlier attempt's reply is then the answer, and without one the call fails
    // with code 2. Empty when the client's exchanges report that as code 2 themselves.
    std::function<bool(const std::exception&)> got_no_reply;
  };
  // The caller's request under RunAttempts: the library adds the Authorization line the
  // caller left out and, to PUT and POST, an empty Expect; the reply of the latest attempt
  // that got one is kept. When every attempt failed, the kept reply is handed out, except
  // that with report_errors a failure of the service's own domains (a 401 aside) is thrown.
  // A call that never got a reply throws what ended it; one that an abort ended returns
  // that abort, whatever an earlier attempt got.
  Exchanged CallerRoundtrip(const TavRequest& request, bool report_errors, const RoundtripSteps& steps);

  // Runs `attempts` (the operation with whatever retries the client makes); after a 401
  // that `refresh_on` accepts (RefreshesToken), fetches a fresh token and runs `operation`
  // once more.
  AbortEnd RefreshOnceAfter401(const std::function<AbortEnd()>& attempts, const std::function<AbortEnd()>& operation,
                               RefreshOn refresh_on);

  // How long a call may wait for the token another call is obtaining: what remains of the
  // budget of the retry loop it runs in, else the whole budget of the policy in force.
  int64_t TokenWaitBudgetMs() const;
  // The client's own token as it is handed out and reported, and the "exp" of a token as
  // handed out, in milliseconds since the epoch (nothing: the token is not kept).
  virtual std::string HandedOutOwnToken(const std::string& own_token) const { return own_token; }
  virtual std::optional<int64_t> TokenExpiresAtMs(const std::string&) const { return std::nullopt; }

 private:
  // Every authenticated request reads the token, so readers share the lock.
  mutable SharedMutex token_lock_;
  std::string access_token_ GUARDED_BY(token_lock_);
  RetryPolicy retry_policy_;
  TokenCache tokens_;
};

// Allocates the records the client operations hand out; strings are array-new copies.
tav_unit_env_t* NewUnitEnv(const std::string& working, const std::string& library, const std::string& log,
                           const std::string& temp, const std::string& config);
tav_http_proxy_t* NewProxyRecord(const std::string& http, const std::string& https, const std::string& no_proxy);
// The C record of a registration; that of an agent not registered holds 0 and "" only.
tav_registration_t* NewRegistrationRecord(const Registration& registration);
char* NewCString(const std::string& value);

}  // namespace tav
