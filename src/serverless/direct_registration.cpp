// Registration of a serverless agent with the management server, and its removal.
#include "serverless/direct_registration.h"

#include <limits.h>
#include <unistd.h>

#include <new>

#include "api/json.h"
#include "api/percent_encoding.h"
#include "serverless/reply_errors.h"
#include "serverless/tav_client_direct.h"

namespace tav {

namespace {

const char kRegistrationsPath[] = "/api/agent_manager/v2/agent_registrations";
const char kAgentsPath[] = "/api/agent_manager/v2/agents/";
const char kOnPremisesDefaultPort[] = "9877";

// Building a std::string from a null pointer is undefined, so optional C strings pass through here
// and null becomes "".
std::string Text(const char* value) { return value != nullptr ? value : ""; }

// A login counts only together with its password, while a token is enough alone. A login without a
// password and without a token gives false; an empty string still counts as given.
bool HasCredentials(const char* login, const char* password, const char* token) {
  return (login != nullptr && password != nullptr) || token != nullptr;
}

// Values that end up in header lines must not add lines of their own.
void RefuseLineBreakIfSet(const char* value, const char* what) {
  if (value != nullptr) RefuseLineBreak(value, what);
}

// The text after the last "/", the whole text when it has none.
std::string LastSegment(const std::string& url) {
  const size_t slash = url.rfind('/');
  return slash == std::string::npos ? url : url.substr(slash + 1);
}

// Turns a failure of an exchange with the server into the error the caller sees; called
// from inside a catch block.
[[noreturn]] void RethrowTranslated(const std::string& connection_text) {
  try {
    throw;
  } catch (const Curl::Exception& e) {
    TavErrorException failure(TAV_ERROR_CONNECTION, connection_text + e.what());
    failure.timed_out = e.timed_out;
    throw failure;
  } catch (const std::bad_alloc&) {
    throw TavErrorException(TAV_ERROR_NO_MEMORY, "");
  } catch (const std::exception& e) {
    // An abort of the calling thread ends the call as it is.
    if (const auto* failure = dynamic_cast<const TavErrorException*>(&e);
        failure && failure->code == TAV_ERROR_ABORTED) {
      throw;
    }
    throw TavErrorException(TAV_ERROR_INTERNAL, std::string("internal error has occured: ") + e.what());
  }
}

// Running out of memory passes through unchanged; other standard exceptions become
// TAV_ERROR_INTERNAL with their text appended.
void SaveRegistrationOrFail(const RegistrationData& registration) {
  try {
    SaveRegistration(registration);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    throw TavErrorException(TAV_ERROR_INTERNAL, std::string("can't save a registration data: ") + e.what());
  }
}

// Wraps a version in the nesting the body uses for the core and for units alike: "1.0.1" and "403"
// become {"current":{"build":"403","release_id":"1.0.1"}}.
picojson::value Versioned(const std::string& release_id, const std::string& build) {
  picojson::object current;
  current["release_id"] = picojson::value(release_id);
  current["build"] = picojson::value(build);
  picojson::object version;
  version["current"] = picojson::value(current);
  return picojson::value(version);
}

// An empty value leaves the member out of the JSON altogether instead of sending "".
void PutIfNotEmpty(picojson::object& object, const std::string& name, const std::string& value) {
  if (!value.empty()) object[name] = picojson::value(value);
}

// The member of that type, or the failure that names it.
template <typename T>
const T& Require(const picojson::value& parent, const std::string& name, const std::string& what,
                 const std::string& body) {
  // The parent must already be known to be an object, since picojson refuses get on another type.
  // The result refers into the parent and is valid only as long as the parent lives.
  const picojson::object& members = parent.get<picojson::object>();
  auto it = members.find(name);
  // A missing member and one of the wrong type end in the same error.
  if (it == members.end() || !it->second.is<T>()) throw MissingReplyMember(what, body);
  return it->second.get<T>();
}

// Strings get their own version so that each one read through Require also passes RequireNoNul. It
// has to stand before the first use of Require with a string, or the general template would be
// instantiated instead.
template <>
const std::string& Require(const picojson::value& parent, const std::string& name, const std::string& what,
                           const std::string& body) {
  const picojson::object& members = parent.get<picojson::object>();
  auto it = members.find(name);
  if (it == members.end() || !it->second.is<std::string>()) throw MissingReplyMember(what, body);
  return RequireNoNul(it->second.get<std::string>(), name);
}

}  // namespace

AgentRegistration AgentRegistration::From(const tav_register_info& info) {
  AgentRegistration registration;
  registration.server = info.server;
  registration.cloud = info.server_type == TAV_SERVER_TYPE_CLOUD;
  registration.cluster_id = Text(info.cluster_id);
  registration.tenant_id = Text(info.tenant_id);
  registration.deployment_tag = Text(info.deployment_tag);
  registration.zmq_public_key = Text(info.zmq_public_key);
  registration.oauth_client_secret = Text(info.oauth_client_secret);
  registration.origin = info.origin;
  return registration;
}

std::string HostName() {
  // Room for the longest name Linux allows and its NUL: with less, gethostname refuses
  // a long name entirely instead of handing out part of it.
  char name[HOST_NAME_MAX + 1] = {};
  // An unreadable name is no reason to fail: registration then sends an empty hostname.
  if (gethostname(name, sizeof name) != 0) return "";
  // POSIX leaves open whether a shortened name ends in a NUL, so the last byte is set in any case.
  name[HOST_NAME_MAX] = '\0';
  return name;
}

std::string NormalizeServerUrl(const std::string& url) {
  if (url.empty()) return "";
  const bool has_scheme = url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
  std::string rest = url;
  if (rest.back() == '/') rest.pop_back();
  return (has_scheme ? "" : "https://") + rest;
}

// The id, hostname, core_version and platform members are always written, even with empty values.
// The order of the assignments does not matter, because picojson keeps members sorted by name.
std::string BuildRegistrationBody(const AgentRegistrationRequest& request) {
  picojson::object body;
  body["id"] = picojson::value(request.id);
  PutIfNotEmpty(body, "cluster_id", request.cluster_id);
  body["hostname"] = picojson::value(request.hostname);
  body["core_version"] = Versioned(request.core_release_id, request.core_build);
  // Without units the member is missing, not an empty array.
  if (!request.units.empty()) {
    picojson::array units;
    for (const UnitVersion& unit : request.units) {
      picojson::object entry;
      entry["name"] = picojson::value(unit.name);
      entry["version"] = Versioned(unit.release_id, unit.build);
      units.push_back(picojson::value(entry));
    }
    body["units"] = picojson::value(units);
  }
  PutIfNotEmpty(body, "tenant_id", request.tenant_id);
  picojson::object platform;
  platform["family"] = picojson::value(request.platform_family);
  platform["arch"] = picojson::value(request.platform_arch);
  platform["name"] = picojson::value(request.platform_name);
  body["platform"] = picojson::value(platform);
  PutIfNotEmpty(body, "deployment_tag", request.deployment_tag);
  PutIfNotEmpty(body, "zmq_agent_public_key", request.agent_public_key);
  PutIfNotEmpty(body, "oauth_client_secret", request.oauth_client_secret);
  return ToJson(picojson::value(body));
}

// Members are checked in the order they are read, so a reply with several defects reports the
// first one met here. Nothing is returned in part: a required member that fails throws.
AgentRegistrationReply ParseRegistrationReply(const std::string& body) {
  picojson::value root;
  std::string error;
  if (!ParseJsonObject(body, root, error)) throw UnparsableReply(body, error);
  AgentRegistrationReply reply;
  // Require hands back the bare object but takes a value as parent, so the object is wrapped in a
  // new value, a copy, before its own members are read.
  const picojson::value oauth(Require<picojson::object>(root, "oauth", "'oauth' object in", body));
  reply.client_id = Require<std::string>(oauth, "client_id", "'client_id' field in 'oauth'", body);
  reply.client_secret = Require<std::string>(oauth, "client_secret", "'client_secret' field in 'oauth'", body);
  const picojson::value tenant(Require<picojson::object>(root, "tenant", "'tenant' object in", body));
  reply.tenant_id = Require<std::string>(tenant, "id", "'id' field in 'tenant'", body);
  reply.registration_id = Require<std::string>(root, "registration_id", "'registration_id' field in", body);
  const picojson::value idp(Require<picojson::object>(root, "idp", "'idp' object in", body));
  // The address must be present but may be empty; it then stays empty, and RegisterAgent puts the
  // server's URL in its place.
  reply.idp_address = NormalizeServerUrl(Require<std::string>(idp, "address", "'address' field in 'idp'", body));
  reply.idp_name = Require<std::string>(idp, "name", "'name' field in 'idp'", body);

  const picojson::object& members = root.get<picojson::object>();
  auto gateway = members.find("zmq_gateway");
  // The gateway is optional: when it is missing or not an object, the reply is complete without it
  // and both gateway fields stay empty. Once it is an object, its addresses and public key are
  // required.
  if (gateway == members.end() || !gateway->second.is<picojson::object>()) return reply;
  const picojson::array& addresses =
      Require<picojson::array>(gateway->second, "addresses", "'addresses' array in 'zmq_gateway'", body);
  reply.zmq_gateway_public_key =
      Require<std::string>(gateway->second, "public_key", "'public_key' field in 'zmq_gateway'", body);
  // Entries that are not strings are skipped without an error, so ["a", 5, "b"] yields two
  // addresses in their original order.
  for (const picojson::value& address : addresses) {
    if (address.is<std::string>())
      reply.zmq_gateway_addresses.push_back(RequireNoNul(address.get<std::string>(), "addresses"));
  }
  return reply;
}

void TavClientDirect::RegisterUserCredentials(const char* user, const char* password, const char* totp_code,
                                              const tav_register_info* info) {
  AgentRegistration registration = AgentRegistration::From(*info);
  registration.login = user;
  registration.password = password;
  registration.totp = totp_code;
  RegisterAgent(registration);
}

void TavClientDirect::RegisterToken(const char* token, const tav_register_info* info) {
  AgentRegistration registration = AgentRegistration::From(*info);
  registration.token = token;
  RegisterAgent(registration);
}

// With a null token, ObtainRegistrationToken has to log in with the password first.
void TavClientDirect::UnregisterUserCredentials(const char* user, const char* password, const char* totp_code, bool) {
  UnregisterAgent(user, password, totp_code, nullptr);
}

void TavClientDirect::UnregisterToken(const char* token, bool) { UnregisterAgent(nullptr, nullptr, nullptr, token); }

// Returns the complete value of an Authorization line, such as "bearer abc". Callers check the
// token and origin for line breaks beforehand, since both go into header lines here.
std::string TavClientDirect::ObtainRegistrationToken(const std::string& server_url, bool cloud, const char* login,
                                                     const char* password, const char* totp, const char* token,
                                                     const char* origin) {
  // A given token wins over a login and costs no exchange with the server.
  if (token != nullptr) return "bearer " + std::string(token);
  std::vector<std::string> lines = {"Content-Type: application/x-www-form-urlencoded"};
  if (origin != nullptr) lines.push_back("Origin: " + std::string(origin));
  // Escaped because these are form fields: a raw "&" in a password such as "a&b" would end the
  // field after "a".
  std::string body = "grant_type=password&username=" + Escape(Text(login)) + "&password=" + Escape(Text(password));
  // An empty code counts as none.
  if (totp != nullptr && *totp != '\0') body += "&totp_code=" + Escape(totp);
  HttpReply reply = Exchange("POST", server_url + (cloud ? "/api/2/idp/token" : "/idp/token"), lines, body);
  EnsureSuccess(reply);
  return ParseTokenReply(reply.body);
}

// Asks the cloud address which server holds the login's account. The status is checked before the
// body is parsed, so an error page is reported as a failed request and not as bad JSON.
std::string TavClientDirect::LookUpAccountServer(const std::string& url, const std::string& login) {
  HttpReply reply = Exchange("GET", url + "/api/1/accounts?login=" + Escape(login), {}, "");
  EnsureSuccess(reply);
  picojson::value root;
  std::string error;
  if (!ParseJsonObject(reply.body, root, error)) throw UnparsableReply(reply.body, error);
  const std::string* server_url = StringMember(root, "server_url");
  if (server_url == nullptr) throw MissingReplyMember("'server_url' field in", reply.body);
  return NormalizeServerUrl(*server_url);
}

void TavClientDirect::RegisterAgent(const AgentRegistration& with) {
  MutexLock guard(lock_);
  if (with.server == nullptr || !HasCredentials(with.login, with.password, with.token)) {
    throw TavErrorException(TAV_ERROR_NULL_POINTER, "");
  }
  RefuseLineBreakIfSet(with.token, "token");
  RefuseLineBreakIfSet(with.origin, "origin");

  RegistrationData updated = registration_;
  AgentRegistrationReply reply;
  std::string confirm_token;
  try {
    std::string url = NormalizeServerUrl(with.server);
    if (!with.cloud && LastSegment(url).find(':') == std::string::npos)
      url += std::string(":") + kOnPremisesDefaultPort;
    if (with.cloud && with.token == nullptr) url = LookUpAccountServer(url, with.login);
    const std::string registration_token =
        ObtainRegistrationToken(url, with.cloud, with.login, with.password, with.totp, with.token, with.origin);

    AgentRegistrationRequest request;
    request.id = registration_.agent_id;
    request.cluster_id = with.cluster_id;
    request.hostname = HostName();
    request.tenant_id = with.tenant_id;
    request.deployment_tag = with.deployment_tag;
    request.agent_public_key = with.zmq_public_key;
    request.oauth_client_secret = with.oauth_client_secret;
    if (!Settings().unit_name.empty()) request.units.push_back(UnitVersion{Settings().unit_name});

    HttpReply registered = Exchange("POST", url + kRegistrationsPath,
                                    {"Content-Type: application/json", "Authorization: " + registration_token},
                                    BuildRegistrationBody(request));
    EnsureSuccess(registered);
    reply = ParseRegistrationReply(registered.body);
    if (reply.idp_address.empty()) reply.idp_address = url;

    // The new client's own token confirms the registration.
    confirm_token = RequestClientCredentialsToken(reply.idp_address, reply.client_id, reply.client_secret, "");
    HttpReply confirmed = Exchange("PUT", url + kRegistrationsPath + "/" + PercentEncode(reply.registration_id),
                                   {"Content-Type: application/json", "Authorization: " + confirm_token}, "");
    EnsureSuccess(confirmed);

    updated.is_cloud = with.cloud;
    updated.server = url;
    updated.cluster_id = with.cluster_id;
    updated.tenant_id = reply.tenant_id;
    updated.idp_address = reply.idp_address;
    updated.idp_name = reply.idp_name;
    updated.client_id = reply.client_id;
    updated.client_secret = reply.client_secret;
    updated.zmq_gateway_addresses = reply.zmq_gateway_addresses;
    updated.zmq_gateway_public_key = reply.zmq_gateway_public_key;
    updated.zmq_agent_public_key = with.zmq_public_key;
    updated.deployment_tag = with.deployment_tag;
  } catch (const std::exception&) {
    RethrowTranslated("can't register a new agent: ");
  }
  // Only now, so that a failed registration leaves the previous one in place.
  registration_ = std::move(updated);
  tenant_uuid_ = reply.tenant_uuid;
  SetAccessToken(confirm_token);
  SaveRegistrationOrFail(registration_);
}

void TavClientDirect::UnregisterAgent(const char* login, const char* password, const char* totp, const char* token) {
  if (!HasCredentials(login, password, token)) throw TavErrorException(TAV_ERROR_NULL_POINTER, "");
  RefuseLineBreakIfSet(token, "token");
  // Taken before the registration is read: a registration on another thread may be changing it.
  MutexLock guard(lock_);
  if (registration_.server.empty()) throw TavErrorException(TAV_ERROR_INVALID_ARGUMENT, "Server URL is empty");
  try {
    const std::string unregistration_token =
        ObtainRegistrationToken(registration_.server, registration_.is_cloud, login, password, totp, token, nullptr);
    EnsureSuccess(Exchange("DELETE", registration_.server + kAgentsPath + PercentEncode(registration_.agent_id),
                           {"Authorization: " + unregistration_token}, ""));
  } catch (const std::exception&) {
    RethrowTranslated("can't unregister a new agent: ");
  }
  tenant_uuid_.clear();
  registration_ = RegistrationData();
  SaveRegistrationOrFail(registration_);
}

}  // namespace tav
