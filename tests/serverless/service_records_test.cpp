// The records kept in the service's files: settings, registration and proxy override.
#include "serverless/service_records.h"

#include <yaml-cpp/yaml.h>

#include <tuple>

#include "config/config_file.h"
#include "config/config_home.h"

using namespace tav;

namespace {

// Lets whole records be compared in one expectation. A new field must be added here or the tests
// will ignore it. The tuple holds references, so the record must outlive it; a temporary inside an
// EXPECT_EQ lasts long enough.
auto Fields(const RegistrationData& r) {
  return std::tie(r.is_cloud, r.server, r.cluster_id, r.tenant_id, r.zmq_gateway_addresses, r.zmq_gateway_public_key,
                  r.zmq_agent_public_key, r.deployment_tag, r.idp_address, r.idp_name, r.client_id, r.client_secret,
                  r.agent_id);
}

// Puts the layout number into the text values, so that one read from the wrong place stands out:
// layout 2 expects "gk2", and "gk9" would betray a decoy.
RegistrationData Expected(int layout, std::vector<std::string> addresses) {
  const std::string n = std::to_string(layout);
  RegistrationData r;
  r.is_cloud = true;
  r.server = "https://s" + n;
  r.cluster_id = "c" + n;
  r.tenant_id = "t" + n;
  r.zmq_gateway_addresses = std::move(addresses);
  r.zmq_gateway_public_key = "gk" + n;
  r.zmq_agent_public_key = "ak" + n;
  r.deployment_tag = "d" + n;
  r.idp_address = "https://idp" + n;
  r.idp_name = "idp" + n;
  r.client_id = "cid" + n;
  r.client_secret = "sec" + n;
  r.agent_id = "agent" + n;
  return r;
}

// The common part of every layout.
std::string Common(int layout) {
  // The text ends inside the registration map, at two spaces of indent. Keys for that map must be
  // appended directly after it, before any top-level key such as oauth closes the map.
  const std::string n = std::to_string(layout);
  return "id: agent" + n + "\nregistration:\n  iscloud: true\n  server: https://s" + n + "\n  clusterid: c" + n +
         "\n  tenantid: t" + n + "\n  deploymenttag: d" + n + "\n";
}

// Continues the registration map left open by Common. The addresses are inserted as raw YAML, so a
// caller can pass a list, a map or a decoy.
std::string LegacyKeys(int layout, const std::string& addresses) {
  const std::string n = std::to_string(layout);
  return "  zeromqgateway:\n    addresses: " + addresses + "\n    publickey: gk" + n +
         "\n  zeromqclient:\n    publickey: ak" + n + "\n";
}

// The same values as LegacyKeys under other names and one level deeper; it too must follow Common
// while the registration map is open.
std::string CurrentKeys(int layout, const std::string& addresses) {
  const std::string n = std::to_string(layout);
  return "  metadata:\n    zmq_gateway:\n      addresses: " + addresses + "\n      public_key: gk" + n +
         "\n  client_metadata:\n    zmq_agent_public_key: ak" + n + "\n";
}

// The indent goes before each line: two spaces nest the block under an oauth key in the
// registration file, and none makes it the top level of the OAuth file.
std::string OAuth(int layout, const std::string& indent) {
  const std::string n = std::to_string(layout);
  return indent + "idp:\n" + indent + "  addr: https://idp" + n + "\n" + indent + "  name: idp" + n + "\n" + indent +
         "client:\n" + indent + "  id: cid" + n + "\n" + indent + "  secret: sec" + n + "\n";
}

class ServiceRecords : public tav_test::ConfigHome {};

// A file without a version counts as version 0. Versions 0 and 1 take the OAuth values from the
// registration file, version 2 from the OAuth file; version 0 uses the legacy gateway keys, the
// later ones the current keys. Decoys carry the number 9 or the address "wrong".
TEST_F(ServiceRecords, LoadsEveryLayout) {
  struct Case {
    const char* name;
    std::string registration;
    std::string oauth;  // the OAuth file; empty: none
    RegistrationData expected;
  };
  const std::string three = "[tcp://a, tcp://b, tcp://c]";
  // The address map must give this list too. Key 0 yields a, 00 is index 0 again and loses, 0x1 is
  // index 1 and yields b, and 2 yields c. The key x is no index, and 4 is out of reach because 3
  // is missing.
  const std::vector<std::string> abc = {"tcp://a", "tcp://b", "tcp://c"};
  // Each layout also holds the keys of the others, with values it must not read.
  const Case cases[] = {
      {"version 0", Common(0) + LegacyKeys(0, three) + CurrentKeys(9, "[wrong]") + "oauth:\n" + OAuth(0, "  "),
       OAuth(9, ""), Expected(0, abc)},
      {"version 1",
       "version: 1\n" + Common(1) + LegacyKeys(9, "[wrong]") + CurrentKeys(1, three) + "oauth:\n" + OAuth(1, "  "),
       OAuth(9, ""), Expected(1, abc)},
      {"version 2", "version: 2\n" + Common(2) + CurrentKeys(2, "[tcp://a]") + "oauth:\n" + OAuth(9, "  "),
       OAuth(2, ""), Expected(2, {"tcp://a"})},
      {"empty address list", "version: 2\n" + Common(2) + CurrentKeys(2, "[]"), OAuth(2, ""), Expected(2, {})},
      // Keys convert as indexes do, the first entry of an index counts, and a gap ends the list.
      {"address map keyed by index",
       "version: 2\n" + Common(2) +
           CurrentKeys(2, "{2: tcp://c, x: tcp://x, 0: tcp://a, 00: tcp://z, 0x1: tcp://b, 4: tcp://e}"),
       OAuth(2, ""), Expected(2, abc)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("var/velnor/reg.yml", c.registration);
    Write("var/velnor/oauth.yml", c.oauth);
    RegistrationData loaded = LoadRegistration();
    EXPECT_EQ(Fields(loaded), Fields(c.expected));
  }
}

TEST_F(ServiceRecords, MissingFilesGiveAFreshRecord) {
  Write("var/velnor/oauth.yml", "not: [parsable\n");  // never opened without a registration file
  RegistrationData loaded = LoadRegistration();
  EXPECT_EQ(Fields(loaded), Fields(RegistrationData()));

  Write("var/velnor/reg.yml", "version: 2\n");
  // Version 2 would open the OAuth file, and its broken text would fail the load. With the file
  // gone, the OAuth values keep their defaults.
  remove(Path("var/velnor/oauth.yml").c_str());
  EXPECT_EQ(Fields(LoadRegistration()), Fields(RegistrationData()));
}

// Saving a version 0 record moves its OAuth values to their own file and its gateway keys to the
// current names. Keys the record does not know, such as kept, must survive, so the save has to
// build on the existing file.
TEST_F(ServiceRecords, SaveWritesLayoutTwoAndDropsTheLegacyKeys) {
  Write("var/velnor/reg.yml",
        Common(0) + "  kept: yes\n" + LegacyKeys(0, "[tcp://a, tcp://b]") + "oauth:\n" + OAuth(0, "  "));
  RegistrationData loaded = LoadRegistration();
  SaveRegistration(loaded);

  YAML::Node file = YAML::LoadFile(Path("var/velnor/reg.yml"));
  EXPECT_EQ(file["version"].as<int>(), 2);
  // Looking up a missing key gives a node that tests as false, not an exception.
  EXPECT_FALSE(file["oauth"]);
  EXPECT_FALSE(file["registration"]["zeromqgateway"]);
  EXPECT_FALSE(file["registration"]["zeromqclient"]);
  EXPECT_EQ(file["registration"]["kept"].as<std::string>(), "yes");
  YAML::Node oauth = YAML::LoadFile(Path("var/velnor/oauth.yml"));
  EXPECT_EQ(oauth["client"]["secret"].as<std::string>(), "sec0");
  // The file holds the client secret, so only its owner may read or write it.
  EXPECT_EQ(Mode("var/velnor/oauth.yml"), 0600);
  // This load goes through layout 2 and must give the same record that layout 0 gave.
  EXPECT_EQ(Fields(LoadRegistration()), Fields(loaded));
}

// Goes from three addresses to one and then to none over the same file. Overwriting by index alone
// would leave x, b, c after the first step.
TEST_F(ServiceRecords, ShorterAddressListLeavesNoStaleElements) {
  RegistrationData registration = Expected(2, {"tcp://a", "tcp://b", "tcp://c"});
  SaveRegistration(registration);
  for (std::vector<std::string> addresses : {std::vector<std::string>{"tcp://x"}, std::vector<std::string>{}}) {
    registration.zmq_gateway_addresses = addresses;
    SaveRegistration(registration);
    EXPECT_EQ(LoadRegistration().zmq_gateway_addresses, addresses);
  }
}

// No file exists beforehand, so the save must create both, even for a record whose OAuth values
// are all empty.
TEST_F(ServiceRecords, FreshRecordSavedCreatesBothFiles) {
  RegistrationData registration;
  registration.agent_id = "generated";
  SaveRegistration(registration);
  EXPECT_EQ(Fields(LoadRegistration()), Fields(registration));
  YAML::Node oauth = YAML::LoadFile(Path("var/velnor/oauth.yml"));
  EXPECT_EQ(oauth["client"]["id"].as<std::string>(), "");  // empty values are written, not left out
}

// What a typed reader (Python's yaml module, YAML 1.1) makes of the saved files, as JSON:
// a string that became a number, a boolean or a null shows as one.
std::string ReadByPython(const std::string& registration, const std::string& oauth) {
  const std::string script =
      "import json, sys, yaml\n"
      "r = yaml.safe_load(open(sys.argv[1]))\n"
      "o = yaml.safe_load(open(sys.argv[2]))\n"
      "g = r['registration']\n"
      "print(json.dumps([g['server'], g['clusterid'], g['tenantid'], g['metadata']['zmq_gateway']['addresses'],\n"
      "  g['metadata']['zmq_gateway']['public_key'], g['client_metadata']['zmq_agent_public_key'],\n"
      "  g['deploymenttag'], r['id'], o['idp']['addr'], o['idp']['name'], o['client']['id'], "
      "o['client']['secret']]))\n";
  tav_test::TempDir scratch;
  tav_test::WriteFile(scratch.File("read.py"), script);
  const std::string command = "/usr/bin/python3 " + scratch.File("read.py") + " " + registration + " " + oauth;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string output;
  char chunk[4096];
  while (size_t count = fread(chunk, 1, sizeof chunk, pipe)) output.append(chunk, count);
  pclose(pipe);
  return output;
}

// Ids, secrets and addresses that look like other types stay strings, whether the files
// are written from scratch or edited in place.
TEST_F(ServiceRecords, NumberLikeStringsStayStringsForTypedReaders) {
  RegistrationData r;
  r.server = "0123";
  r.cluster_id = "123456";
  r.tenant_id = "1.10";
  r.zmq_gateway_addresses = {"1.5e3", "0x1F", "true", "2024-01-02", "1:20", "-7"};
  r.zmq_gateway_public_key = "0x1F";
  r.zmq_agent_public_key = "no";
  r.deployment_tag = "on";
  r.agent_id = "null";
  r.idp_address = "~";
  r.idp_name = ".inf";
  r.client_id = "0123";
  r.client_secret = "";
  const std::string expected =
      "[\"0123\", \"123456\", \"1.10\", [\"1.5e3\", \"0x1F\", \"true\", \"2024-01-02\", \"1:20\", \"-7\"], "
      "\"0x1F\", \"no\", \"on\", \"null\", \"~\", \".inf\", \"0123\", \"\"]\n";
  for (const char* existing : {"", "# kept\nid: x\nregistration:\n  server: s\n"}) {
    SCOPED_TRACE(*existing != '\0' ? "edited" : "new");
    if (*existing != '\0') {
      Write("var/velnor/reg.yml", existing);
      Write("var/velnor/oauth.yml", "# kept\nclient: {id: 1}\n");
    }
    SaveRegistration(r);
    EXPECT_EQ(ReadByPython(Path("var/velnor/reg.yml"), Path("var/velnor/oauth.yml")), expected);
    EXPECT_EQ(Fields(LoadRegistration()), Fields(r));
    if (*existing != '\0') {
      EXPECT_EQ(Read("var/velnor/reg.yml").rfind("# kept\n", 0), 0u);
    }
  }
}

TEST_F(ServiceRecords, SaveTheOAuthFileRefusesWritesNeitherFile) {
  // A legacy registration keeps its OAuth values itself, so an OAuth file where a map must
  // go holds a scalar is never read until the save moves the values there.
  const std::string registration = Common(0) + LegacyKeys(0, "[tcp://a]") + "oauth:\n" + OAuth(0, "  ");
  Write("var/velnor/reg.yml", registration);
  Write("var/velnor/oauth.yml", "idp: 5\n");
  RegistrationData loaded = LoadRegistration();
  // The save needs a map under idp and finds the scalar 5. It must fail before the registration
  // file changes, since that file still holds the OAuth values and would lose them in the move.
  EXPECT_THROW(SaveRegistration(loaded), std::exception);
  EXPECT_EQ(Read("var/velnor/reg.yml"), registration);
  EXPECT_EQ(Fields(LoadRegistration()), Fields(loaded));
}

// Without a file all checks are on. The flags are independent and absent ones count as false, so
// tls_verify_host stays true. Both "yes" and "On" read as true, and p:1 is a single string because
// no space follows its colon.
TEST_F(ServiceRecords, ServiceSettingsNegateTheSkipFlags) {
  ServiceSettings defaults = LoadServiceSettings();
  EXPECT_TRUE(defaults.tls_verify && defaults.tls_verify_host && defaults.tls_verify_peer);
  EXPECT_EQ(defaults.env_http_proxy, "");

  Write("etc/velnor.yaml",
        "tls:\n  insecure-skip-verify: yes\n  insecure-skip-verify-peer: On\nenv:\n  http-proxy: p:1\n");
  ServiceSettings settings = LoadServiceSettings();
  EXPECT_FALSE(settings.tls_verify);
  EXPECT_TRUE(settings.tls_verify_host);
  EXPECT_FALSE(settings.tls_verify_peer);
  EXPECT_EQ(settings.env_http_proxy, "p:1");
}

// Each write replaces the registration file, so the faults are tried one at a time. Text that does
// not parse gives ConfigParserException, while a value of the wrong kind lets yaml-cpp's own
// exception through.
TEST_F(ServiceRecords, ValuesOfTheWrongKindFailTheLoad) {
  Write("etc/velnor.yaml", "env:\n  http-proxy:\n");  // a null is present, not missing
  EXPECT_THROW(LoadServiceSettings(), YAML::BadConversion);
  Write("var/velnor/reg.yml", "registration:\n  iscloud: maybe\n");
  EXPECT_THROW(LoadRegistration(), YAML::BadConversion);
  Write("var/velnor/reg.yml", "registration: [\n");
  EXPECT_THROW(LoadRegistration(), ConfigParserException);
  // A scalar can't be indexed like a list, hence BadSubscript and not a failed conversion.
  Write("var/velnor/reg.yml", "version: 2\nregistration: {metadata: {zmq_gateway: {addresses: tcp://a}}}\n");
  EXPECT_THROW(LoadRegistration(), YAML::BadSubscript);
  // The tilde is a YAML null. It must fail the load, not end the list after the first address.
  Write("var/velnor/reg.yml", "version: 2\nregistration: {metadata: {zmq_gateway: {addresses: [tcp://a, ~]}}}\n");
  EXPECT_THROW(LoadRegistration(), YAML::BadConversion);
}

// A missing file reads as an empty override. The last check fixes the file and key, which the
// proxy exports use as well.
TEST_F(ServiceRecords, ProxyOverrideRoundTrips) {
  EXPECT_EQ(LoadProxyOverride(), "");
  SaveProxyOverride("q:2");
  EXPECT_EQ(LoadProxyOverride(), "q:2");
  EXPECT_EQ(YAML::LoadFile(Path("var/velnor/http-proxy.yaml"))["http-proxy"].as<std::string>(), "q:2");
}

}  // namespace
