#include <string>

#include "api/call_guard.h"
#include "api/log.h"
#include "api/percent_encoding.h"
#include "api/secret_text.h"
#include "client/json_values.h"
#include "client/tav_client.h"

namespace tav {

namespace {

const char kEnvPath[] = "/api/agent/v1/env";

// The environment endpoints answer without a token.
std::string GetWithoutToken(TavClient& client, const std::string& path) {
  return client.PerformRebuilt([&] {
    TavRequest request;
    request.method = "GET";
    request.path = path;
    return request;
  });
}

// "null" and an empty body stand for an environment the service does not know.
bool IsEmptyEnvironment(const std::string& body) { return body.empty() || body == "null"; }

}  // namespace

void TavClient::NotifyReady(const std::string& host, uint16_t port) {
  picojson::object location;
  // Written as JSON so that a host cannot end the string and add members.
  location["location"] = picojson::value("http://" + host + ":" + std::to_string(port));
  const std::string body = ToJson(picojson::value(location));
  // Encoded so that a unit name cannot change the target of the request.
  const std::string path = "/api/agent/v1/units/" + PercentEncode(Settings().unit_name);
  // Built at every attempt, so that the attempt after a token refresh carries the new token.
  PerformRebuilt([&] {
    TavRequest request;
    request.method = "PUT";
    request.path = path;
    request.headers.push_back(BearerLine(TokenToSend()));
    request.body = body;
    return request;
  });
}

void TavClient::GetServerLocation(char* buffer, unsigned size, unsigned* required) {
  // No request is sent here that could report a missing connection, and the next line would go
  // through a null pointer without this test.
  if (!connection_) throw TavErrorException(TAV_ERROR_CONNECTION, "client is not connected");
  CopyStringOut(connection_->GetLocation(), buffer, size, required);
}

void TavClient::GetServerId(char* buffer, unsigned size, unsigned* required) {
  std::string body = GetWithToken("/api/agent/v1/id");
  picojson::value root = ParseReplyObject(body, "can't parse json");
  const std::string* id = StringMember(root, "id");
  // A missing id, or one such as the number 7, gives null and is raised as a bad reply instead of
  // reaching the caller as empty text. The exception text is empty, so the detail is found in the
  // log line.
  if (id == nullptr) {
    Log(kLogError, "can't parse json '" + QuoteReplyBody(body));
    throw TavErrorException(TAV_ERROR_BAD_RESPONSE, "");
  }
  CopyStringOut(*id, buffer, size, required);
}

tav_unit_env_t* TavClient::GetUnitEnv(const char* unit_name) {
  // Encoded so that a unit name cannot end the query or change the target.
  std::string body =
      GetWithoutToken(*this, std::string(kEnvPath) + "?unit=" + PercentEncode(unit_name == nullptr ? "" : unit_name));
  // Has to come before the parse: "null" is valid JSON but no object, so ParseReplyObject would
  // treat an unknown unit as a malformed reply.
  if (IsEmptyEnvironment(body)) return NewUnitEnv("", "", "", "", "");
  picojson::value root = ParseReplyObject(body, "can't parse json");
  // The five texts are told apart by position alone, so a swapped pair would still compile.
  return NewUnitEnv(StringOrEmpty(root, "workingDirectory"), StringOrEmpty(root, "libraryDirectory"),
                    StringOrEmpty(root, "logDirectory"), StringOrEmpty(root, "tempDirectory"),
                    StringOrEmpty(root, "configDirectory"));
}

tav_http_proxy_t* TavClient::GetProxyConfig() {
  std::string body = GetWithoutToken(*this, kEnvPath);
  if (IsEmptyEnvironment(body)) return NewProxyRecord("", "", "");
  picojson::value root = ParseReplyObject(body, "can't parse json");
  const picojson::value& proxy = root.get("proxy");
  return NewProxyRecord(StringOrEmpty(proxy, "http"), StringOrEmpty(proxy, "https"), StringOrEmpty(proxy, "noProxy"));
}

void TavClient::SetProxyConfig(const tav_http_proxy_t* proxy) {
  std::string body = "{}";
  if (proxy != nullptr) {
    picojson::object members;
    members["http"] = TextValue(proxy->http_proxy);
    members["https"] = TextValue(proxy->https_proxy);
    members["noProxy"] = TextValue(proxy->no_proxy);
    body = ToJson(picojson::value(members));
  }
  PerformRebuilt([&] {
    TavRequest request;
    request.method = "POST";
    request.path = std::string(kEnvPath) + "/proxy";
    request.headers.push_back(BearerLine(TokenToSend()));
    request.headers.push_back("Content-Length: " + std::to_string(body.size()));
    request.headers.push_back("Expect:");
    request.body = body;
    return request;
  });
}

tav_upstream_status_t TavClient::GetUpstreamStatus() {
  std::string body = GetWithToken("/api/agent/v1/status");
  picojson::value root = ParseReplyObject(body, "can't parse the response");
  const picojson::value& upstream = root.get("upstream");
  if (!upstream.is<picojson::object>()) {
    // A state the caller is told of by the code, not a fault: the body is for debugging.
    Log(kLogDebug, "upstream is not available: '" + QuoteReplyBody(body));
    throw TavErrorException(TAV_ERROR_NOT_REGISTERED, "velnor is not registered");
  }
  const picojson::value& online = upstream.get("online");
  const picojson::value& connected = upstream.get("connected");
  if (!online.is<bool>() || !connected.is<bool>()) {
    Log(kLogError, "status response is malformed: '" + QuoteReplyBody(body));
    throw TavErrorException(TAV_ERROR_BAD_RESPONSE, "");
  }
  tav_upstream_status_t status{};
  status.online = online.get<bool>() ? 1 : 0;
  status.connected = connected.get<bool>() ? 1 : 0;
  return status;
}

}  // namespace tav
