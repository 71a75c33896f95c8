// tav token --watch FILE: keeps FILE holding a valid token for programs that cannot link the
// library, until SIGTERM or SIGINT.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <optional>

#include "tav_cli.h"

extern char** environ;

namespace tav_cli {

namespace {

struct {
  std::string file;
  std::string refresh_before = "60s";
  std::string exec;
} watch_options;

// Between polls of the library's kept token, and the back-off while no token is to be had.
constexpr int64_t kShortestWaitMs = 1000;
constexpr int64_t kLongestWaitMs = 30000;
constexpr int64_t kLongestPollMs = 3600000;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "90s", "5m", "1500ms", "1h"; a bare number is seconds.
unsigned ParseDuration(const std::string& text) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  const std::string unit = text.substr(digits);
  const struct {
    const char* name;
    unsigned long long ms;
  } units[] = {{"", 1000}, {"ms", 1}, {"s", 1000}, {"m", 60000}, {"h", 3600000}};
  for (const auto& u : units) {
    if (digits == 0 || digits > 9 || unit != u.name) continue;
    const unsigned long long ms = std::stoull(text.substr(0, digits)) * u.ms;
    if (ms == 0 || ms > UINT_MAX) break;
    return static_cast<unsigned>(ms);
  }
  throw UsageError{"--refresh-before '" + text + "' is no duration; give e.g. 90s, 5m or 1500ms (more than 0)"};
}

// CMD split into words at blanks; '...' and "..." group words and a backslash takes the next
// character as it is. No shell: nothing is expanded.
std::vector<std::string> SplitCommand(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0 && c == quote) {
      quote = 0;
    } else if (quote == 0 && (c == '\'' || c == '"')) {
      quote = c;
      in_word = true;
    } else if (c == '\\' && quote != '\'' && i + 1 < text.size()) {
      word += text[++i];
      in_word = true;
    } else if (quote == 0 && (c == ' ' || c == '\t')) {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (quote != 0) throw UsageError{"--exec '" + text + "' leaves a quote open"};
  if (in_word) words.push_back(word);
  if (words.empty()) throw UsageError{"--exec needs a command"};
  return words;
}

std::string UtcTime(int64_t ms) {
  const time_t seconds = static_cast<time_t>(ms / 1000);
  tm parts{};
  char text[64] = "";
  gmtime_r(&seconds, &parts);
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

// The token's "exp" in milliseconds, when it has one.
std::optional<int64_t> ExpiryMs(const std::string& token) {
  picojson::value header, payload;
  if (!DecodeJwt(token, &header, &payload) || !payload.is<picojson::object>()) return std::nullopt;
  const picojson::value& exp = payload.get("exp");
  if (!exp.is<double>()) return std::nullopt;
  return static_cast<int64_t>(exp.get<double>() * 1000);
}

// FILE's folder, held open so that every write and the removal go to the same place.
class TokenFile {
 public:
  explicit TokenFile(const std::string& path) : path_(path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    name_ = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name_.empty() || name_ == "." || name_ == "..") throw UsageError{"--watch '" + path + "' names no file"};
    folder_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_ < 0) throw CommandExit{kExitFile, "cannot open the folder of " + path + ": " + ErrnoText(errno)};
    struct stat info {};
    if (fstat(folder_, &info) == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      // They cannot make the watch write elsewhere, but they can remove the file or, in a
      // sticky folder, keep it from being replaced.
      std::fprintf(stderr, "tav: warning: other users may write the folder %s; they can remove or hold %s\n",
                   folder.c_str(), path.c_str());
    }
  }
  ~TokenFile() { close(folder_); }
  TokenFile(const TokenFile&) = delete;
  TokenFile& operator=(const TokenFile&) = delete;

