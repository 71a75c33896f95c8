#include "serverless/service_records.h"

#include "config/config_file.h"

namespace tav {

namespace {

const char kCurrentAddresses[] = "registration/metadata/zmq_gateway/addresses";
const char kLegacyAddresses[] = "registration/zeromqgateway/addresses";

std::string Element(const std::string& list_key, size_t index) { return list_key + "[" + std::to_string(index) + "]"; }

// The OAuth keys sit under "oauth/" in layouts before 2 and at the root of the OAuth file
// from layout 2 on.
void ReadOAuth(ConfigFile& file, const std::string& prefix, RegistrationData& registration) {
  registration.idp_address = file.GetStringOr(prefix + "idp/addr", "");
  registration.idp_name = file.GetStringOr(prefix + "idp/name", "");
  registration.client_id = file.GetStringOr(prefix + "client/id", "");
  registration.client_secret = file.GetStringOr(prefix + "client/secret", "");
}

// Returns the layout version of the file.
int64_t ReadRegistrationFile(ConfigFile& file, RegistrationData& registration) {
  const int64_t version = file.GetIntOr("version", 0);
  const bool current = version > 0;
  registration.is_cloud = file.GetBoolOr("registration/iscloud", false);
  registration.server = file.GetStringOr("registration/server", "");
  registration.cluster_id = file.GetStringOr("registration/clusterid", "");
  registration.tenant_id = file.GetStringOr("registration/tenantid", "");

  const std::string list_key = current ? kCurrentAddresses : kLegacyAddresses;
  registration.zmq_gateway_addresses = file.GetStringElements(list_key);  // up to the first missing index

  registration.zmq_gateway_public_key = file.GetStringOr(
      current ? "registration/metadata/zmq_gateway/public_key" : "registration/zeromqgateway/publickey", "");
  registration.zmq_agent_public_key = file.GetStringOr(
      current ? "registration/client_metadata/zmq_agent_public_key" : "registration/zeromqclient/publickey", "");
  registration.deployment_tag = file.GetStringOr("registration/deploymenttag", "");
  registration.agent_id = file.GetStringOr("id", "");
  if (version < 2) ReadOAuth(file, "oauth/", registration);
  return version;
}

// Changes the registration file in memory to the record; nothing is written.
void SetRegistrationFile(ConfigFile& file, const RegistrationData& registration) {
  file.SetInt("version", 2);
  for (const char* legacy : {"oauth", "registration/zeromqgateway", "registration/zeromqclient"}) {
    try {
      file.DeleteValue(legacy);
    } catch (const ConfigParserException&) {
      // already gone
    }
  }
  file.SetBool("registration/iscloud", registration.is_cloud);
  file.SetString("registration/server", registration.server);
  file.SetString("registration/clusterid", registration.cluster_id);
  file.SetString("registration/tenantid", registration.tenant_id);

  const std::vector<std::string>& addresses = registration.zmq_gateway_addresses;
  for (size_t i = 0; i < addresses.size(); ++i) file.SetString(Element(kCurrentAddresses, i), addresses[i]);
  // Drop what a longer list left behind, so that a reload gives exactly this list.
  try {
    for (;;) file.DeleteValue(Element(kCurrentAddresses, addresses.size()));
  } catch (const ConfigParserException&) {
    // no element beyond the list
  }

  file.SetString("registration/metadata/zmq_gateway/public_key", registration.zmq_gateway_public_key);
  file.SetString("registration/client_metadata/zmq_agent_public_key", registration.zmq_agent_public_key);
  file.SetString("registration/deploymenttag", registration.deployment_tag);
  file.SetString("id", registration.agent_id);
}

void SetOAuthFile(ConfigFile& file, const RegistrationData& registration) {
  file.SetString("idp/addr", registration.idp_address);
  file.SetString("idp/name", registration.idp_name);
  file.SetString("client/id", registration.client_id);
  file.SetString("client/secret", registration.client_secret);
}

}  // namespace

ServiceSettings LoadServiceSettings() {
  ServiceSettings settings;
  std::unique_ptr<ConfigFile> file = OpenConfig("velnor");
  if (file->IsEmpty()) return settings;
  settings.tls_verify = !file->GetBoolOr("tls/insecure-skip-verify", false);
  settings.tls_verify_host = !file->GetBoolOr("tls/insecure-skip-verify-host", false);
  settings.tls_verify_peer = !file->GetBoolOr("tls/insecure-skip-verify-peer", false);
  settings.env_http_proxy = file->GetStringOr("env/http-proxy", "");
  return settings;
}

RegistrationData LoadRegistration() {
  RegistrationData registration;
  int64_t version = 0;
  {
    std::unique_ptr<ConfigFile> file = OpenConfig("reg");
    if (file->IsEmpty()) return registration;
    version = ReadRegistrationFile(*file, registration);
  }  // released before the OAuth file is opened: one file at a time
  if (version >= 2) ReadOAuth(*OpenConfig("oauth"), "", registration);
  return registration;
}

void SaveRegistration(const RegistrationData& registration) {
  // The registration file names layout 2, whose OAuth values live in the OAuth file alone.
  // Once it is written, an OAuth file that cannot take the record would leave a registration
  // that no longer loads, so the OAuth file is tried first, without writing it.
  {
    std::unique_ptr<ConfigFile> oauth = OpenConfig("oauth");
    SetOAuthFile(*oauth, registration);
    oauth->CheckSave();
  }  // released before the next file is opened: one file at a time
  {
    std::unique_ptr<ConfigFile> file = OpenConfig("reg", ConfigAccess::kUpdate);
    SetRegistrationFile(*file, registration);
    file->Save();
  }
  std::unique_ptr<ConfigFile> oauth = OpenConfig("oauth", ConfigAccess::kUpdate);
  SetOAuthFile(*oauth, registration);
  oauth->Save();
}

ProxyOverride LoadProxyOverride() {
  std::unique_ptr<ConfigFile> file = OpenConfig("http-proxy");
  if (file->IsEmpty()) return "";
  return file->GetStringOr("http-proxy", "");
}

void SaveProxyOverride(const ProxyOverride& proxy) {
  std::unique_ptr<ConfigFile> file = OpenConfig("http-proxy", ConfigAccess::kUpdate);
  file->SetString("http-proxy", proxy);
  file->Save();
}

}  // namespace tav
