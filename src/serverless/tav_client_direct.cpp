// Construction, the registration values and the operations without a remote side of their own.
#include "serverless/tav_client_direct.h"

#include <sstream>

#include "api/call_guard.h"
#include "api/exchange_budget.h"
#include "api/log.h"
#include "serverless/agent_id.h"
#include "transport/connection.h"

namespace tav {

namespace {

// "tls/insecure-skip-verify" turns off both checks, the "-host" and "-peer" flags one each.
bool HostCheckOn(const ServiceSettings& settings) { return settings.tls_verify && settings.tls_verify_host; }
// Like the host check, this one is on only if its own flag and the general one leave it on: with
// "-peer" alone set, tls_verify is true and tls_verify_peer false, so the result is false.
bool PeerCheckOn(const ServiceSettings& settings) { return settings.tls_verify && settings.tls_verify_peer; }

void WarnAboutRelaxedTls(const ServiceSettings& settings) {
  const bool host = HostCheckOn(settings);
  const bool peer = PeerCheckOn(settings);
  if (host && peer) return;
  // The last case needs no test: both checks on has returned above, so only a relaxed certificate
  // check is left. With "-host" alone set, host is false and peer true, which gives "host name
  // check is".
  std::string checks = !host && !peer ? "host name and certificate checks are"
                       : !host        ? "host name check is"
                                      : "certificate check is";
  Log(kLogWarning, "TLS " + checks + " off for the management server, as the service configuration says");
}

}  // namespace

// Each loader closes its configuration files before it returns, so the next one can take
// ConfigLock again.
VelnorConfig::VelnorConfig()
    : settings_(LoadServiceSettings()), registration_(LoadRegistration()), proxy_override_(LoadProxyOverride()) {}

std::string VelnorConfig::EffectiveHttpProxy() const {
  // An empty override counts as unset, so storing "" brings the service configuration's proxy back
  // here.
  return proxy_override_.empty() ? settings_.env_http_proxy : proxy_override_;
}

// The VelnorConfig base is built before curl_, so settings_ is already loaded when the TLS checks
// are chosen. No lock is taken, as no other thread can know the object yet.
TavClientDirect::TavClientDirect() : curl_(HostCheckOn(settings_), PeerCheckOn(settings_)) {
  WarnAboutRelaxedTls(settings_);
  curl_.SetProxy(EffectiveHttpProxy());
  // The id is empty when the registration file is empty or has no "id". The save writes the whole
  // record, so an older layout without an id also moves to layout 2 here. If the save throws, no
  // client is created.
  if (registration_.agent_id.empty()) {
    registration_.agent_id = GenerateAgentId();
    SaveRegistration(registration_);
  }
  Log(kLogDebug, AddressText() + " TavClientDirect ");
}

std::string TavClientDirect::AddressText() const {
  std::ostringstream text;
  text << static_cast<const void*>(this);
  return text.str();
}

// The result is a copy made before the guard is released, so callers hand it to CopyStringOut
// without holding lock_.
std::string TavClientDirect::ReadUnderLock(const std::function<std::string()>& read) {
  MutexLock guard(lock_);
  return read();
}

// One lock covers all three values, so they belong to the same registration, and the caller can
// run its exchange without lock_.
TavClientDirect::OAuthClient TavClientDirect::OAuthClientUnderLock() {
  MutexLock guard(lock_);
  return {registration_.idp_address, registration_.client_id, registration_.client_secret};
}

HttpReply TavClientDirect::Exchange(const std::string& method, const std::string& url,
                                    const std::vector<std::string>& lines, const std::string& body) {
  // Worked out before curl_lock_ is taken, so waiting for another exchange to end does not use up
  // this time-out.
  const uint64_t timeout_ms = static_cast<uint64_t>(OwnExchangeTimeoutMs(*SelectRetryPolicy()));
  MutexLock guard(curl_lock_);
  return curl_.Perform(method, url, lines, body, timeout_ms);
}

HttpReply TavClientDirect::CallerExchange(const std::string& method, const std::string& url,
                                          const std::vector<std::string>& lines, const std::string& body,
                                          uint64_t timeout_ms, const BodyStreams& streams) {
  MutexLock guard(curl_lock_);
  return curl_.Perform(method, url, lines, body, timeout_ms, streams);
}

std::string TavClientDirect::Escape(const std::string& text) {
  MutexLock guard(curl_lock_);
  return curl_.Escape(text);
}

void TavClientDirect::GetOAuth2ClientId(char* buffer, unsigned size, unsigned* required) {
  CopyStringOut(ReadUnderLock([this]() REQUIRES(lock_) { return registration_.client_id; }), buffer, size, required);
}

void TavClientDirect::GetOAuth2ClientSecret(char* buffer, unsigned size, unsigned* required) {
  CopyStringOut(ReadUnderLock([this]() REQUIRES(lock_) { return registration_.client_secret; }), buffer, size,
                required);
}

void TavClientDirect::VerifyAuthToken(const char*, unsigned, tav_scope_callback_t, void*) {
  throw NotImplementedException("VerifyAuthToken");
}

void TavClientDirect::Ping() { throw NotImplementedException("Ping"); }

void TavClientDirect::NotifyReady(const std::string&, uint16_t) { throw NotImplementedException("NotifyReady"); }

// Gives an empty string instead of throwing, unlike the operations that are not implemented.
void TavClientDirect::GetServerLocation(char* buffer, unsigned size, unsigned* required) {
  CopyStringOut("", buffer, size, required);
}

// The server id is the registration's agent id, which the constructor generates when the file has
// none.
void TavClientDirect::GetServerId(char* buffer, unsigned size, unsigned* required) {
  CopyStringOut(ReadUnderLock([this]() REQUIRES(lock_) { return registration_.agent_id; }), buffer, size, required);
}

void TavClientDirect::RegisterRefreshToken(const char*, const char*, const char*, const char*,
                                           const tav_register_info*) {
  throw NotImplementedException("RegisterRefreshToken");
}

Registration TavClientDirect::GetRegistration(RegistrationParts) {
  MutexLock guard(lock_);
  Registration registration;
  registration.registered = !registration_.server.empty();
  registration.cloud = registration_.is_cloud;
  registration.server = registration_.server;
  registration.cluster_id = registration_.cluster_id;
  registration.tenant_id = registration_.tenant_id;
  registration.tenant_uuid = tenant_uuid_;
  const std::vector<std::string>& addresses = registration_.zmq_gateway_addresses;
  if (!addresses.empty()) registration.zmq_gateway_address = addresses.front();
  registration.zmq_gateway_public_key = registration_.zmq_gateway_public_key;
  return registration;
}

void TavClientDirect::Unregister(bool) { throw NotImplementedException("Unregister"); }

void TavClientDirect::AbortAll() { throw NotImplementedException("AbortAll"); }

// Returns null for every unit name, so callers must be ready for it.
tav_unit_env_t* TavClientDirect::GetUnitEnv(const char*) { return nullptr; }

tav_http_proxy_t* TavClientDirect::GetProxyConfig() {
  MutexLock guard(lock_);
  return NewProxyRecord(EffectiveHttpProxy(), "", "");
}

void TavClientDirect::SetProxyConfig(const tav_http_proxy_t* proxy) {
  if (proxy == nullptr) throw TavErrorException(TAV_ERROR_NULL_POINTER, "");
  // A null member is stored as "", since a std::string can't be built from a null pointer.
  const std::string http_proxy = proxy->http_proxy != nullptr ? proxy->http_proxy : "";
  MutexLock guard(lock_);
  // Saved first: a failed save leaves the client's proxy as it was.
  SaveProxyOverride(http_proxy);
  proxy_override_ = http_proxy;
  // SaveProxyOverride has released ConfigLock by now, which keeps it apart from curl_lock_. A
  // running exchange is waited for with lock_ held, so readers of the registration wait as well.
  MutexLock curl_guard(curl_lock_);
  curl_.SetProxy(http_proxy);
}

tav_upstream_status_t TavClientDirect::GetUpstreamStatus() {
  std::string server;
  bool cloud = false;
  {
    // Both values are copied together and the lock is dropped before the exchange, so a slow
    // server does not hold up the getters.
    MutexLock guard(lock_);
    server = registration_.server;
    cloud = registration_.is_cloud;
  }
  if (server.empty()) throw TavErrorException(TAV_ERROR_NOT_REGISTERED, "velnor is not registered");
  // Zeroed, so online stays false when the exchange throws.
  tav_upstream_status_t status{};
  try {
    // Only a plain 200 counts as online; a redirect or an error status does not. A cloud server S
    // is asked at S/.ping, another one at S/idp/authorize.
    status.online = Exchange("HEAD", JoinUrl(server, cloud ? ".ping" : "idp/authorize"), {}, "").status == 200;
  } catch (const Curl::Exception&) {
    // unreachable: offline
  }
  return status;
}

}  // namespace tav
