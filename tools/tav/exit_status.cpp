// The command's exit status by the class of a failure, so that a script can tell a time-out
// from a refusal, and the table that --help and tav(1) give of them.
#include <cctype>
#include <cstring>

#include "tav_cli.h"

namespace tav_cli {

// clang-format off
const ExitClass kExitClasses[] = {
    {kExitOk, "success"},
    {kExitError, "any other failure: a failed check or verification, an error record of no class below"},
    {kExitUsage, "a usage error, also a configuration key that names a map or runs through a value"},
    {kExitKeyNotFound, "config: no such key"},
    {kExitFile, "a file that cannot be read or written, or a configuration file that does not parse"},
    {kExitConnection, "the connection failed: no service at the socket, permission denied, a server not reached, "
                      "a certificate that does not verify"},
    {kExitTimeout, "a time-out"},
    {kExitRefused, "authentication or credentials refused"},
    {kExitServer, "the server answered with an error, or with a reply that cannot be used"},
    {kExitHttpFail, "request --fail got a status of 400 or more"},
};
// clang-format on
const size_t kExitClassCount = sizeof kExitClasses / sizeof kExitClasses[0];

std::string ExitStatusText() {
  std::string text = "Exit status:";
  for (size_t i = 0; i < kExitClassCount; ++i)
    text += std::string(i == 0 ? " " : "; ") + std::to_string(kExitClasses[i].status) + " " + kExitClasses[i].meaning;
  return text + ".";
}

namespace {

// "can't <verb> '<path>'" where the library names a file it could not read, save, write or
// lock; it may follow the text of an operation ("can't save a registration data: can't ...").
bool NamesAFileItCouldNot(const std::string& message) {
  for (size_t at = message.find("can't "); at != std::string::npos; at = message.find("can't ", at + 1)) {
    if (at != 0 && (at < 2 || message.compare(at - 2, 2, ": ") != 0)) continue;
    size_t end = at + std::strlen("can't ");
    while (end < message.size() && std::islower(static_cast<unsigned char>(message[end])) != 0) ++end;
    if (message.compare(end, 2, " '") == 0) return true;
  }
  // "'<path>' is not a regular file", "'<path>' is larger than 16 MiB"
  return !message.empty() && message[0] == '\'' &&
         (message.find("' is not a regular file") != std::string::npos ||
          message.find("' is larger than ") != std::string::npos);
}

}  // namespace

bool IsFileFailure(const tav_error_t* error) {
  const std::string message = error->message != nullptr ? error->message : "";
  if (message.find("Failed to parse config") != std::string::npos) return true;
  return error->code == TAV_ERROR_INTERNAL && NamesAFileItCouldNot(message);
}

int ExitStatusOf(const tav_error_t* error) {
  if (error == nullptr) return kExitOk;
  // A time-out is a failed connection to the library (code 3), but a script waits longer or
  // gives up on it, where it would check the address of one refused.
  if (tav_error_timed_out(error) != 0) return kExitTimeout;
  if (IsFileFailure(error)) return kExitFile;
  switch (error->code) {
    case TAV_ERROR_CONNECTION:
      return kExitConnection;
    case TAV_ERROR_CREDENTIALS:
      return kExitRefused;
    case TAV_ERROR_BAD_RESPONSE:
    case TAV_ERROR_SERVER:
    case TAV_ERROR_CLIENT_REQUEST:
      return kExitServer;
    default:
      break;
  }
  if (error->http_status == 401 || error->http_status == 403) return kExitRefused;
  return error->http_status != 0 ? kExitServer : kExitError;
}

}  // namespace tav_cli
