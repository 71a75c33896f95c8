#include "client/registration_request.h"

#include "api/error.h"
#include "api/log.h"
#include "api/secret_text.h"
#include "client/json_values.h"
#include "client/tav_client.h"
#include "codecs/base64.h"

namespace tav {

namespace {

// Joins the value as given, so whoever makes it must keep line breaks out of it, as
// ForwardedBearer does by throwing.
void AddForwarded(TavRequest& request, const std::string& forwarded) {
  if (!forwarded.empty()) request.headers.push_back("X-Forward-Authorization: " + forwarded);
}

}  // namespace

std::string RegistrationBody(const tav_register_info* info) {
  if (info == nullptr) return "{}";
  picojson::object body;
  body["server"] = TextValue(info->server);
  body["cloud"] = picojson::value(info->server_type == TAV_SERVER_TYPE_CLOUD);
  // A null pointer drops the whole nested zmqClient object. The same holds for the other guarded
  // members below: null leaves the member out, while an empty string passes the check and is still
  // sent.
  if (info->zmq_public_key != nullptr) {
    picojson::object zmq;
    zmq["publicKey"] = TextValue(info->zmq_public_key);
    body["zmqClient"] = picojson::value(zmq);
  }
  body["tenantId"] = TextValue(info->tenant_id);
  body["clusterId"] = TextValue(info->cluster_id);
  if (info->deployment_tag != nullptr) body["deploymentTag"] = TextValue(info->deployment_tag);
  if (info->oauth_client_secret != nullptr) body["oauthClientSecret"] = TextValue(info->oauth_client_secret);
  body["clean"] = picojson::value(info->clean != 0);
  if (info->origin != nullptr) body["origin"] = TextValue(info->origin);
  return ToJson(picojson::value(body));
}

TavRequest BuildRegistrationRequest(const std::string& agent_token, const std::string& forwarded,
                                    const tav_register_info* info) {
  TavRequest request;
  request.method = "PUT";
  request.path = "/api/agent/v1/registration";
  request.body = RegistrationBody(info);
  request.headers.push_back(BearerLine(agent_token));
  AddForwarded(request, forwarded);
  // Counts bytes of the finished body, so the body must not change after this line. A null info
  // gives "{}" and thus a length of 2.
  request.headers.push_back("Content-Length: " + std::to_string(request.body.size()));
  // Keeps the HTTP library from waiting for a 100-continue before it sends the body.
  request.headers.push_back("Expect:");
  return request;
}

TavRequest BuildUnregisterRequest(const std::string& agent_token, const std::string& forwarded, bool force) {
  TavRequest request;
  request.method = "DELETE";
  request.path = std::string("/api/agent/v1/registration?force=") + (force ? "true" : "false");
  request.headers.push_back(BearerLine(agent_token));
  AddForwarded(request, forwarded);
  return request;
}

std::string ForwardedUserCredentials(const std::string& user, const std::string& password, const char* totp_code) {
  // Null and "" both select Basic. User "ann" with password "pw" encodes "ann:pw"; with the code
  // "123456" the text is "ann:pw:123456" under the Totp scheme.
  if (totp_code == nullptr || *totp_code == '\0') return "Basic " + Base64Encode(user + ":" + password);
  return "Totp " + Base64Encode(user + ":" + password + ":" + totp_code);
}

std::string ForwardedBearer(const std::string& token) {
  RefuseLineBreak(token, "token");
  return "Bearer " + token;
}

std::string ForwardedRefreshToken(const std::string& client_id, const std::string& refresh_token,
                                  const std::string& server_url, const char* user_id) {
  picojson::object value;
  value["clientId"] = picojson::value(client_id);
  value["refreshToken"] = picojson::value(refresh_token);
  value["serverUrl"] = picojson::value(server_url);
  if (user_id != nullptr && *user_id != '\0') value["userId"] = TextValue(user_id);
  // Unlike the other two schemes this one carries JSON text. JSON writes a line break within a
  // string as an escape, which is why the inputs need no check like the one in ForwardedBearer.
  return "RefreshToken " + ToJson(picojson::value(value));
}

RegistrationInfo ParseRegistration(const std::string& body) {
  picojson::value root = ParseReplyObject(body, "can't parse the response");
  const picojson::value& cloud = root.get("cloud");
  const std::string* server = StringMember(root, "server");
  const std::string* tenant_id = StringMember(root, "tenantId");
  // All three are checked before anything is copied. The type counts as well as the presence: a
  // "cloud" sent as the string "true" is rejected.
  if (!cloud.is<bool>() || server == nullptr || tenant_id == nullptr) {
    Log(kLogError, "registration response malformed '" + QuoteReplyBody(body));
    throw TavErrorException(TAV_ERROR_BAD_RESPONSE, "");
  }
  RegistrationInfo info;
  info.cloud = cloud.get<bool>();
  info.server = *server;
  info.tenant_id = *tenant_id;
  // A missing member reads as null, so its typed read fails just as for another type.
  info.tenant_uuid = RequireNoNul(root.get("tenantUUID").get<std::string>(), "tenantUUID");
  info.cluster_id = StringOrEmpty(root, "clusterId");
  return info;
}

ZmqGateway ParseZmqGateway(const std::string& body) {
  ZmqGateway gateway;
  // The comparison is exact. A null with spaces around it goes on to ParseReplyObject and is
  // treated as a reply that is no object.
  if (body.empty() || body == "null") return gateway;
  picojson::value root = ParseReplyObject(body, "can't parse json");
  const picojson::value& addresses = root.get("addresses");
  // A missing "addresses", or one that is no array, leaves the address empty without an error.
  // Otherwise the first string wins and other types are passed over: [7, "a", "b"] gives "a".
  if (addresses.is<picojson::array>()) {
    for (const picojson::value& address : addresses.get<picojson::array>()) {
      if (address.is<std::string>()) {
        gateway.address = RequireNoNul(address.get<std::string>(), "addresses");
        break;
      }
    }
  }
  // Read whether or not an address was found, so a gateway can come back with only one of its two
  // fields filled.
  gateway.public_key = StringOrEmpty(root, "publicKey");
  return gateway;
}

}  // namespace tav
