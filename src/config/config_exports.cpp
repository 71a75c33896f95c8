#include "api/call_guard.h"
#include "config/config_file.h"

using namespace tav;  // the C exports below stay global and call into the library

namespace {

// A missing key or an unreadable file is an ordinary answer to a file-side call: no log line.
template <typename Operation>
tav_error_t* RunConfigOperation(Operation&& operation) {
  return RunGuarded(std::forward<Operation>(operation), FailureLog::kQuiet);
}

}  // namespace

extern "C" tav_error_t* tav_config_get_value(const char* key, char* buffer, unsigned int size, unsigned int* required) {
  TAV_REQUIRE(key);
  TAV_REQUIRE(buffer);
  TAV_REQUIRE(required);
  std::string value;
  tav_error_t* error = RunConfigOperation([&] { value = OpenConfig(key)->GetString(StripConfigName(key)); });
  if (error == nullptr) error = RunConfigOperation([&] { CopyStringOut(value, buffer, size, required); });
  Wipe(value);  // it may be a secret
  return error;
}

extern "C" tav_error_t* tav_config_set_value(const char* key, const char* value) {
  TAV_REQUIRE(key);
  return RunConfigOperation([&] {
    std::unique_ptr<ConfigFile> file = OpenConfig(key, ConfigAccess::kUpdate);
    file->SetText(StripConfigName(key), value != nullptr ? value : "");
    file->Save();
  });
}

extern "C" tav_error_t* tav_config_delete_value(const char* key) {
  TAV_REQUIRE(key);
  return RunConfigOperation([&] {
    std::unique_ptr<ConfigFile> file = OpenConfig(key, ConfigAccess::kUpdate);
    file->DeleteValue(StripConfigName(key));
    file->Save();
  });
}
