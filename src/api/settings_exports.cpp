// The exports of the process-wide settings and of the home directory they name.
#include "api/call_guard.h"
#include "api/paths.h"
#include "api/settings.h"

using namespace tav;  // the C exports below stay global and call into the library

extern "C" {

tav_error_t* tav_set_home(const char* path) {
  TAV_REQUIRE(path);
  Settings().home = path;
  return nullptr;
}

tav_error_t* tav_set_ipc_path(const char* path) {
  TAV_REQUIRE(path);
  Settings().ipc_path = path;
  return nullptr;
}

tav_error_t* tav_set_unit_name(const char* name) {
  TAV_REQUIRE(name);
  Settings().unit_name = name;
  return nullptr;
}

tav_error_t* tav_set_log_function(tav_log_callback_t callback, void* user_data) {
  Settings().log_callback = callback;
  Settings().log_user_data = user_data;
  return nullptr;
}

tav_error_t* tav_set_log_level(int level) {
  if (static_cast<unsigned>(level) > 3) return MakeError(TAV_ERROR_INVALID_ARGUMENT);
  Settings().log_level = level;
  return nullptr;
}

tav_error_t* tav_set_tls_verify_peer(unsigned char verify) {
  Settings().verify_tls_peer = verify != 0;
  return nullptr;
}

tav_error_t* tav_set_max_concurrent_requests(unsigned short count) {
  Settings().max_concurrent_requests = count;
  return nullptr;
}

tav_error_t* tav_set_retry_policy(unsigned int time_budget_ms, tav_retry_callback_t callback, void* user_data) {
  Settings().retry_policy = RetryPolicy::Make(time_budget_ms, callback, user_data);
  return nullptr;
}

tav_error_t* tav_set_reconnection_policy(unsigned int time_budget_ms, tav_retry_callback_t callback, void* user_data) {
  Settings().reconnection_policy = RetryPolicy::Make(time_budget_ms, callback, user_data);
  return nullptr;
}

tav_error_t* tav_set_timeout(unsigned int time_out_ms) {
  Settings().timeout_ms = time_out_ms;
  return nullptr;
}

}  // extern "C"

extern "C" tav_error_t* tav_get_home_path(char* buffer, unsigned int size, unsigned int* required) {
  TAV_REQUIRE(buffer);
  TAV_REQUIRE(required);
  return RunGuarded([&] { CopyStringOut(GetHomePath(), buffer, size, required); });
}
