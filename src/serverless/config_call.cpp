#include "serverless/config_call.h"

#include "api/error.h"
#include "serverless/config_file.h"

namespace tav {

tav_error_t* RecordConfigException() noexcept {
  // The outer handler takes a record that cannot be allocated once memory has run out.
  try {
    try {
      throw;
    } catch (const ConfigParserException& e) {
      return MakeError(TAV_ERROR_INVALID_ARGUMENT, e.what());
    } catch (const TavErrorException& e) {
      return ErrorFromException(e);
    } catch (const std::bad_alloc&) {
      return MakeError(TAV_ERROR_NO_MEMORY);
    } catch (const std::exception& e) {
      return MakeError(TAV_ERROR_INTERNAL, e.what());
    }
  } catch (const std::bad_alloc&) {
    return MakeError(TAV_ERROR_NO_MEMORY);
  } catch (...) {
    return MakeError(TAV_ERROR_INTERNAL);
  }
}

}  // namespace tav
