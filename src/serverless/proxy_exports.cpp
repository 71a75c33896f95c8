// The proxy exports: through a client when one is given, else on the configuration files.
#include "api/call_guard.h"
#include "api/client_handle.h"
#include "serverless/proxy_config.h"

using namespace tav;  // the C exports below stay global and call into the library

extern "C" tav_error_t* tav_client_get_proxy_config(const tav_client_t* client, tav_http_proxy_t** proxy) {
  TAV_REQUIRE(proxy);
  if (client != nullptr) {
    if (!client->client) return MakeError(TAV_ERROR_INVALID_ARGUMENT);
    return RunGuarded([&] { *proxy = client->client->GetProxyConfig(); });
  }
  // The files, like the configuration exports, answer without a log line.
  return RunGuarded([&] { *proxy = ReadProxyFiles(); }, FailureLog::kQuiet);
}

extern "C" tav_error_t* tav_client_set_proxy_config(const tav_client_t* client, const tav_http_proxy_t* proxy) {
  TAV_REQUIRE(proxy);
  if (client != nullptr) {
    if (!client->client) return MakeError(TAV_ERROR_INVALID_ARGUMENT);
    return RunGuarded([&] { client->client->SetProxyConfig(proxy); });
  }
  return RunGuarded([&] { WriteProxyFile(*proxy); }, FailureLog::kQuiet);
}

extern "C" void tav_proxy_free(tav_http_proxy_t* proxy) {
  if (proxy == nullptr) return;
  delete[] proxy->http_proxy;
  delete[] proxy->https_proxy;
  delete[] proxy->no_proxy;
  delete proxy;
}
