/*
 * Runs a Python server script as a child process and controls it over HTTP on the loopback
 * interface. The constructor makes a work directory, spawns the script and reads one JSON line
 * from its standard output, which names the service port and the control port; the control methods
 * work only after that. Script, Reset, the listener calls and the request queries all go through
 * Control, which turns any failure into an exception. JsonBytes and BytesFromJsonText carry raw
 * bytes through JSON in both directions. Terminate undoes everything, both after a failed start
 * and at the end.
 */
#include "support/sim_process.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "api/json.h"
#include "support/tav_test.h"

using namespace tav;

// Handed to posix_spawn, so the child gets the caller's whole environment.
extern char** environ;

namespace tav_test {
namespace {

// A Python start with its imports takes well under a second; the bound only keeps a broken
// stand-in from blocking a test run.
constexpr int kReadyTimeoutMs = 30000;
constexpr long kControlTimeoutMs = 30000;

// curl treats a return value other than the number of bytes offered as a write error and ends the
// transfer.
size_t AppendToString(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

picojson::value ParseObject(const std::string& text, const char* what) {
  picojson::value value;
  std::string error;
  if (!ParseJsonObject(text, value, error)) {
    throw std::runtime_error(std::string(what) + " is not a JSON object: '" + text + "' " + error);
  }
  return value;
}

// picojson returns a null value for an absent member, so the one type check covers a missing
// member as well as one that is not an integer.
int IntMember(const picojson::value& object, const std::string& name) {
  const picojson::value& member = object.get(name);
  if (!member.is<int64_t>()) throw std::runtime_error("ready line lacks '" + name + "'");
  return static_cast<int>(member.get<int64_t>());
}

// Read directly: the stand-in's records carry raw bytes, U+0000 among them, which the
// library's reply accessor refuses.
std::string TextMember(const picojson::value& object, const std::string& name) {
  const picojson::value& member = object.get(name);
  return member.is<std::string>() ? BytesFromJsonText(member.get<std::string>()) : "";
}

// Sends the fields of the reply whether or not the test changed them, so the defaults of SimReply
// apply rather than any the server may have.
std::string ScriptJson(const std::string& pattern, const SimReply& reply) {
  std::string extra = "[";
  for (const std::string& line : reply.extra_headers) {
    // A length above 1 means that something follows the opening bracket, so a comma is due; the
    // first entry gets none.
    if (extra.size() > 1) extra += ",";
    extra += JsonBytes(line);
  }
  extra += "]";
  return "{\"pattern\":" + JsonBytes(pattern) + ",\"reply\":{" + "\"method\":" + JsonBytes(reply.method) +
         ",\"status\":" + std::to_string(reply.status) + ",\"body\":" + JsonBytes(reply.body) +
         ",\"content_type\":" + JsonBytes(reply.content_type) + ",\"domain\":" + JsonBytes(reply.domain) +
         ",\"code\":" + JsonBytes(reply.code) + ",\"debug_msg\":" + JsonBytes(reply.debug_msg) +
         ",\"retry_after_s\":" + std::to_string(reply.retry_after_s) + ",\"extra_headers\":" + extra +
         ",\"delay_ms\":" + std::to_string(reply.delay_ms) + ",\"hang\":" + (reply.hang ? "true" : "false") +
         ",\"drop\":" + (reply.drop ? "true" : "false") + ",\"close\":" + (reply.close ? "true" : "false") +
         ",\"cut_upload_after\":" + std::to_string(reply.cut_upload_after) +
         ",\"pass_through\":" + (reply.pass_through ? "true" : "false") + ",\"times\":" + std::to_string(reply.times) +
         "}}";
}

}  // namespace

SimProcess::SimProcess(const std::string& script, const std::string& socket_name,
                       const std::vector<std::string>& extra_args) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/tav-sim-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  work_dir_ = pattern;
  if (!socket_name.empty()) socket_path_ = work_dir_ + "/" + socket_name;

