/*
 * Passes each entry of a decoded token's scope claim to the caller's callback and returns normally
 * once at least one was accepted. The claim's shape is tested first, from missing to empty, so the
 * loop has something to show. Most rejections go through one helper that logs the message before
 * throwing it with its error code.
 */
#include "client/token_scope.h"

#include <stdexcept>
#include <string>

#include "api/error.h"
#include "api/log.h"
#include "client/json_values.h"

namespace tav {

namespace {

[[noreturn]] void Fail(int code, const std::string& message) {
  Log(kLogError, message);
  throw TavErrorException(code, message);
}

}  // namespace

void VerifyScope(const DecodedJwt& token, tav_scope_callback_t callback, void* user_data) {
  auto claim = token.payload.find("scope");
  if (claim == token.payload.end()) Fail(TAV_ERROR_INVALID_ARGUMENT, "Token doesn't contain scope claim");
  const picojson::value& scope = claim->second;
  // A null claim leaves as a plain runtime_error, without Fail's log entry or error code.
  if (scope.is<picojson::null>()) throw std::runtime_error("invalid type");
  if (!scope.is<picojson::array>()) Fail(TAV_ERROR_INVALID_ARGUMENT, "Token's scope claim is malformed");
  const picojson::array& entries = scope.get<picojson::array>();
  if (entries.empty()) Fail(TAV_ERROR_INVALID_ARGUMENT, "Token's scope is empty");
  bool accepted = false;
  for (const picojson::value& entry : entries) {
    // The typed read fails for an entry that is no object.
    entry.get<picojson::object>();
    const std::string* tid = StringMember(entry, "tid");
    const std::string* role = StringMember(entry, "role");
    // A bad entry ends the check even if an earlier one was accepted; the callback has already
    // seen the entries before it.
    if (tid == nullptr || role == nullptr) Fail(TAV_ERROR_INVALID_ARGUMENT, "Can't parse jwt's scope");
    std::string rn = StringOrEmpty(entry, "rn");
    std::string rp = StringOrEmpty(entry, "rp");
    // Every entry is shown to the callback, also after one was accepted.
    if (callback(tid->c_str(), rn.c_str(), rp.c_str(), role->c_str(), user_data) != 0) accepted = true;
  }
  if (!accepted) Fail(TAV_ERROR_TOKEN_VERIFICATION, "Token's scope verification failed");
}

}  // namespace tav
