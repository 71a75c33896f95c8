// tav request: one authorised round trip of the caller's own, with the body from a file or
// stdin and the reply's body on stdout or in a file.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "body_files.h"
#include "codecs/base64.h"
#include "codecs/utf8.h"
#include "tav_cli.h"

namespace tav_cli {

namespace {

struct {
  std::string method_option;       // -X METHOD
  std::vector<std::string> words;  // [METHOD] PATH
  std::vector<std::string> headers;
  std::optional<std::string> data;  // -d: TEXT, @FILE, @- or -
  std::string output;
  bool include = false;
  bool fail = false;
} request_options;

const char* const kMethods[] = {"GET", "POST", "PUT", "HEAD", "DELETE", "PATCH"};

bool IsMethodName(const std::string& word) {
  for (const char* name : kMethods)
    if (strcasecmp(word.c_str(), name) == 0) return true;
  return false;
}

std::string CheckedMethod(const std::string& method) {
  std::string upper = method;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string list;
  bool known = false, known_in_capitals = false;
  for (const char* name : kMethods) {
    list += (list.empty() ? "" : ", ") + std::string(name);
    known = known || method == name;
    known_in_capitals = known_in_capitals || upper == name;
  }
  if (known) return method;
  throw UsageError{"unknown method '" + method + "'" + (known_in_capitals ? "; did you mean '" + upper + "'?" : "") +
                   " The methods are " + list + "."};
}

// Refused here, before anything is sent: the library would send a path without its
// leading "/" glued to the service's address, and a blank fails only after the retries.
void CheckPath(const std::string& path) {
  if (path.empty() || path[0] != '/')
    throw UsageError{"the path '" + path + "' does not start with '/': give the path on the server, e.g. /api/x?y=1"};
  for (size_t i = 0; i < path.size(); ++i) {
    auto c = static_cast<unsigned char>(path[i]);
    if (c <= 0x20 || c == 0x7f)
      throw UsageError{"the path holds a " + std::string(c == ' ' ? "blank" : "control character") + " at offset " +
                       std::to_string(i) + ": percent-encode it (a blank is %20)"};
  }
}

struct RequestDeleter {
  void operator()(tav_http_request_t* request) const { tav_error_free(tav_http_request_free(request)); }
};
using RequestPtr = std::unique_ptr<tav_http_request_t, RequestDeleter>;
struct ResponseDeleter {
  void operator()(tav_http_response_t* response) const { tav_error_free(tav_http_response_free(response)); }
};
using ResponsePtr = std::unique_ptr<tav_http_response_t, ResponseDeleter>;

RequestPtr NewRequest(const std::string& method, const std::string& path, const char* body, size_t length) {
  if (length >= UINT_MAX)
    throw CommandExit(kExitError,
                      "the body has " + std::to_string(length) + " bytes, more than a request holds (4 GiB)");
  tav_http_request_t* raw = nullptr;
  Check(tav_http_request_alloc(method.c_str(), path.c_str(), body, static_cast<unsigned>(length), &raw));
  return RequestPtr(raw);
}

// The request with its body, as curl's -d takes it: the text itself, @FILE, or @- (and -)
// for stdin. A regular file of @FILE is read as the library sends it (`file` keeps it open
// for the round trip); stdin and other files are copied in.
RequestPtr BuildRequest(const std::string& method, const std::string& path, std::optional<BodyFile>& file) {
  if (!request_options.data) return NewRequest(method, path, nullptr, 0);
  const std::string& data = *request_options.data;
  if (data == "-" || data == "@-") {
    std::string body = ReadStdin(true);
    return NewRequest(method, path, body.data(), body.size());
  }
  if (data.empty() || data[0] != '@') return NewRequest(method, path, data.data(), data.size());
  if (data.size() == 1) throw UsageError{"--data @ names no file: give @FILE, or @- for stdin"};
  const std::string name = data.substr(1);
  const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw CommandExit(kExitFile, "cannot read " + name + ": " + ErrnoText(errno));
  file.emplace(fd, name);
  RequestPtr request = NewRequest(method, path, file->Bytes().data(), file->Bytes().size());
  file->AttachTo(request.get());
  return request;
}

struct Reply {
  std::string headers;  // "Name: value\r\n" each
  const char* body = "";
  size_t body_length = 0;
};

void CollectHeader(const char* name, const char* value, void* user_data) {
  static_cast<Reply*>(user_data)->headers += std::string(name) + ": " + value + "\r\n";
}
// The bytes stay the response's: nothing is copied.
void PointAtBody(const void* body, unsigned length, void* user_data) {
  auto* reply = static_cast<Reply*>(user_data);
  reply->body = static_cast<const char*>(body);
  reply->body_length = length;
}

void WriteAll(int fd, const char* data, size_t length, const std::string& what) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = write(fd, data + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw CommandExit(kExitFile, "cannot write " + what + ": " + ErrnoText(errno));
    done += static_cast<size_t>(n);
  }
}

// Progress of a long transfer on a terminal: one line on stderr, rewritten in place at
// each whole percent, never when stderr is a file or a pipe, or with -q.
class Progress {
 public:
  static constexpr unsigned kShownFrom = 4u << 20;  // bytes

