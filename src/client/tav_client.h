// The client that works through the local agent-core service.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "api/client.h"
#include "api/mutex.h"
#include "client/key_set_cache.h"
#include "client/public_key_map.h"
#include "client/retry_loop.h"
#include "keys/keypair.h"
#include "transport/connection.h"

namespace tav {

enum class ConnectMethod : int32_t { None = 0, Sso = 1, Basic = 2, Token = 3, OAuth2 = 4, KeyPair = 5 };

struct OAuth2Credentials {
  std::string client_id;
  std::string client_secret;
};

class TavClient : public Client {
 public:
  // Every retry loop of the client reads the time and waits on `clock`.
  explicit TavClient(std::shared_ptr<TavConnection> connection, RetryClock& clock = SteadyRetryClock());
  ~TavClient() override;

  // Connect methods and the retry machinery (tav_client.cpp, retry_loop.cpp).
  void ConnectSSO() override;
  void ConnectBasic(const std::string& user, const std::string& password) override;
  void ConnectToken(const std::string& token) override;
  void ConnectOAuth2(const std::string& client_id, const std::string& client_secret) override;
  void ConnectKeyPair(const tav_keypair_t* keypair) override;
  // Waits for a reconnection running on another thread, then reconnects. Code 7 when the
  // calling thread is itself reconnecting (a connect method that fails inside Reconnect).
  void Reconnect() override;
  void Ping() override;
  void AbortAll() override;
  AbortEnd RunAttempts(const std::function<AbortEnd()>& attempt, const RetryPolicy* policy) override;
  // The operation, followed by a reconnection after a failed link; the result refers to
  // the operation, which must outlive it.
  std::function<AbortEnd()> WithReconnect(const std::function<AbortEnd()>& operation);
  std::string PerformWithRetries(const TavRequest& request);
  // Runs a request built afresh for every attempt, so that each one, also the one after a
  // token refresh, carries the access token current at that moment; returns the 2xx body.
  std::string PerformRebuilt(const std::function<TavRequest()>& build);

  // Access tokens (access_tokens.cpp).
  std::string RefreshToken() override;
  void GetAuthToken(char* buffer, const char* scope, unsigned size, unsigned* required) override;
  void GetGlobalAuthToken(char* buffer, const char* scope, unsigned size, unsigned* required) override;
  void GetOAuth2ClientId(char* buffer, unsigned size, unsigned* required) override;
  void GetOAuth2ClientSecret(char* buffer, unsigned size, unsigned* required) override;
  std::string RequestToken(std::string client_id, std::string client_secret, const std::string& scope);
  // The jwt-bearer exchange of the client's own token for a global one; after a 400, once
  // more with a refreshed own token.
  std::string ExchangeForGlobalToken(const std::string& scope);
  void StoreClientCredentials(const std::string& reply_body);
  std::string BuildPkiAssertion(const tav_keypair_t* keypair);
  KeyPairPtr FetchSharedKeyPair();

  // Authenticated round trip (roundtrip.cpp).
  AbortEnd HttpRoundtrip(const tav_http_request_t* request, tav_http_response_t** response,
                         unsigned char report_errors) override;

  // Registration (registration.cpp).
  void RegisterUserCredentials(const char* user, const char* password, const char* totp_code,
                               const tav_register_info* info) override;
  void RegisterToken(const char* token, const tav_register_info* info) override;
  void RegisterRefreshToken(const char* refresh_token, const char* client_id, const char* user_id,
                            const char* server_url, const tav_register_info* info) override;
  void RefreshRegistration() override;
  // Asks the service again for each part, every time.
  Registration GetRegistration(RegistrationParts parts) override;
  void UnregisterUserCredentials(const char* user, const char* password, const char* totp_code, bool force) override;
  void UnregisterToken(const char* token, bool force) override;
  void Unregister(bool force) override;

  // Agent information (agent_info.cpp).
  void NotifyReady(const std::string& host, uint16_t port) override;
  void GetServerLocation(char* buffer, unsigned size, unsigned* required) override;
  void GetServerId(char* buffer, unsigned size, unsigned* required) override;
  tav_unit_env_t* GetUnitEnv(const char* unit_name) override;
  tav_http_proxy_t* GetProxyConfig() override;
  void SetProxyConfig(const tav_http_proxy_t* proxy) override;
  tav_upstream_status_t GetUpstreamStatus() override;

  // Token verification (token_verification.cpp).
  void VerifyAuthToken(const char* token, unsigned length, tav_scope_callback_t callback, void* user_data) override;
  void SetKeyCache(unsigned max_age_ms) override;
  void SetKeyCacheGrace(unsigned grace_ms) override;
  KeySetCache& KeyCache() { return key_cache_; }

  OAuth2Credentials GetOAuth2Credentials() const;
  void SetOAuth2Credentials(const std::string& client_id, const std::string& client_secret);
  ConnectMethod GetConnectMethod() const { return connect_method_.load(); }
  TavConnection& Connection() { return *connection_; }

 protected:
  std::optional<int64_t> TokenExpiresAtMs(const std::string& token) const override;

 private:
  // Sends GET path with the bearer token under the default policy; returns the body.
  std::string GetWithToken(const std::string& path);
  // Reconnects unless a reconnection completed since the caller saw `seen` completed ones:
  // a caller whose attempt failed while another thread renewed the connection only waits
  // for that renewal and then retries. Inside a retry loop it waits no longer than what
  // remains of the loop's budget, then fails with code 3.
  void ReconnectUnlessRenewedSince(uint64_t seen) EXCLUDES(reconnect_lock_);
  void RunReconnection();
  // Wakes every thread waiting for a reconnection, so that an aborted one can leave.
  static void WakeReconnectWaiters(void* client);
  bool ReconnectingOnThisThread() EXCLUDES(reconnect_lock_);
  uint64_t CompletedReconnections() EXCLUDES(reconnect_lock_);

  AbortRegistry abort_registry_;
  std::shared_ptr<TavConnection> connection_;
  mutable Mutex credentials_lock_;
  OAuth2Credentials credentials_ GUARDED_BY(credentials_lock_);
  std::atomic<ConnectMethod> connect_method_{ConnectMethod::None};
  // What the last connect call was given, for Reconnect. No lock: the first connect call
  // writes them before the handle is handed out, and afterwards only Reconnect reads and
  // rewrites them, which one thread at a time runs (reconnecting_).
  std::string saved_user_;
  std::string saved_password_;
  std::string saved_client_id_;
  std::string saved_client_secret_;
  KeyPairPtr saved_keypair_;
  Mutex reconnect_lock_;
  CondVar reconnect_finished_;
  bool reconnecting_ GUARDED_BY(reconnect_lock_) = false;
  std::thread::id reconnecting_thread_ GUARDED_BY(reconnect_lock_);
  uint64_t completed_reconnections_ GUARDED_BY(reconnect_lock_) = 0;  // successful or not
  PublicKeyMap public_keys_;
  LastKeySet last_key_set_;
  KeySetCache key_cache_;
};

// "Authorization: Bearer " + token.
std::string BearerLine(const std::string& token);

}  // namespace tav