  // Isolated mode: PYTHON* variables and user site-packages of the caller's environment must
  // not change which modules the system interpreter loads.
  std::vector<std::string> argv = {TAV_PYTHON,   "-I",        std::string(TAV_SOURCE_DIR) + "/sim/" + script,
                                   "--work-dir", work_dir_,   "--remove-work-dir",
                                   "--socket",   socket_path_};
  argv.insert(argv.end(), extra_args.begin(), extra_args.end());
  try {
    Spawn(argv);
    ReadReadyLine();
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the child, the pipe
    // ends and the work directory have to be cleaned up here.
    Terminate();
    throw;
  }
}

SimProcess::~SimProcess() { Terminate(); }

void SimProcess::Spawn(const std::vector<std::string>& argv) {
  // Close-on-exec ends in the parent, so that other children never hold the stdin pipe open
  // and every stand-in sees its stdin close when its own parent goes away.
  int in_pipe[2];
  int out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    // The first pipe is not yet stored in the members, so Terminate would not close it.
    close(in_pipe[0]);
    close(in_pipe[1]);
    throw std::runtime_error("pipe failed");
  }
  // Stored before anything below can throw, so that Terminate finds both ends.
  stdin_fd_ = in_pipe[1];
  stdout_fd_ = out_pipe[0];
  const std::string log_path = work_dir_ + "/sim.log";

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 lack the close-on-exec flag: the child keeps descriptors 0 and 1,
  // while the original pipe ends vanish at the exec.
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  // Standard error goes to a file that ReadReadyLine quotes when the start fails.
  posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> args;
  // These pointers refer to the strings in `argv`, which must stay unchanged until the spawn
  // returns.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  // If the parent kept this write end, a child that dies early would never show as end of file,
  // and ReadReadyLine would sit out its full time limit.
  close(out_pipe[1]);
  // posix_spawn returns the error number itself, so `rc` and not errno is turned into text. pid_
  // is set only after a success, so Terminate has no process to signal otherwise.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + strerror(rc));
  pid_ = pid;
}

void SimProcess::ReadReadyLine() {
  // One deadline covers all reads: if 12 of the 30 seconds are gone, the next poll waits at most
  // 18.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyTimeoutMs);
  std::string line;
  while (line.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd fd = {stdout_fd_, POLLIN, 0};
    // The remaining time is tested first, because a negative time-out would make poll wait without
    // limit.
    if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
      throw std::runtime_error("stand-in did not start in time: " + ReadFile(work_dir_ + "/sim.log"));
    }
    char chunk[4096];
    const ssize_t got = read(stdout_fd_, chunk, sizeof chunk);
    if (got <= 0) {
      throw std::runtime_error("stand-in ended before it was ready: " + ReadFile(work_dir_ + "/sim.log"));
    }
    // The line may arrive in pieces, so chunks are collected until a newline turns up.
    line.append(chunk, static_cast<size_t>(got));
  }
  close(stdout_fd_);
  stdout_fd_ = -1;
  // Whatever follows the first newline is dropped, and nothing reads the pipe afterwards.
  ready_line_ = line.substr(0, line.find('\n'));
  const picojson::value ready = ParseObject(ready_line_, "ready line");
  port_ = IntMember(ready, "port");
  control_port_ = IntMember(ready, "control_port");
}

// May run more than once: descriptors and pid go back to -1 after use.
void SimProcess::Terminate() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (stdout_fd_ >= 0) close(stdout_fd_);
  stdin_fd_ = stdout_fd_ = -1;
  // The guard is essential: kill with a pid of -1 would signal every process the user may signal.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // With WNOHANG, waitpid returns 0 while the child is running; its pid or an error ends the
    // loop.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        // Waits without limit, as SIGKILL cannot be caught, and reaps the child so that no zombie
        // stays behind.
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
  }
  std::error_code ignored;
  // Comes after the child's end, so that it cannot write into the directory any more. The overload
  // with an error code does not throw for file system errors, which matters inside a destructor.
  std::filesystem::remove_all(work_dir_, ignored);
}

std::string SimProcess::Control(const std::string& method, const std::string& path, const std::string& body) const {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) throw std::runtime_error("curl_easy_init failed");
  std::string reply;
  const std::string url = "http://127.0.0.1:" + std::to_string(control_port_) + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // proxies from the environment never apply
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kControlTimeoutMs);
  // Keeps curl from using signals for its time-outs, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &AppendToString);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  if (!body.empty()) {
    // curl does not copy the body, so it must live until the transfer is done. The explicit size
    // lets it contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The status has to be read before this line, and both checks follow it, so the handle is
  // released on failures too.
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    throw std::runtime_error("control " + method + " " + path + " failed: " + curl_easy_strerror(rc));
  }
  if (status != 200) {
    throw std::runtime_error("control " + method + " " + path + " answered " + std::to_string(status) + ": " + reply);
  }
  return reply;
}

