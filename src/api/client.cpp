#include "api/client.h"

#include <algorithm>
#include <cstring>

#include "api/error.h"
#include "api/exchange_budget.h"

namespace tav {

Client::Client()
    : tokens_([this](const std::string& own_token) { return HandedOutOwnToken(own_token); },
              [this](const std::string& token) { return TokenExpiresAtMs(token); }) {}

std::string Client::GetAccessToken() const {
  ReaderMutexLock guard(token_lock_);
  // The copy is made before the guard is released, so a later SetAccessToken doesn't touch the
  // caller's string.
  return access_token_;
}

void Client::SetAccessToken(const std::string& token) {
  // Under the token lock, so that the kept token is the one sent even when two threads
  // replace it at once.
  WriterMutexLock guard(token_lock_);
  access_token_ = token;
  tokens_.KeepOwn(token);
}

std::string Client::TokenToSend() {
  if (!tokens_.On()) return GetAccessToken();
  return tokens_.Get(TokenKind::kOwn, "", TokenCache::Use::kSend, TokenWaitBudgetMs(),
                     [this] { return RefreshToken(); });
}

void Client::SetTokenCache(unsigned refresh_before_ms) {
  WriterMutexLock guard(token_lock_);
  tokens_.SetRefreshBefore(refresh_before_ms, access_token_);
}

int64_t Client::TokenWaitBudgetMs() const {
  const std::optional<int64_t> remaining_ms = RemainingBudgetMs();
  if (remaining_ms) return *remaining_ms;
  return static_cast<int64_t>(std::min<uint64_t>(SelectRetryPolicy()->time_budget_ms, INT64_MAX));
}

void Client::SetKeyCache(unsigned) { throw NotImplementedException("SetKeyCache"); }

void Client::SetKeyCacheGrace(unsigned) { throw NotImplementedException("SetKeyCacheGrace"); }

void Client::SetRetryPolicy(unsigned time_budget_ms, tav_retry_callback_t callback, void* user_data) {
  retry_policy_ = RetryPolicy::Make(time_budget_ms, callback, user_data);
}

// The pointer aims into the request, this client or the settings, so it lasts only as long as they
// do. The last fallback is returned even with a budget of 0.
const RetryPolicy* Client::SelectRetryPolicy(const TavRequest* request) const {
  if (request != nullptr && request->retry_policy.time_budget_ms != 0) return &request->retry_policy;
  if (retry_policy_.time_budget_ms != 0) return &retry_policy_;
  if (Settings().retry_policy.time_budget_ms != 0) return &Settings().retry_policy;
  return &Settings().reconnection_policy;
}

char* NewCString(const std::string& value) {
  char* copy = new char[value.size() + 1];
  std::memcpy(copy, value.c_str(), value.size() + 1);
  return copy;
}

tav_unit_env_t* NewUnitEnv(const std::string& working, const std::string& library, const std::string& log,
                           const std::string& temp, const std::string& config) {
  // Value-initialising nulls the string pointers, so if the third copy throws, tav_env_free
  // deletes two strings and passes over the null rest.
  tav_unit_env_t* env = new tav_unit_env_t{};
  try {
    env->working_directory = NewCString(working);
    env->library_directory = NewCString(library);
    env->log_directory = NewCString(log);
    env->temp_directory = NewCString(temp);
    env->config_directory = NewCString(config);
  } catch (...) {
    tav_env_free(env);
    throw;
  }
  return env;
}

tav_http_proxy_t* NewProxyRecord(const std::string& http, const std::string& https, const std::string& no_proxy) {
  tav_http_proxy_t* proxy = new tav_http_proxy_t{};
  try {
    proxy->http_proxy = NewCString(http);
    proxy->https_proxy = NewCString(https);
    proxy->no_proxy = NewCString(no_proxy);
  } catch (...) {
    tav_proxy_free(proxy);
    throw;
  }
  return proxy;
}

tav_registration_t* NewRegistrationRecord(const Registration& registration) {
  static const Registration kNotRegistered;
  const Registration& shown = registration.registered ? registration : kNotRegistered;
  tav_registration_t* record = new tav_registration_t{};
  try {
    record->registered = shown.registered ? 1 : 0;
    // 0, the cloud, when not registered.
    record->server_type = shown.cloud || !shown.registered ? TAV_SERVER_TYPE_CLOUD : TAV_SERVER_TYPE_ON_PREMISES;
    record->server_address = NewCString(shown.server);
    record->cluster_id = NewCString(shown.cluster_id);
    record->tenant_id = NewCString(shown.tenant_id);
    record->tenant_uuid = NewCString(shown.tenant_uuid);
    record->zmq_gateway_address = NewCString(shown.zmq_gateway_address);
    record->zmq_gateway_public_key = NewCString(shown.zmq_gateway_public_key);
  } catch (...) {
    tav_registration_free(record);
    throw;
  }
  return record;
}

}  // namespace tav

using namespace tav;  // the C exports below stay global and call into the library

extern "C" void tav_registration_free(tav_registration_t* registration) {
  if (registration == nullptr) return;
  delete[] registration->server_address;
  delete[] registration->cluster_id;
  delete[] registration->tenant_id;
  delete[] registration->tenant_uuid;
  delete[] registration->zmq_gateway_address;
  delete[] registration->zmq_gateway_public_key;
  delete registration;
}

extern "C" void tav_env_free(tav_unit_env_t* env) {
  if (env == nullptr) return;
  delete[] env->working_directory;
  delete[] env->library_directory;
  delete[] env->log_directory;
  delete[] env->temp_directory;
  delete[] env->config_directory;
  delete env;
}
