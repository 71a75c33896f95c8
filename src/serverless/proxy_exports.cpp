// The proxy exports: through a client when one is given, else on the configuration files.
#include "api/call_guard.h"
#include "api/client_handle.h"
#include "serverless/config_call.h"
#include "serverless/proxy_config.h"

using namespace tav;  // the C exports below stay global and call into the library

extern "C" tav_error_t* tav_client_get_proxy_config(const tav_client_t* client, tav_http_proxy_t** proxy) {
  TAV_REQUIRE(proxy);
  if (client != nullptr) {
    if (!client->client) return MakeError(TAV_ERROR_INVALID_ARGUMENT);
    return RunGuarded([&] { *proxy = client->client->GetProxyConfig(); });
  }
  try {
    *proxy = ReadProxyFiles();
  } catch (const std::bad_alloc&) {
    return MakeError(TAV_ERROR_NO_MEMORY);
  } catch (const std::exception& e) {
    return MakeError(TAV_ERROR_INTERNAL, e.what());
  }
  return nullptr;
}

extern "C" tav_error_t* tav_client_set_proxy_config(const tav_client_t* client, const tav_http_proxy_t* proxy) {
  TAV_REQUIRE(proxy);
  if (client != nullptr) {
    if (!client->client) return MakeError(TAV_ERROR_INVALID_ARGUMENT);
    return RunGuarded([&] { client->client->SetProxyConfig(proxy); });
  }
  return RunConfigOperation([&] { WriteProxyFile(*proxy); });
}

extern "C" void tav_proxy_free(tav_http_proxy_t* proxy) {
  if (proxy == nullptr) return;
  delete[] proxy->http_proxy;
  delete[] proxy->https_proxy;
  delete[] proxy->no_proxy;
  delete proxy;
}
