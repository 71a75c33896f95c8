// Run-time version of the library and the names of the error codes.
#include "tav.h"

extern "C" {

const char* tav_version(void) { return TAV_VERSION; }

const char* tav_error_code_name(int code) {
  switch (code) {
#define TAV_ERROR_NAME_CASE(value, name, text) \
  case value:                                  \
    return #name;
    TAV_ERROR_CODES(TAV_ERROR_NAME_CASE)
#undef TAV_ERROR_NAME_CASE
  }
  return nullptr;
}

}  // extern "C"