  // Writes the token beside the file with mode 0600 and renames it over the file: a reader
  // sees the old token or the new one, never a part, and whatever stood at the path (a
  // link included) is replaced, not written through. "" on success, else what failed.
  std::string Replace(const std::string& token) {
    std::string temp;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
      unsigned char random[8];
      if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return "getrandom failed";
      temp = "." + name_ + ".";
      for (unsigned char byte : random) temp += "0123456789abcdef"[byte >> 4], temp += "0123456789abcdef"[byte & 15];
      fd = openat(folder_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0 && errno != EEXIST) return "cannot create a file beside " + path_ + ": " + ErrnoText(errno);
    }
    if (fd < 0) return "cannot create a file beside " + path_ + ": every name tried was taken";
    std::string failure;
    // The umask may have taken more than the mode asked for; the owner must read it.
    if (fchmod(fd, 0600) != 0) failure = "chmod";
    for (size_t done = 0; failure.empty() && done < token.size();) {
      const ssize_t n = write(fd, token.data() + done, token.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) failure = "write";
      done += n > 0 ? static_cast<size_t>(n) : 0;
    }
    if (failure.empty() && fsync(fd) != 0) failure = "fsync";
    if (close(fd) != 0 && failure.empty()) failure = "close";
    if (failure.empty() && renameat(folder_, temp.c_str(), folder_, name_.c_str()) != 0) failure = "rename";
    if (!failure.empty()) {
      const int error = errno;
      unlinkat(folder_, temp.c_str(), 0);
      return "cannot write " + path_ + " (" + failure + "): " + ErrnoText(error);
    }
    // The rename itself lasts only once the folder is on disk.
    fsync(folder_);
    return "";
  }

  // Removes the file; false when it was not there.
  bool Remove() {
    const bool removed = unlinkat(folder_, name_.c_str(), 0) == 0;
    if (removed) fsync(folder_);
    return removed;
  }

 private:
  std::string path_;
  std::string name_;
  int folder_ = -1;
};

// The signals that end the watch, and SIGCHLD for --exec, are blocked and taken only while
// the watch waits, so that a library call or a write is never cut short.
class Signals {
 public:
  Signals() {
    sigemptyset(&set_);
    for (int signal : {SIGTERM, SIGINT, SIGCHLD}) sigaddset(&set_, signal);
    sigprocmask(SIG_BLOCK, &set_, &old_);
  }
  ~Signals() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
  Signals(const Signals&) = delete;
  Signals& operator=(const Signals&) = delete;

  // The signal that came within the time, 0 when none did. SIGCHLD counts only when
  // @p child: the end of a command comes when the watch waits for it.
  int Wait(int64_t ms, bool child = false) {
    const int64_t deadline = NowMs() + ms;
    for (;;) {
      const int64_t left = std::max<int64_t>(0, deadline - NowMs());
      timespec timeout{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000};
      const int signal = sigtimedwait(&set_, nullptr, &timeout);
      if (signal == SIGCHLD && !child) continue;
      if (signal > 0) return signal;
      if (errno != EINTR) return 0;
    }
  }
  const sigset_t& Old() const { return old_; }

 private:
  sigset_t set_;
  sigset_t old_;
};

bool Ends(int signal) { return signal == SIGTERM || signal == SIGINT; }

// Runs CMD and waits for it; true when a signal that ends the watch came meanwhile.
bool RunCommand(const std::vector<std::string>& words, Signals& signals) {
  std::vector<char*> argv;
  for (const std::string& word : words) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The command starts with the signal mask and dispositions tav itself started with.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : {SIGTERM, SIGINT, SIGCHLD}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(&attributes, &signals.Old());
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, argv[0], nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    std::fprintf(stderr, "tav: cannot run %s: %s\n", words[0].c_str(), ErrnoText(error).c_str());
    return false;
  }
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "tav: %s ended with %s %d\n", words[0].c_str(), WIFEXITED(status) ? "status" : "signal",
                     WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
      }
      return false;
    }
    if (Ends(signals.Wait(kLongestWaitMs, true))) return true;
  }
}

// What the watch last wrote and what it has told the operator.
struct WatchState {
  std::string written;                // the token in the file, "" when there is none
  std::optional<int64_t> expires_at;  // its "exp"
  bool outage_reported = false;
  bool short_lived_reported = false;
  int64_t backoff_ms = kShortestWaitMs;
};

const char* FileName() { return watch_options.file.c_str(); }

int64_t NextBackoff(WatchState& state) {
  const int64_t wait_ms = state.backoff_ms;
  state.backoff_ms = std::min(2 * state.backoff_ms, kLongestWaitMs);
  return wait_ms;
}

// No token came: the file keeps the last one until its "exp", then goes, so that no reader
// gets a dead token. How long to wait before asking again.
int64_t AfterFailure(const tav_error_t& error, int64_t now, TokenFile& file, WatchState& state) {
  const bool expired = state.expires_at && now >= *state.expires_at;
  if (!state.written.empty() && expired) {
    file.Remove();
    state.written.clear();
    std::fprintf(stderr, "tav: the token in %s expired and no new one came (%s); the file is removed\n", FileName(),
                 DescribeError(&error).c_str());
    state.outage_reported = true;
  } else if (!state.written.empty() && !state.outage_reported) {
    const std::string until = state.expires_at ? ", valid until " + UtcTime(*state.expires_at) : "";
    std::fprintf(stderr, "tav: could not renew the token (%s); %s keeps the last one%s\n",
                 DescribeError(&error).c_str(), FileName(), until.c_str());
    state.outage_reported = true;
  }
  int64_t wait_ms = NextBackoff(state);
  if (!state.written.empty() && state.expires_at) wait_ms = std::min(wait_ms, *state.expires_at - now);
  return std::max<int64_t>(wait_ms, 0);
}

}  // namespace

