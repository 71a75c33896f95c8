/*
 * Drives a management server simulated in a separate process. SimProcess owns that process and its
 * control connection; the code here adds the HTTPS listener, builds the JSON bodies that set up
 * users, tokens and clients, and turns the agent list into structs. The constructor takes the
 * HTTPS port and certificate path from the ready line, so both are known before a test can use the
 * object.
 */
#include "support/mgmt_sim.h"

#include <algorithm>
#include <stdexcept>

#include "api/json.h"
#include "support/sim_process.h"

using namespace tav;

namespace tav_test {
namespace {

picojson::value ParseReply(const std::string& text) {
  picojson::value root;
  std::string error;
  if (!ParseJsonObject(text, root, error)) throw std::runtime_error("not a JSON object: '" + text + "' " + error);
  return root;
}

// A missing member gives "", so callers that need the value have to check for it.
std::string Text(const picojson::value& object, const std::string& name) {
  const std::string* member = StringMember(object, name);
  return member ? BytesFromJsonText(*member) : "";
}

}  // namespace

MgmtSim::MgmtSim() : process_(std::make_unique<SimProcess>("management_server.py", "")) {
  const picojson::value ready = ParseReply(process_->ready_line());
  const picojson::value& port = ready.get("https_port");
  certificate_path_ = Text(ready, "certificate");
  // When this throws, process_ is already constructed and is destroyed with the half-built object,
  // which ends the child process.
  if (!port.is<int64_t>() || certificate_path_.empty()) {
    throw std::runtime_error("ready line lacks the HTTPS listener: " + process_->ready_line());
  }
  https_port_ = static_cast<int>(port.get<int64_t>());
}

// Defined here because the header only declares SimProcess, and unique_ptr needs the complete type
// to delete it.
MgmtSim::~MgmtSim() = default;

std::string MgmtSim::HttpUrl() const { return "http://127.0.0.1:" + std::to_string(process_->port()); }
std::string MgmtSim::HttpsUrl() const { return "https://127.0.0.1:" + std::to_string(https_port_); }

void MgmtSim::Script(const std::string& pattern, const SimReply& reply) { process_->Script(pattern, reply); }
void MgmtSim::Reset() { process_->Reset(); }
std::vector<SimRequest> MgmtSim::Requests() const { return process_->Requests(); }

std::vector<SimRequest> MgmtSim::RequestsTo(const std::string& prefix) const { return process_->RequestsTo(prefix); }

void MgmtSim::ClearRequests() { process_->ClearRequests(); }
void MgmtSim::StopListening() { process_->StopListening(); }
void MgmtSim::StartListening() { process_->StartListening(); }

void MgmtSim::AddUser(const std::string& login, const std::string& password, const std::string& totp) {
  // JsonBytes adds the quotes and escapes, so logins and passwords may hold quotes, backslashes or
  // bytes that are not UTF-8.
  Control(
      "POST", "/control/users",
      "{\"login\":" + JsonBytes(login) + ",\"password\":" + JsonBytes(password) + ",\"totp\":" + JsonBytes(totp) + "}");
}

void MgmtSim::AddUserToken(const std::string& token) {
  Control("POST", "/control/user-tokens", "{\"token\":" + JsonBytes(token) + "}");
}

void MgmtSim::AddClient(const std::string& client_id, const std::string& client_secret) {
  Control("POST", "/control/clients",
          "{\"client_id\":" + JsonBytes(client_id) + ",\"client_secret\":" + JsonBytes(client_secret) + "}");
}

void MgmtSim::SetAccountServerUrl(const std::string& url) {
  Control("POST", "/control/account-server-url", "{\"url\":" + JsonBytes(url) + "}");
}

void MgmtSim::SetIdpAddress(const std::string& address) {
  Control("POST", "/control/idp-address", "{\"address\":" + JsonBytes(address) + "}");
}

void MgmtSim::SetTokenLifetime(double seconds) {
  // to_string writes six decimals: 1.5 is sent as 1.500000, and a lifetime below half a
  // microsecond becomes zero.
  Control("POST", "/control/token-lifetime", "{\"seconds\":" + std::to_string(seconds) + "}");
}

std::vector<MgmtAgent> MgmtSim::Agents() const {
  const picojson::value root = ParseReply(Control("GET", "/control/agents"));
  const picojson::value& list = root.get("agents");
  // A missing list is an error, so that it cannot be mistaken for a server without agents.
  if (!list.is<picojson::array>()) throw std::runtime_error("agent list lacks 'agents'");
  std::vector<MgmtAgent> agents;
  for (const picojson::value& item : list.get<picojson::array>()) {
    MgmtAgent agent;
    agent.id = Text(item, "id");
    agent.registration_id = Text(item, "registration_id");
    agent.client_id = Text(item, "client_id");
    agent.client_secret = Text(item, "client_secret");
    const picojson::value& confirmed = item.get("confirmed");
    // Anything but a JSON true, a missing member included, counts as not confirmed.
    agent.confirmed = confirmed.is<bool>() && confirmed.get<bool>();
    agents.push_back(std::move(agent));
  }
  return agents;
}

std::string MgmtSim::Control(const std::string& method, const std::string& path, const std::string& body) const {
  return process_->Control(method, path, body);
}

}  // namespace tav_test
