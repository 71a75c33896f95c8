#include "serverless/proxy_config.h"

#include <optional>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/error.h"
#include "api/paths.h"
#include "config/config_file.h"

namespace tav {

namespace {

std::string JoinList(const std::vector<std::string>& values, const std::string& separator) {
  std::string text;
  for (const std::string& value : values) {
    if (!text.empty()) text += separator;
    text += value;
  }
  return text;
}

// The value, or nothing when its key is missing; other failures propagate.
template <typename Read>
std::optional<std::string> IfPresent(Read read) {
  try {
    return read();
  } catch (const ConfigParserException&) {
    return std::nullopt;
  }
}

tav_http_proxy_t* ReadProxyValues() {
  std::optional<std::string> http, https, no_proxy;
  {
    std::unique_ptr<ConfigFile> file = OpenConfig("http-proxy");
    http = IfPresent([&] { return file->GetString("http-proxy"); });
    https = IfPresent([&] { return file->GetString("https-proxy"); });
    no_proxy = IfPresent([&] { return JoinList(file->GetStringList("no-proxy"), ","); });
  }  // released before the next file is opened: one file at a time
  std::unique_ptr<ConfigFile> service = OpenConfig("velnor");
  return NewProxyRecord(http ? *http : service->GetStringOr("env/http-proxy", ""),
                        https ? *https : service->GetStringOr("env/https-proxy", ""),
                        no_proxy ? *no_proxy : service->GetStringOr("env/no-proxy", ""));
}

}  // namespace

tav_http_proxy_t* ReadProxyFiles() {
  // A file that does not parse, or a value of the wrong kind, is a fault of the files, not of
  // the caller's arguments: the read reports it as code 7, where a write reports code 6.
  try {
    return ReadProxyValues();
  } catch (const ConfigParserException& e) {
    throw TavErrorException(TAV_ERROR_INTERNAL, e.what());
  }
}

void WriteProxyFile(const tav_http_proxy_t& proxy) {
  auto text = [](const char* value) { return std::string(value != nullptr ? value : ""); };
  std::unique_ptr<ConfigFile> file = OpenConfig("http-proxy", ConfigAccess::kUpdate);
  file->SetString("http-proxy", text(proxy.http_proxy));
  file->SetString("https-proxy", text(proxy.https_proxy));
  // Every "," ends a host, so empty hosts between commas stay and a trailing "," adds none.
  file->SetStringList("no-proxy", SplitAt(text(proxy.no_proxy), ','));
  file->Save();
}

}  // namespace tav
