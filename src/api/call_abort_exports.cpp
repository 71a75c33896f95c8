// The exports of abort handles, which end the calls of the thread they are bound to.
#include "api/call_abort.h"
#include "api/call_guard.h"

using namespace tav;  // the C exports below stay global and call into the library

extern "C" {

tav_error_t* tav_abort_new(tav_abort_t** out) {
  TAV_REQUIRE(out);
  return RunGuarded([&] {
    auto handle = std::make_unique<tav_abort>();
    handle->state = std::make_shared<CallAbort>();
    *out = handle.release();
  });
}

tav_error_t* tav_abort_free(tav_abort_t* handle) {
  TAV_REQUIRE(handle);
  delete handle;
  return nullptr;
}

tav_error_t* tav_abort_bind_thread(tav_abort_t* handle) {
  return RunGuarded([&] { BindThreadAbort(handle != nullptr ? handle->state : nullptr); });
}

tav_error_t* tav_abort_set(tav_abort_t* handle, unsigned char fired) {
  TAV_REQUIRE(handle);
  handle->state->Set(fired != 0);
  return nullptr;
}

}  // extern "C"
