#include "serverless/config_call.h"

#include "api/error.h"
#include "serverless/config_file.h"

tav_error_t* RunConfigOperation(const std::function<void()>& operation) {
  try {
    operation();
    return nullptr;
  } catch (const ConfigParserException& e) {
    return MakeError(TAV_ERROR_INVALID_ARGUMENT, e.what());
  } catch (const std::exception& e) {
    return MakeError(TAV_ERROR_INTERNAL, e.what());
  }
}
