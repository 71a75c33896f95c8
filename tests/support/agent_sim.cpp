/*
 * Drives the simulated agent through a SimProcess, which owns the process and carries the control
 * requests. Scripts, request records and listener changes are forwarded to it directly, while
 * other state changes are sent as small JSON bodies to "/control/..." paths through Control.
 * Paths, ports and the process id are copied once at construction, so a call that changes one must
 * update its copy here. Replies that are read back must be JSON objects holding the expected
 * member; otherwise std::runtime_error is thrown.
 */
#include "support/agent_sim.h"

#include <strings.h>

#include <stdexcept>

#include "api/json.h"
#include "support/sim_process.h"

using namespace tav;

namespace tav_test {
namespace {

picojson::value ParseReply(const std::string& reply) {
  picojson::value root;
  std::string error;
  if (!ParseJsonObject(reply, root, error)) throw std::runtime_error("control reply is no JSON object: " + reply);
  return root;
}

}  // namespace

std::string SimRequest::Header(const std::string& name) const {
  for (const std::string& line : headers) {
    const size_t colon = line.find(':');
    // The colon must sit exactly where the name ends, so "Content" does not match "Content-Type:
    // a". This also keeps the comparison below within both strings.
    if (colon == std::string::npos || colon != name.size()) continue;
    if (strncasecmp(line.c_str(), name.c_str(), colon) != 0) continue;
    // For "Retry-After: 5" the colon is at 11 and the value starts at 13. A header with a blank
    // value gives "" just like an absent one; HasHeader tells them apart. Trailing blanks are
    // kept.
    const size_t value = line.find_first_not_of(" \t", colon + 1);
    return value == std::string::npos ? "" : line.substr(value);
  }
  return "";
}

bool SimRequest::HasHeader(const std::string& name) const {
  for (const std::string& line : headers) {
    const size_t colon = line.find(':');
    if (colon == name.size() && strncasecmp(line.c_str(), name.c_str(), colon) == 0) return true;
  }
  return false;
}

AgentSim::AgentSim() : process_(std::make_unique<SimProcess>("agent_core.py", "velnor.sock")) {
  work_dir_ = process_->work_dir();
  socket_path_ = process_->socket_path();
  port_ = process_->port();
  control_port_ = process_->control_port();
  pid_ = process_->pid();
}

// Defaulted here rather than in the header, where SimProcess is only declared: unique_ptr needs
// the complete type to delete it.
AgentSim::~AgentSim() = default;

// Built from the listening port, so it does not follow an address set with SetLocation.
std::string AgentSim::Location() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string AgentSim::TempDirectory() const { return ReadyMember("temp_directory"); }
std::string AgentSim::AgentId() const { return ReadyMember("agent_id"); }

void AgentSim::Script(const std::string& pattern, const SimReply& reply) { process_->Script(pattern, reply); }

void AgentSim::Reset() { process_->Reset(); }

std::vector<int> AgentSim::ScriptTimesLeft() const { return process_->ScriptTimesLeft(); }

std::vector<SimRequest> AgentSim::Requests() const { return process_->Requests(); }

std::vector<SimRequest> AgentSim::RequestsTo(const std::string& prefix) const { return process_->RequestsTo(prefix); }

void AgentSim::ClearRequests() { process_->ClearRequests(); }
void AgentSim::StopListening() { process_->StopListening(); }
void AgentSim::StartListening() { process_->StartListening(); }
// Port and Location read this copy, so without the assignment they would go on naming the old
// port.
void AgentSim::StartListeningOnNewPort() { port_ = process_->StartListeningOnNewPort(); }

void AgentSim::SetLocation(const std::string& location) {
  Control("POST", "/control/location", "{\"location\":" + JsonBytes(location) + "}");
}

void AgentSim::SetRegistration(const std::string& registration_json) {
  // The text goes in unquoted as a JSON value, which is how "null" arrives as a null rather than a
  // string. The caller must pass valid JSON.
  Control("POST", "/control/registration", "{\"registration\":" + registration_json + "}");
}

std::string AgentSim::UnitLocation(const std::string& unit) const {
  const picojson::value root = ParseReply(Control("GET", "/control/units"));
  const picojson::object* units = ObjectMember(root, "units");
  // A reply without "units" is an error, whereas a unit that is not listed, or whose location is
  // no string, ends in "".
  if (units == nullptr) throw std::runtime_error("no units in the control reply");
  for (const auto& [name, location] : *units) {
    // Names keep their bytes as one code point each; locations are plain JSON text.
    if (BytesFromJsonText(name) == unit && location.is<std::string>()) return location.get<std::string>();
  }
  return "";
}

void AgentSim::AddUser(const std::string& user, const std::string& password) {
  Control("POST", "/control/users", "{\"user\":" + JsonBytes(user) + ",\"password\":" + JsonBytes(password) + "}");
}

void AgentSim::AcceptBearer(const std::string& token) {
  Control("POST", "/control/bearers", "{\"token\":" + JsonBytes(token) + "}");
}

void AgentSim::AcceptPublicKey(const std::string& pem) {
  Control("POST", "/control/public-keys", "{\"pem\":" + JsonBytes(pem) + "}");
}

void AgentSim::AddClient(const std::string& client_id, const std::string& client_secret) {
  Control("POST", "/control/clients",
          "{\"client_id\":" + JsonBytes(client_id) + ",\"client_secret\":" + JsonBytes(client_secret) + "}");
}

void AgentSim::RejectClients(bool reject) {
  // The explicit std::string is needed because two character pointers cannot be added, and the
  // parentheses because + binds tighter than ?:.
  Control("POST", "/control/reject-clients", std::string("{\"reject\":") + (reject ? "true" : "false") + "}");
}

void AgentSim::RevokeTokens() { Control("POST", "/control/revoke-tokens"); }

void AgentSim::SetTokenLifetime(double seconds) {
  // std::to_string writes six decimals, so 0.5 is sent as 0.500000 and anything below half a
  // millionth becomes 0.
  Control("POST", "/control/token-lifetime", "{\"seconds\":" + std::to_string(seconds) + "}");
}

std::string AgentSim::SignToken(const std::string& claims_json, const std::string& key,
                                const std::string& header_json) {
  // Claims and header are inserted as JSON text and only the key is quoted, so an empty
  // header_json would break the body; pass "{}" for no extras.
  const std::string reply =
      Control("POST", "/control/sign",
              "{\"claims\":" + claims_json + ",\"key\":" + JsonBytes(key) + ",\"header\":" + header_json + "}");
  const picojson::value root = ParseReply(reply);
  const std::string* token = StringMember(root, "token");
  if (token == nullptr) throw std::runtime_error("no token in '" + reply + "'");
  return *token;
}

// Reads from the line the process reported when it became ready, so no control request is made and
// later control changes do not show in the result.
std::string AgentSim::ReadyMember(const std::string& name) const {
  const picojson::value ready = ParseReply(process_->ready_line());
  const std::string* value = StringMember(ready, name);
  if (value == nullptr) throw std::runtime_error("ready line lacks '" + name + "'");
  return BytesFromJsonText(*value);
}

std::string AgentSim::Control(const std::string& method, const std::string& path, const std::string& body) const {
  return process_->Control(method, path, body);
}

}  // namespace tav_test