void SimProcess::Script(const std::string& pattern, const SimReply& reply) const {
  Control("POST", "/control/scripts", ScriptJson(pattern, reply));
}

void SimProcess::Reset() const { Control("POST", "/control/reset"); }

std::vector<int> SimProcess::ScriptTimesLeft() const {
  const picojson::value reply = ParseObject(Control("GET", "/control/scripts"), "script list");
  std::vector<int> left;
  // A reply without the array gives an empty result instead of an exception.
  if (!reply.get("scripts").is<picojson::array>()) return left;
  for (const picojson::value& script : reply.get("scripts").get<picojson::array>())
    left.push_back(IntMember(script, "times"));
  return left;
}

std::vector<SimRequest> SimProcess::Requests() const {
  return ParseRecordedRequests(Control("GET", "/control/requests"));
}

std::vector<SimRequest> SimProcess::RequestsTo(const std::string& prefix) const {
  std::vector<SimRequest> matching;
  // The loop keeps the returned vector alive until its end, so matching entries can be moved out
  // of it.
  for (SimRequest& request : Requests()) {
    if (request.target.compare(0, prefix.size(), prefix) == 0) matching.push_back(std::move(request));
  }
  return matching;
}

void SimProcess::ClearRequests() const { Control("DELETE", "/control/requests"); }
void SimProcess::StopListening() const { Control("POST", "/control/listeners/stop"); }
void SimProcess::StartListening() const { Control("POST", "/control/listeners/start"); }

int SimProcess::StartListeningOnNewPort() {
  // port_ changes here, so URLs built from the earlier value no longer fit; the control port stays
  // the same.
  port_ =
      IntMember(ParseObject(Control("POST", "/control/listeners/start", "{\"new_port\":true}"), "start reply"), "port");
  return port_;
}

std::string JsonBytes(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Two bytes are enough for 0x80 to 0xff: 0xe9 becomes 0xc3 0xa9.
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out + "\"";
}

// Reverses JsonBytes once the JSON parser has resolved the escapes. It is exact for code points up
// to U+00FF; higher ones do not fit into a byte.
std::string BytesFromJsonText(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0xc0 && c < 0xe0 && i + 1 < text.size()) {
      // Takes two bytes and steps over the second: 0xc3 0xa9 gives 0xc0 | 0x29, which is 0xe9. A
      // lead byte at the very end of the text is copied as it is.
      out += static_cast<char>(((c & 0x1f) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3f));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::vector<SimRequest> ParseRecordedRequests(const std::string& json) {
  const picojson::value root = ParseObject(json, "request list");
  const picojson::value& list = root.get("requests");
  // Only a missing list is an error; fields missing from a single record leave an empty string or
  // the default of SimRequest.
  if (!list.is<picojson::array>()) throw std::runtime_error("request list lacks 'requests'");
  std::vector<SimRequest> requests;
  for (const picojson::value& item : list.get<picojson::array>()) {
    SimRequest request;
    request.listener = TextMember(item, "listener");
    request.method = TextMember(item, "method");
    request.target = TextMember(item, "target");
    request.body = TextMember(item, "body");
    const picojson::value& headers = item.get("headers");
    if (headers.is<picojson::array>()) {
      for (const picojson::value& line : headers.get<picojson::array>()) {
        if (line.is<std::string>()) request.headers.push_back(BytesFromJsonText(line.get<std::string>()));
      }
    }
    const picojson::value& received = item.get("received_at");
    // picojson's test for double accepts integers too, so a whole number of seconds is read as
    // well.
    if (received.is<double>()) request.received_at = received.get<double>();
    const picojson::value& connection = item.get("connection");
    if (connection.is<double>()) request.connection = static_cast<int>(connection.get<double>());
    requests.push_back(std::move(request));
  }
  return requests;
}

}  // namespace tav_test