  static bool Wanted() { return !Options().quiet && isatty(STDERR_FILENO) == 1; }
  ~Progress() {
    if (shown_) std::fputc('\n', stderr);
  }

  static void Report(unsigned download_total, unsigned downloaded, unsigned upload_total, unsigned uploaded,
                     unsigned char* /*abort*/, void* user_data) {
    auto* self = static_cast<Progress*>(user_data);
    // The upload shows until the reply's body begins, so that its last line says 100%.
    if (upload_total >= kShownFrom && (uploaded < upload_total || downloaded == 0 || download_total < kShownFrom)) {
      self->Show("sent", uploaded, upload_total);
    } else if (download_total >= kShownFrom) {
      self->Show("received", downloaded, download_total);
    }
  }

 private:
  void Show(const char* what, unsigned done, unsigned total) {
    unsigned percent = static_cast<unsigned>(100.0 * done / total);
    if (shown_ && percent == last_percent_ && what == last_what_) return;
    std::fprintf(stderr, "\rtav: %s %.1f of %.1f MiB (%u%%)  ", what, done / 1048576.0, total / 1048576.0, percent);
    std::fflush(stderr);
    shown_ = true;
    last_percent_ = percent;
    last_what_ = what;
  }

  bool shown_ = false;
  unsigned last_percent_ = 0;
  const char* last_what_ = "";
};

picojson::array HeaderLines(const std::string& headers) {
  picojson::array lines;
  size_t start = 0;
  while (start < headers.size()) {
    size_t end = headers.find("\r\n", start);
    lines.push_back(Str(headers.substr(start, end - start)));
    start = end + 2;
  }
  return lines;
}

int RunRequest() {
  const std::vector<std::string>& words = request_options.words;
  bool method_given = !request_options.method_option.empty();
  if (words.empty()) throw UsageError{"give the PATH, e.g. GET /api/x"};
  if (method_given && words.size() != 1) throw UsageError{"with -X METHOD, give the PATH alone"};
  if (words.size() == 1 && IsMethodName(words[0]))
    throw UsageError{"give the PATH after " + words[0] + ", e.g. " + words[0] + " /api/x"};
  // As curl: a PATH alone is a GET, or a POST with a body.
  std::string method = CheckedMethod(method_given           ? request_options.method_option
                                     : words.size() == 2    ? words[0]
                                     : request_options.data ? "POST"
                                                            : "GET");
  const std::string& path = words.back();
  CheckPath(path);
  std::optional<BodyFile> body_file;
  RequestPtr request = BuildRequest(method, path, body_file);
  for (const std::string& line : request_options.headers) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) throw UsageError{"a header is given as 'Name: value'"};
    std::string name = line.substr(0, colon);
    size_t start = line.find_first_not_of(' ', colon + 1);
    std::string value = start == std::string::npos ? "" : line.substr(start);
    Check(tav_http_request_set_header(request.get(), name.c_str(), value.c_str()));
  }
  const std::string& output = request_options.output;
  std::optional<OutputFile> output_file;
  if (!output.empty()) {
    output_file.emplace(output, TimeoutMs());
    output_file->AttachTo(request.get());
  }
  ClientPtr client = ConnectOrExit();
  tav_http_response_t* raw_response = nullptr;
  {
    std::optional<Progress> progress;
    if (Progress::Wanted()) {
      progress.emplace();
      Check(tav_http_request_set_progress_callback(request.get(), Progress::Report, &*progress));
    }
    ErrorPtr error(tav_client_http_roundtrip_ex(client.get(), request.get(), &raw_response));
    // A file that could not be read or written aborted the round trip: that is the reason.
    if (error && body_file) body_file->ThrowReadFailure();
    if (error && output_file) output_file->ThrowWriteFailure();
    Check(error.release());
  }
  ResponsePtr response(raw_response);
  request.reset();
  int status = 0;
  Check(tav_http_response_get_status_code(response.get(), &status));
  std::string reason;
  ErrorPtr no_reason = TryGetString(
      [&](char* b, unsigned s, unsigned* r) { return tav_http_response_get_status_line(response.get(), b, s, r); },
      &reason);
  Reply reply;
  Check(tav_http_response_enum_headers(response.get(), CollectHeader, &reply));
  Check(tav_http_response_get_body(response.get(), PointAtBody, &reply));
  bool failed = request_options.fail && status >= 400;
  if (!failed && output_file) {
    // A 2xx body went to the file as it came; that of another status is in the response.
    output_file->Append(reply.body, reply.body_length);
    output_file->Commit();
  }
  if (Options().json) {
    picojson::object document;
    document["status"] = picojson::value(static_cast<double>(status));
    document["reason"] = Str(reason);
    document["headers"] = picojson::value(HeaderLines(reply.headers));
    if (!output.empty()) {
      document["body_file"] = Str(output);
    } else {
      std::string body = failed ? "" : std::string(reply.body, reply.body_length);
      bool text = tav::IsUtf8(body);
      document["body"] = text ? Str(body) : Str(tav::Base64Encode(body));
      document["body_encoding"] = Str(text ? "utf-8" : "base64");
    }
    PrintJson(picojson::value(document));
  } else {
    if (request_options.include) {
      std::printf("HTTP %d %s\r\n%s\r\n", status, reason.c_str(), reply.headers.c_str());
      std::fflush(stdout);
    }
    if (!failed && output.empty()) {
      std::fflush(stdout);
      WriteAll(STDOUT_FILENO, reply.body, reply.body_length, "the body to standard output");
    }
  }
  if (failed) throw CommandExit(kExitHttpFail, "the server answered " + std::to_string(status) + " " + reason);
  return kExitOk;
}

}  // namespace

void AddRequestCommand(CLI::App& app) {
  CLI::App* request = app.add_subcommand("request", "send an authorised request and print the reply's body");
  request
      ->add_option("METHOD PATH", request_options.words,
                   "method (GET, POST, PUT, HEAD, DELETE, PATCH) and path; a path alone is a GET, or a POST with -d")
      ->expected(1, 2);
  request->add_option("-X,--request", request_options.method_option, "the method, leaving PATH alone")
      ->type_name("METHOD");
  request->add_option("-H,--header", request_options.headers, "a request header 'Name: value'")->type_name("LINE");
  request
      ->add_option("-d,--data", request_options.data,
                   "the body: TEXT as it is, @FILE (a regular file is streamed, never held in memory), or @- or - "
                   "for stdin")
      ->type_name("TEXT|@FILE|-");
  request
      ->add_option("-o,--output", request_options.output,
                   "write the body to FILE as it arrives instead of stdout; FILE is replaced once it is whole")
      ->type_name("FILE");
  request->add_flag("-i,--include", request_options.include, "print the status line and headers first");
  request->add_flag("-f,--fail", request_options.fail, "exit 22 on a status of 400 or more, printing no body");
  request->callback([] { Choose(RunRequest); });
}

}  // namespace tav_cli
