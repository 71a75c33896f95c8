// Every parser of the service's and the management server's replies, and the error records
// built from error bodies. Whatever the body, a parser returns or throws one of the
// library's exceptions, and no log line, exception text or error record shows the value of a
// secret member unless the masked quote of the body shows that text too.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/error.h"
#include "api/http_reply.h"
#include "api/json.h"
#include "api/secret_text.h"
#include "client/jwks.h"
#include "client/registration_request.h"
#include "client/tav_client.h"
#include "fuzz_support.h"
#include "serverless/direct_registration.h"
#include "serverless/tav_client_direct.h"

using namespace tav;

namespace {

void CollectSecrets(const picojson::value& value, bool secret, std::vector<std::string>& secrets) {
  if (value.is<std::string>()) {
    if (secret) secrets.push_back(value.get<std::string>());
  } else if (value.is<picojson::array>()) {
    for (const picojson::value& item : value.get<picojson::array>()) CollectSecrets(item, secret, secrets);
  } else if (value.is<picojson::object>()) {
    for (const auto& member : value.get<picojson::object>())
      CollectSecrets(member.second, secret || tav_fuzz::IsSecretName(member.first), secrets);
  } else if (secret && !value.is<picojson::null>()) {
    secrets.push_back(value.to_str());
  }
}

// The library's own texts (templates, member names, parser positions, URLs and the JSON
// library's messages) are made of letters, digits, blanks and the characters below, so a
// secret made of nothing else may be found in them by chance.
bool Distinctive(const std::string& secret) {
  static const std::string kOwn = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 \t\n_':/.!<>()";
  return secret.find_first_not_of(kOwn) != std::string::npos;
}

// The secret values of the body, as far as it parses; short ones would be found by chance.
std::vector<std::string> SecretsOf(const std::string& body) {
  std::vector<std::string> secrets, found;
  picojson::value root;
  std::string error;
  try {
    picojson::parse(root, body.begin(), body.end(), &error);
  } catch (const std::exception&) {
    return secrets;
  }
  if (!error.empty()) return secrets;
  CollectSecrets(root, false, found);
  const std::string quoted = QuoteReplyBody(body);
  for (const std::string& secret : found) {
    if (secret.size() >= 4 && Distinctive(secret) && quoted.find(secret) == std::string::npos)
      secrets.push_back(secret);
  }
  return secrets;
}

void CheckShown(const std::vector<std::string>& secrets, const char* text) {
  if (text == nullptr) return;
  for (const std::string& secret : secrets) {
    FUZZ_CHECK(std::string(text).find(secret) == std::string::npos, "a secret value reached a text");
  }
}

tav_http_response_t Reply(int status, const std::string& body, bool json) {
  tav_http_response_t reply;
  reply.status = status;
  reply.url = "GET /api/agent/v1/status";
  reply.body = body;
  reply.headers = {"HTTP/1.1 " + std::to_string(status) + " Reason"};
  if (json) reply.headers.push_back("Content-Type: application/json");
  return reply;
}

void RecordParts(const tav_error_t* record, const std::vector<std::string>& secrets) {
  CheckShown(secrets, record->message);
  CheckShown(secrets, record->domain);
  CheckShown(secrets, record->server_code);
  CheckShown(secrets, record->debug_message);
}

// The error record of a failed reply: its body is quoted as the masking scan gives it, and
// the members it takes from a JSON error body are texts without NUL.
void CheckErrorRecord(int status, const std::string& body, bool json, const std::vector<std::string>& secrets) {
  const tav_http_response_t reply = Reply(status, body, json);
  try {
    EnsureSuccess(reply);
    FUZZ_CHECK(status >= 200 && status <= 299, "a failed reply was taken for a success");
    return;
  } catch (const TavErrorException& e) {
    FUZZ_CHECK(status < 200 || status > 299, "a successful reply was taken for a failure");
    FUZZ_CHECK(e.description == QuoteReplyBody(body), "the record's body is not the masked quote");
    CheckShown(secrets, e.what());
    tav_error_t* record = ErrorFromException(e);
    RecordParts(record, secrets);
    FUZZ_CHECK((record->message == nullptr) == e.description.empty(), "the record's message is wrong");
    tav_error_free(record);
  }
}

void RunParser(unsigned which, const std::string& body) {
  auto connection = std::make_shared<tav_fuzz::ReplyConnection>();
  connection->reply = Reply(200, body, true);
  TavClient client(connection);
  client.SetOAuth2Credentials("fuzz-client", "fuzz-client-secret");
  client.SetAccessToken("fuzz-access-token");
  char buffer[64];
  unsigned required = 0;
  switch (which) {
    case 0:
      client.RefreshToken();
      break;
    case 1:
      client.StoreClientCredentials(body);
      break;
    case 2:
      client.GetServerId(buffer, sizeof buffer, &required);
      break;
    case 3:
      tav_env_free(client.GetUnitEnv("unit"));
      break;
    case 4:
      tav_proxy_free(client.GetProxyConfig());
      break;
    case 5:
      client.GetUpstreamStatus();
      break;
    case 6:
      ParseRegistration(body);
      break;
    case 7:
      ParseZmqGateway(body);
      break;
    case 8:
      ParseJwks(body, "");
      break;
    case 9:
      ParseJwks(body, "key-1");
      break;
    case 10:
      ReadTokenReply(body);
      break;
    case 11:
      ParseRegistrationReply(body);
      break;
    case 12:
      client.GetGlobalAuthToken(buffer, "scope", sizeof buffer, &required);
      break;
    default:
      NormalizeServerUrl(body);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tav_fuzz::CaptureLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::vector<std::string> secrets = SecretsOf(body);
  tav_fuzz::LogLines().clear();
  if (data[0] >= 0xF0) {
    // An error reply: the status from the second byte, JSON or not by the first.
    CheckErrorRecord(100 + data[1] * 2, body, data[0] & 1, secrets);
  } else {
    try {
      RunParser(data[0] % 14, body);
    } catch (const TavErrorException& e) {
      CheckShown(secrets, e.what());
      tav_error_t* record = ErrorFromException(e);
      RecordParts(record, secrets);
      tav_error_free(record);
    } catch (const std::exception& e) {
      // picojson's typed reads, reported by the call guard as internal errors.
      CheckShown(secrets, e.what());
    }
  }
  for (const std::string& line : tav_fuzz::LogLines()) CheckShown(secrets, line.c_str());
  return 0;
}