void AddTokenWatchOptions(CLI::App& token) {
  CLI::Option* watch =
      token.add_option("--watch", watch_options.file, "keep FILE holding a valid token (mode 0600) until stopped")
          ->type_name("FILE");
  token
      .add_option("--refresh-before", watch_options.refresh_before,
                  "with --watch: renew the token this long before it expires (default 60s; e.g. 90s, 5m, 1500ms)")
      ->type_name("DURATION")
      ->needs(watch);
  token
      .add_option("--exec", watch_options.exec,
                  "with --watch: run CMD after each change of FILE (split at blanks, no shell)")
      ->type_name("CMD")
      ->needs(watch);
}

bool TokenWatchRequested() { return !watch_options.file.empty(); }

int RunTokenWatch(const std::string& scope, bool global) {
  if (Options().json) throw UsageError{"--watch writes the token to FILE; it has no --json output"};
  const unsigned refresh_before_ms = ParseDuration(watch_options.refresh_before);
  const std::vector<std::string> command =
      watch_options.exec.empty() ? std::vector<std::string>() : SplitCommand(watch_options.exec);
  TokenFile file(watch_options.file);
  Signals signals;
  ClientPtr client = ConnectOrExit();
  Check(tav_client_set_token_cache(client.get(), refresh_before_ms));
  const char* scope_arg = scope.empty() ? nullptr : scope.c_str();
  const auto get = [&](char* b, unsigned s, unsigned* r) {
    return global ? tav_client_get_global_auth_token(client.get(), scope_arg, b, s, r)
                  : tav_client_get_auth_token(client.get(), scope_arg, b, s, r);
  };

  WatchState state;
  for (bool first = true;; first = false) {
    std::string token;
    ErrorPtr error = TryGetString(get, &token);
    // Nothing was ever written: a setup that cannot give a token fails at once.
    if (error && first) Check(error.release());
    const int64_t now = NowMs();
    bool renewed = false;
    if (!error && token != state.written) {
      const std::string failure = file.Replace(token);
      if (!failure.empty()) {
        std::fprintf(stderr, "tav: %s\n", failure.c_str());
        if (Ends(signals.Wait(NextBackoff(state)))) return kExitOk;
        continue;
      }
      renewed = true;
      state.written = token;
      state.expires_at = ExpiryMs(token);
      state.backoff_ms = kShortestWaitMs;
      if (state.outage_reported) std::fprintf(stderr, "tav: a new token again; %s renewed\n", FileName());
      state.outage_reported = false;
      if (!Options().quiet) {
        std::fprintf(stderr, "tav: wrote %s%s\n", FileName(),
                     state.expires_at ? (", valid until " + UtcTime(*state.expires_at)).c_str() : "");
      }
      if (state.expires_at && *state.expires_at - now <= refresh_before_ms && !state.short_lived_reported) {
        std::fprintf(stderr, "tav: the token lives no longer than --refresh-before; it is renewed each second\n");
        state.short_lived_reported = true;
      }
      if (!command.empty() && RunCommand(command, signals)) return kExitOk;
    }
    int64_t wait_ms;
    if (error) {
      wait_ms = AfterFailure(*error, now, file, state);
      // The service may have come back elsewhere.
      if (error->code == TAV_ERROR_CONNECTION) ErrorPtr(tav_client_reconnect(client.get()));
    } else if (!state.expires_at) {
      // No expiry to go by: renewed as often as the lead says.
      wait_ms = refresh_before_ms;
    } else {
      const int64_t due = *state.expires_at - refresh_before_ms;
      if (!renewed && now >= due && !state.outage_reported) {
        // The library hands out the kept token when it could not renew it.
        std::fprintf(stderr, "tav: could not renew the token; %s keeps the last one, valid until %s\n", FileName(),
                     UtcTime(*state.expires_at).c_str());
        state.outage_reported = true;
      }
      // Half the way to the renewal at a time, so that the library's jitter decides when.
      wait_ms = std::clamp<int64_t>((due - now) / 2, kShortestWaitMs, kLongestPollMs);
    }
    if (Ends(signals.Wait(wait_ms))) return kExitOk;
  }
}

}  // namespace tav_cli
