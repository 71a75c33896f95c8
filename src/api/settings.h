// The process-wide settings block. It has no lock: settings are set before clients run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tav.h"

namespace tav {

struct RetryPolicy {
  using Decide = std::function<unsigned char(const tav_error_t*, uint32_t, void*)>;

  uint64_t time_budget_ms = 0;  // 0: not set, the next policy in line applies
  Decide decide;
  void* user_data = nullptr;

  static RetryPolicy Make(unsigned time_budget_ms, tav_retry_callback_t callback, void* user_data);
};

struct LibrarySettings {
  std::string home;
  std::string ipc_path;
  std::string unit_name;
  bool verify_tls_peer = true;
  tav_log_callback_t log_callback = nullptr;
  void* log_user_data = nullptr;
  uint16_t max_concurrent_requests = 32;
  RetryPolicy retry_policy;
  RetryPolicy reconnection_policy{15000, {}, nullptr};
  int log_level = 0;
  uint64_t timeout_ms = 0;
};

LibrarySettings& Settings();

}  // namespace tav
