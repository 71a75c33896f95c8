// The proxy settings kept in the configuration files, read and written without a client.
#pragma once

#include "tav.h"

namespace tav {

// The proxy file first, the service configuration's environment settings as fallback; a
// new record for tav_proxy_free.
tav_http_proxy_t* ReadProxyFiles();
// Replaces the proxy file with the three values of `proxy` (NULL members as empty).
void WriteProxyFile(const tav_http_proxy_t& proxy);

}  // namespace tav
