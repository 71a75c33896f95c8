// The service settings, the registration record and the proxy records on arbitrary files.
// What the library saves reads back as the record it saved, and a save that fails leaves the
// record as it read before.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_home.h"
#include "fuzz_support.h"
#include "serverless/service_records.h"
#include "tav.h"

using namespace tav;

namespace {

// Compares member by member, so a member that is not listed here is not covered by the round trip.
bool operator==(const RegistrationData& a, const RegistrationData& b) {
  return a.is_cloud == b.is_cloud && a.server == b.server && a.cluster_id == b.cluster_id &&
         a.tenant_id == b.tenant_id && a.zmq_gateway_addresses == b.zmq_gateway_addresses &&
         a.zmq_gateway_public_key == b.zmq_gateway_public_key && a.zmq_agent_public_key == b.zmq_agent_public_key &&
         a.deployment_tag == b.deployment_tag && a.idp_address == b.idp_address && a.idp_name == b.idp_name &&
         a.client_id == b.client_id && a.client_secret == b.client_secret && a.agent_id == b.agent_id;
}

// Only exceptions derived from std::exception count as a refusal; anything else passes through and
// ends the run.
template <typename Operation>
bool Succeeds(Operation operation) {
  try {
    operation();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Makes a null member equal to an empty text, so the comparison does not tell an unset proxy from
// an empty one.
std::string Text(const char* value) { return value != nullptr ? value : ""; }

// Whatever the file held, the record as first loaded is the expected one: a good save writes the
// same values, and a failed one must leave them in place. A file that does not load gives nothing
// to compare.
void CheckRegistration() {
  RegistrationData loaded;
  if (!Succeeds([&] { loaded = LoadRegistration(); })) return;
  const bool saved = Succeeds([&] { SaveRegistration(loaded); });
  RegistrationData again;
  FUZZ_CHECK(Succeeds([&] { again = LoadRegistration(); }), "a saved registration does not load");
  FUZZ_CHECK(again == loaded,
             saved ? "a saved registration reads back as another" : "a failed save changed the registration");
}

void CheckProxyOverride(const std::string& value) {
  // The save is tried only over a record that loads.
  if (!Succeeds([] { LoadProxyOverride(); })) return;
  if (!Succeeds([&] { SaveProxyOverride(value); })) return;
  std::string back;
  FUZZ_CHECK(Succeeds([&] { back = LoadProxyOverride(); }), "a saved proxy override does not load");
  FUZZ_CHECK(back == value, "a saved proxy override reads back as another");
}

// The no-proxy list is saved as its comma-separated hosts; a trailing comma adds none.
void CheckProxyRecord(const std::vector<std::string>& values) {
  tav_http_proxy_t* read = nullptr;
  tav_error_t* error = tav_client_get_proxy_config(nullptr, &read);
  tav_error_free(error);
  tav_proxy_free(read);
  if (error != nullptr) return;
  // The settings travel as C strings, so the expected values are cut at the first NUL in the same
  // way.
  const std::string http = values[0].c_str(), https = values[1].c_str(), no_proxy = values[2].c_str();
  std::vector<char> a(http.begin(), http.end()), b(https.begin(), https.end()), c(no_proxy.begin(), no_proxy.end());
  a.push_back('\0');
  b.push_back('\0');
  c.push_back('\0');
  // Holds only pointers into a, b and c, so it is built after the last push_back, which could move
  // their storage, and they must live until the set call returns.
  tav_http_proxy_t proxy{a.data(), b.data(), c.data()};
  error = tav_client_set_proxy_config(nullptr, &proxy);
  const bool saved = error == nullptr;
  tav_error_free(error);
  if (!saved) return;
  error = tav_client_get_proxy_config(nullptr, &read);
  FUZZ_CHECK(error == nullptr, "saved proxy settings do not load");
  // Joining the hosts again drops the leading empty ones, as the list has always been read.
  std::string expected_no_proxy = no_proxy;
  // Takes off one trailing comma, then all leading ones: ",,a,b," becomes "a,b", and "a,," becomes
  // "a,". With commas alone nothing is found and the erase empties the text.
  if (!expected_no_proxy.empty() && expected_no_proxy.back() == ',') expected_no_proxy.pop_back();
  expected_no_proxy.erase(0, expected_no_proxy.find_first_not_of(','));
  FUZZ_CHECK(
      Text(read->http_proxy) == http && Text(read->https_proxy) == https && Text(read->no_proxy) == expected_no_proxy,
      "saved proxy settings read back as others");
  tav_proxy_free(read);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Sets the library's home before the first input, so that no record is read from or written to
  // another place.
  tav_fuzz::FuzzHome();
  tav_fuzz::CaptureLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Bits 0 to 3 choose the files to write, and 0x10 and 0x20 choose the check, 0x10 winning when
  // both are set. For example 0x12 writes reg.yml from the second field and checks the
  // registration.
  const unsigned present = data[0];
  const std::vector<std::string> fields = tav_fuzz::SplitFields(data + 1, size - 1, 7);
  // The position in this list is both the bit and the field number, so reordering it changes what
  // existing inputs mean.
  const char* const files[] = {"etc/velnor.yaml", "var/velnor/reg.yml", "var/velnor/oauth.yml",
                               "var/velnor/http-proxy.yaml"};
  // Files left by the previous input would make the result depend on the order of the inputs.
  tav_fuzz::ResetHome();
  for (unsigned i = 0; i < 4; ++i) {
    if (present & (1u << i)) tav_fuzz::WriteHomeFile(files[i], fields[i]);
  }
  // The settings may be refused, so the result is ignored; this call only has to end in a return
  // or a standard exception.
  Succeeds([] { LoadServiceSettings(); });
  if (present & 0x10) {
    CheckRegistration();
  } else if (present & 0x20) {
    CheckProxyOverride(fields[4]);
  } else {
    CheckProxyRecord({fields[4], fields[5], fields[6]});
  }
  return 0;
}
