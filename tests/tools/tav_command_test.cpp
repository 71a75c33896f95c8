// The tav command, run as a program against the stand-in services.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "api/json.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_sim.h"
#include "support/body_streams.h"
#include "support/mgmt_sim.h"
#include "support/tav_test.h"
#include "support/unprivileged.h"
#include "tav.h"

using namespace tav;

// The environment of the test process as POSIX exposes it, an array that a null pointer ends.
// ChildEnv copies its entries.
extern char** environ;

namespace {

using tav_test::AgentSim;
using tav_test::MgmtSim;
using tav_test::ReadFile;
using tav_test::SimReply;
using tav_test::TempDir;
using tav_test::WriteFile;

// What a finished run left behind. Child::Wait fills it in: status is the exit code, or 128 plus
// the signal number when a signal ended the run, so 137 after SIGKILL.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// The environment of the command: the test's own, without the variables that steer the
// library or the command's defaults, plus the given ones.
std::vector<std::string> ChildEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    // rfind with position 0 matches only at the start of the entry. Without this filter a TAV_JSON
    // or TAV_HOME in the developer's shell would change what the tests see. The given entries are
    // added after the filter, so a test can still set such variables.
    if (entry.rfind("VEL_", 0) == 0 || entry.rfind("VELNOR_", 0) == 0 || entry.rfind("TAV_", 0) == 0) continue;
    env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// A started tav process with pipes to its stdin, stdout and stderr.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
        const std::string& program = TAV_CLI) {
    // Every pipe end is close-on-exec. The copies that dup2 makes in the child do not have that
    // flag, so only descriptors 0, 1 and 2 survive into the program. The fourth pipe carries no
    // data: its write end closes when the exec succeeds, and WaitForExec waits for just that.
    int in[2], out[2], err[2], exec_done[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC) || pipe2(exec_done, O_CLOEXEC))
      throw std::runtime_error("pipe");
    std::vector<std::string> argv_text = {program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text = ChildEnv(env);
    std::vector<char*> argv, envp;
    // argv and envp point into the strings of argv_text and env_text, so those vectors must not
    // change from here to the exec. Both arrays are built before the fork, which leaves the child
    // only dup2 and execve to do.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      execve(argv[0], argv.data(), envp.data());
      // Reached only when execve fails. _exit skips the exit handlers and buffered output that the
      // child inherited from the test program, and 127 is the status a shell gives for a command
      // it cannot find.
      _exit(127);
    }
    // The parent gives up the child's ends. Holding on to out[1] or err[1] would keep Wait from
    // seeing the end of the output, and holding exec_done[1] would block WaitForExec for good.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    close(exec_done[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
    exec_done_ = exec_done[0];
  }
  // Reaps a child the test did not wait for. Wait sets pid_ to -1, so a run that was already
  // collected is not waited for twice. No watchdog applies here.
  ~Child() {
    if (pid_ > 0) Wait();
  }

  int pid() const { return pid_; }
  // Returns once the child has replaced itself with tav (its copy of the pipe closes then).
  void WaitForExec() {
    char byte;
    while (read(exec_done_, &byte, 1) < 0 && errno == EINTR) {
    }
  }
  // write may take only part of the text, so the loop continues from where it stopped. The call
  // blocks once the pipe is full, and the command's output is not read meanwhile, so this suits
  // short inputs. stdin stays open until Wait closes it.
  void Write(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = write(stdin_, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  // Reads stderr while the command runs until it holds the text; false when it has not come
  // within a minute, which only a hung command takes. Wait() hands it all out in the end.
  bool AwaitErr(const std::string& text) {
    // The text read here is kept in err_, so a later call finds what an earlier one already
    // received, and Wait starts its result with it. stdout is not read in the meantime.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    char buffer[4096];
    while (err_.find(text) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd fd = {stderr_, POLLIN, 0};
      // A negative time-out would make poll wait without limit, so a deadline that has passed is
      // turned into 0, which looks once and returns.
      const int ready = poll(&fd, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      const ssize_t n = read(stderr_, buffer, sizeof buffer);
      if (n <= 0) return false;
      err_.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }

  // @p watchdog_ms > 0: a run still going then is killed (exit 128 + SIGKILL), so that a
  // command that hangs fails its test instead of stopping the suite.
  Outcome Wait(int watchdog_ms = -1) {
    Outcome run;
    run.err = err_;
    // Closing stdin gives the command its end of input. A command that reads stdin to the end
    // would otherwise not finish, and this loop would wait for it.
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    pollfd fds[2] = {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}};
    int open_count = 2;
    char buffer[4096];
    while (open_count > 0) {
      // Both pipes are watched together so that the command cannot block on a full stderr while
      // the test reads stdout, or the other way round. The time-out starts anew with each poll, so
      // it measures how long both pipes stay silent.
      int ready = poll(fds, 2, watchdog_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        kill(pid_, SIGKILL);
        // After the kill the loop goes on without a limit and reads what is left in the pipes. The
        // death of the process closes its ends, which brings the end of file on both.
        watchdog_ms = -1;
        continue;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          (i == 0 ? run.out : run.err).append(buffer, static_cast<size_t>(n));
        } else {
          close(fds[i].fd);
          // poll ignores an entry whose descriptor is -1, so a finished pipe no longer wakes the
          // loop while the other one is still open.
          fds[i].fd = -1;
          --open_count;
        }
      }
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    close(exec_done_);
    // WEXITSTATUS means something only for a normal exit. A run that a signal ended is mapped as a
    // shell does it: signal 9 becomes 128 + 9 = 137.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
  }

 private:
  int pid_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1, exec_done_ = -1;
  std::string err_;  // read by AwaitErr
};

// The usual way to run the command to its end: the input is written first, then Wait closes stdin
// and collects the output. It has no watchdog; tests that expect a possible hang use Child
// directly.
Outcome Tav(const std::vector<std::string>& args, const std::string& input = "",
            const std::vector<std::string>& env = {}, const std::string& program = TAV_CLI) {
  Child child(args, env, program);
  child.Write(input);
  return child.Wait();
}

std::string Describe(const Outcome& run) {
  return "exit " + std::to_string(run.status) + "\nstdout:\n" + run.out + "\nstderr:\n" + run.err;
}

picojson::value Json(const std::string& text) {
  picojson::value value;
  // picojson returns an empty text on success. A parse error fails the test but does not stop it,
  // and the caller then goes on with the value as it stands, which is why later checks use Member
  // where a failure is likely.
  std::string error = picojson::parse(value, text);
  EXPECT_EQ(error, "") << text;
  return value;
}

// The member of an object; null for anything else, which the caller's check then reports.
picojson::value Member(const picojson::value& value, const std::string& name) {
  // picojson's get requires an object and raises an error on any other type. With this guard a
  // reply of the wrong shape fails an expectation instead of ending the test early. A name the
  // object lacks also gives null.
  return value.is<picojson::object>() ? value.get(name) : picojson::value();
}

// The argument table: usage errors exit 2 and say what is wrong; help and version exit 0.
TEST(TavArguments, HelpVersionAndUsageErrors) {
  // Each row holds the arguments, the expected exit status and a text that must appear in stdout
  // and in stderr. An empty text is found in any output, so an empty column checks nothing.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"--help"}, 0, "Subcommands:", ""},
      {{"config", "--help"}, 0, "delete", ""},
      {{"--version"}, 0, std::string("tav ") + TAV_VERSION, ""},
      {{}, 2, "", "'tav' needs one of: check, status"},
      {{"bogus"}, 2, "", "unknown command 'bogus'\nusage: tav [global options] {check|"},
      {{"stauts"}, 2, "", "unknown command 'stauts'; did you mean 'status'?"},
      {{"config", "gett", "x"}, 2, "", "unknown subcommand 'gett'; did you mean 'get'?\nusage: tav config {get|set"},
      {{"--jsn", "status"}, 2, "", "unknown option '--jsn'; did you mean '--json'?"},
      {{"status", "extra"}, 2, "", "unexpected argument 'extra'\nusage: tav status"},
      {{"token", "--scope"}, 2, "", "--scope needs a value"},
      {{"ready"}, 2, "", "missing --port"},
      {{"ready", "--port", "0"}, 2, "", "invalid value for --port"},
      {{"ready", "--port", "abc"},
       2,
       "",
       "invalid value for --port: value abc not in range 1 to 65535\nusage: tav ready"},
      {{"request", "GET"}, 2, "", "give the PATH after GET"},
      {{"request", "-X", "GET"}, 2, "", "give the PATH, e.g. GET /api/x"},
      {{"request", "get", "/x"}, 2, "", "unknown method 'get'; did you mean 'GET'?"},
      {{"request", "FOO", "/x"}, 2, "", "The methods are GET, POST, PUT, HEAD, DELETE, PATCH."},
      {{"request", "GET", ""}, 2, "", "the path '' does not start with '/'"},
      {{"request", "GET", "http://x/echo/a"}, 2, "", "the path 'http://x/echo/a' does not start with '/'"},
      {{"request", "GET", "/echo/a b"}, 2, "", "the path holds a blank at offset 7"},
      {{"request", "GET", "/echo/a\tb"}, 2, "", "a control character at offset 7"},
      {{"request", "-X", "PUT", "/a", "/b"}, 2, "", "with -X METHOD, give the PATH alone"},
      {{"--log-level", "7", "status"}, 2, "", "--log-level"},
      {{"--password", "hunter2", "token"}, 2, "", "--password-stdin"},
      {{"register", "basic", "--user", "u", "--password", "hunter2", "--server", "s"}, 2, "", "--password-stdin"},
      {{"--client-secret", "hunter2", "token"}, 2, "", "--client-secret-env"},
      {{"--user", "u", "token"}, 2, "", "give the password in exactly one way"},
      {{"--user", "u", "--password-stdin", "--password-env", "X", "token"}, 2, "", "exactly one way"},
      {{"--user", "u", "--keypair", "k", "--password-stdin", "token"}, 2, "", "choose one connect method"},
      {{"--user", "u", "--password-file", "/nonexistent/pw", "token"}, 2, "", "cannot read the password file"},
      {{"--user", "u", "--password-env", "TAV_TEST_UNSET", "token"}, 2, "", "TAV_TEST_UNSET holding the password"},
      {{"--user", "u", "--password-file", "/dev/null", "token"}, 2, "", "the password is empty"},
      {{"--client-id", "c", "--client-secret-file", "/dev/null", "token"}, 2, "", "the client secret is empty"},
      {{"env"}, 2, "", "env needs the unit's name: tav --unit NAME env"},
      {{"config", "set", "velnor", "x"}, 2, "", "names a whole file"},
      {{"config", "delete", "velnor/"}, 2, "", "names a whole file"},
      {{"config", "set", "velnor//c", "1"}, 2, "", "'velnor//c' has an empty path component between 'velnor' and 'c'"},
      {{"config", "get", "velnor/a//b"}, 2, "", "empty path component between 'a' and 'b'"},
      {{"config", "delete", "velnor/a/b/"}, 2, "", "'velnor/a/b/' has an empty path component after 'b'"},
      {{"config", "get", "velnor/a///b"}, 2, "", "empty path component after 'a'"},
      {{"config", "get", "bogus/x"}, 2, "", "'bogus' names no configuration; a key starts with one of velnor, info"},
      {{"config", "set", "velnor/a"}, 2, "", "give the value"},
      {{"request", "POST", "/echo", "--data", "@"}, 2, "", "--data @ names no file: give @FILE, or @- for stdin"},
      {{"proxy", "set"}, 2, "", "proxy set changes nothing without --http, --https or --no-proxy"},
      {{"proxy", "--files", "set"}, 2, "", "changes nothing"},
      {{"proxy", "--files", "set", "--http", "proxy:3128"}, 2, "", "--http 'proxy:3128' is no proxy URL"},
      {{"proxy", "--files", "set", "--https", "ftp://p:21"}, 2, "", "--https 'ftp://p:21' is no proxy URL"},
      {{"verify", "--scope", ""}, 2, "", "--scope '' names no part"},
      {{"verify", "--scope", ":"}, 2, "", "--scope ':' names no part"},
      {{"verify", "--scope", ":::"}, 2, "", "names no part"},
      {{"verify", "--scope", "t1:r:rn:rp:x"}, 2, "", "more than the four parts TID:ROLE:RN:RP"},
      {{"verify", "--help"}, 0, "an empty part (as in t1::rn) accepts any value", ""},
      {{"token", "--refresh-before", "5s"}, 2, "", "--refresh-before requires --watch"},
      {{"token", "--watch", "t", "--refresh-before", "5x"}, 2, "", "--refresh-before '5x' is no duration"},
      {{"token", "--watch", "t", "--refresh-before", "0ms"}, 2, "", "is no duration; give e.g. 90s"},
      {{"token", "--watch", "t", "--exec", "cat 'x"}, 2, "", "--exec 'cat 'x' leaves a quote open"},
      {{"token", "--watch", "t", "--exec", " "}, 2, "", "--exec needs a command"},
      {{"token", "--watch", "/"}, 2, "", "--watch '/' names no file"},
      // The serverless client keeps the HTTP proxy alone: nothing else is taken to be lost.
      {{"--serverless", "proxy", "set", "--no-proxy", "localhost"},
       2,
       "",
       "the serverless client keeps only the HTTP proxy: --no-proxy would not be saved"},
      {{"--serverless", "proxy", "set", "--http", "http://p:1", "--https", ""}, 2, "", "--https would not be saved"},
  };
  for (const auto& c : cases) {
    Outcome run = Tav(c.args);
    std::string args;
    for (const auto& a : c.args) args += a + " ";
    EXPECT_EQ(run.status, c.status) << args << Describe(run);
    EXPECT_NE(run.out.find(c.out), std::string::npos) << args << Describe(run);
    EXPECT_NE(run.err.find(c.err), std::string::npos) << args << Describe(run);
    // A refused secret is never echoed back.
    EXPECT_EQ(run.err.find("hunter2"), std::string::npos) << args;
    // Rows that succeed print help or a version, not an error, so the JSON failure checks do not
    // fit them. Their JSON form is checked after the loop.
    if (c.status == 0) continue;
    // With --json the failure is the one document on stdout, its description the line on
    // stderr.
    std::vector<std::string> with_json = {"--json"};
    // The option goes in front of the row's own arguments because it is a global one, given before
    // the command.
    with_json.insert(with_json.end(), c.args.begin(), c.args.end());
    run = Tav(with_json);
    EXPECT_EQ(run.status, c.status) << args << Describe(run);
    const picojson::value error = Member(Json(run.out), "error");
    EXPECT_EQ(Member(error, "exit_status").to_str(), std::to_string(c.status)) << args << run.out;
    EXPECT_TRUE(Member(error, "message").is<std::string>() && !Member(error, "message").to_str().empty())
        << args << run.out;
    // The usage lines follow the message on stderr, so only its first line is compared, with the
    // program's prefix put in front of the description.
    EXPECT_EQ("tav: " + Member(error, "description").to_str(), run.err.substr(0, run.err.find('\n')))
        << args << run.out;
  }
  // Help and version too are one document with --json.
  EXPECT_EQ(Json(Tav({"--json", "--version"}).out).get("version").to_str(), TAV_VERSION);
  EXPECT_NE(Json(Tav({"--json", "config", "--help"}).out).get("help").to_str().find("Examples:"), std::string::npos);
}

// Runs a shell command line; its standard output.
std::string ShellOutput(const std::string& command) {
  // Gives an empty text when the shell cannot be started. The exit status of the command is
  // ignored, and its stderr goes to that of the test, so callers judge the standard output alone.
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

// The completion scripts complete commands, subcommands and options at each level, and
// file names after an option that takes one.
TEST(TavCompletion, BashAndZshCompleteEachLevel) {
  TempDir scratch;
  WriteFile(scratch.File("tav.bash"), Tav({"completion", "bash"}).out);
  WriteFile(scratch.File("_tav"), Tav({"completion", "zsh"}).out);
  WriteFile(scratch.File("data-file"), "");
  // A small driver that plays bash's part. Its first argument is the completion script; the rest
  // become COMP_WORDS, with COMP_CWORD as the index of the last word. For "tav config g" that
  // index is 2. After _tav has run, it prints the candidates one per line.
  WriteFile(scratch.File("complete.bash"),
            "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _tav; "
            "printf '%s\\n' \"${COMPREPLY[@]}\"\n");
  auto bash = [&](const std::string& words) {
    return ShellOutput("bash " + scratch.File("complete.bash") + " " + scratch.File("tav.bash") + " " + words);
  };
  EXPECT_EQ(bash("tav con"), "config\n");
  EXPECT_EQ(bash("tav config g"), "get\n");
  EXPECT_EQ(bash("tav --json proxy set --no"), "--no-proxy\n");
  EXPECT_EQ(bash("tav request --data " + scratch.File("data-")), scratch.File("data-file") + "\n");
  // With no candidates the driver's printf still runs its format once, so an empty result shows up
  // as a single line break.
  EXPECT_EQ(bash("tav bogus g"), "\n") << "a word that is no command is no level";
  EXPECT_NE(bash("tav ''").find("completion\n"), std::string::npos);

  Outcome syntax = Tav({"completion", "fish"});
  EXPECT_EQ(syntax.status, 2) << Describe(syntax);
  // The skip comes after the bash checks, so these count on a machine without zsh too.
  if (ShellOutput("command -v zsh").empty()) GTEST_SKIP() << "zsh is not installed";
  // compadd and _files stand in for zsh's completion system: they print what they are given.
  auto zsh = [&](const std::string& words) {
    // -f keeps the user's startup files out. CURRENT is the number of words because zsh counts
    // array elements from 1, so it points at the last word. The replacement compadd drops its
    // first argument and prints the others without filtering by prefix, which is why "g" below
    // yields set and delete as well as get.
    return ShellOutput("zsh -fc 'compadd() { shift; print -l -- \"$@\"; }; _files() { print FILES; }; words=(" + words +
                       "); CURRENT=${#words}; source " + scratch.File("_tav") + "'");
  };
  EXPECT_NE(zsh("tav config g").find("get\nset\ndelete\n"), std::string::npos) << zsh("tav config g");
  EXPECT_EQ(zsh("tav --home x"), "FILES\n");
}

// Reads a FIFO from before any writer comes until Finish, whatever writers do meanwhile: a
// writer neither waits for a reader nor blocks on a full pipe, and one that never comes
// leaves it waiting for Finish alone.
class FifoReader {
 public:
  // With O_NONBLOCK, opening a FIFO for reading returns at once even when no writer exists. The
  // thread starts in the constructor's body, after both descriptors it uses have been set.
  explicit FifoReader(const std::string& path)
      : fifo_(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)), stop_(eventfd(0, EFD_CLOEXEC)) {
    EXPECT_GE(fifo_, 0) << path << ": " << std::strerror(errno);
    thread_ = std::thread([this] { Run(); });
  }
  // Covers a test that leaves early, for example through a failed assertion. Destroying a
  // std::thread that is still joinable would end the whole program. After an explicit Finish the
  // thread is no longer joinable, so nothing happens twice.
  ~FifoReader() {
    if (thread_.joinable()) Finish();
  }
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;

  // What was read; called once the writer has ended.
  std::string Finish() {
    // An eventfd takes writes of eight bytes. The value stays readable, so the thread sees the
    // request even if it is busy draining the pipe at that moment.
    const uint64_t one = 1;
    EXPECT_EQ(write(stop_, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    // The join comes before the closes and the return: until the thread has ended it may still use
    // both descriptors and append to bytes_, which has no lock.
    thread_.join();
    close(fifo_);
    close(stop_);
    return bytes_;
  }

 private:
  // Drains what the pipe holds; false once no writer is left.
  bool Drain() {
    char buffer[65536];
    for (;;) {
      const ssize_t n = read(fifo_, buffer, sizeof buffer);
      if (n > 0) {
        bytes_.append(buffer, static_cast<size_t>(n));
      } else {
        // A read of 0 means that the last writer has closed its end. EAGAIN means that the pipe is
        // empty for now but a writer still has it open, so the thread goes on watching it.
        return n < 0 && (errno == EAGAIN || errno == EINTR);
      }
    }
  }
  void Run() {
    // Starts as true although no writer has come yet. Linux reports a hang-up on a FIFO only after
    // a writer has opened and closed it, so the poll simply sleeps until then.
    bool writers = fifo_ >= 0;
    for (;;) {
      // Once the writers are gone, poll would report the hang-up again and again and the loop
      // would spin. The entry is therefore switched off with -1, and the thread sleeps until
      // Finish signals stop_.
      pollfd fds[2] = {{writers ? fifo_ : -1, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) {
        // A last look, since bytes may have arrived together with the stop signal or after the
        // FIFO was switched off above.
        if (fifo_ >= 0) Drain();
        return;
      }
      if (fds[0].revents != 0) writers = Drain();
    }
  }

  int fifo_, stop_;
  std::string bytes_;
  std::thread thread_;
};

class TavService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim_ = new AgentSim(); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  TavService() { sim_->Reset(); }

  static AgentSim& Sim() { return *sim_; }
  // The global options that point tav at the stand-in.
  std::vector<std::string> With(const std::vector<std::string>& args) const {
    // These are global options and stand before the command. Their order matters to the tests that
    // replace one in place: index 1 is the home folder and index 3 the socket path.
    std::vector<std::string> all = {"--home", home_.path(), "--socket",  Sim().SocketPath(),
                                    "--unit", "tool-unit",  "--timeout", "3000"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  // Asks the command for a token and returns the first line it printed, without the line break. A
  // failed run fails the test and gives whatever stdout held.
  std::string Token() const {
    Outcome run = Tav(With({"token"}));
    EXPECT_EQ(run.status, 0) << Describe(run);
    return run.out.substr(0, run.out.find('\n'));
  }

  TempDir home_;
  static AgentSim* sim_;
};
AgentSim* TavService::sim_ = nullptr;

// Without a registration the check still exits 0, since a warning is not a failure. With one in
// place each step has to be ok. The test also covers the JSON form and the silent form.
TEST_F(TavService, CheckPassesAndGivesItsStepsAsJson) {
  Outcome run = Tav(With({"check"}));
  EXPECT_EQ(run.status, 0) << Describe(run);
  std::istringstream lines(run.out);
  std::string line, last;
  int count = 0;
  while (std::getline(lines, line)) {
    // Each line is checked one round late, when the next one has been read. This way the last
    // line, the summary, is not held to the format of a step.
    if (!last.empty()) {
      EXPECT_TRUE(last.rfind("ok  ", 0) == 0 || last.rfind("warn", 0) == 0) << last;
    }
    last = line;
    ++count;
  }
  // Ten steps and the summary line. The summary has to agree with that: 9 ok and 1 warn make 10.
  EXPECT_EQ(count, 11);
  EXPECT_EQ(last, "9 ok, 1 warn, 0 fail");
  EXPECT_NE(run.out.find("warn  registration"), std::string::npos) << run.out;

  // A registration removes the reason for the one warning, so the loop below can ask for "ok" from
  // each step.
  Sim().SetRegistration(R"({"server": "https://mgmt.example"})");
  run = Tav(With({"--json", "check"}));
  EXPECT_EQ(run.status, 0) << Describe(run);
  picojson::value steps = Json(run.out);
  ASSERT_TRUE(steps.is<picojson::array>()) << run.out;
  std::vector<std::string> names;
  for (const auto& step : steps.get<picojson::array>()) {
    ASSERT_TRUE(step.get("step").is<std::string>() && step.get("reason").is<std::string>() &&
                step.get("fix").is<std::string>());
    EXPECT_EQ(step.get("result").to_str(), "ok") << step.serialize();
    names.push_back(step.get("step").to_str());
  }
  // The order counts as well as the names: the steps run in this order, and the next test relies
  // on the same ten names.
  EXPECT_EQ(names, (std::vector<std::string>{"home", "files", "socket", "status", "location", "connect", "token",
                                             "keys", "clock", "registration"}));
  EXPECT_NE(steps.get<picojson::array>().back().get("reason").to_str().find("https://mgmt.example"), std::string::npos);

  // -q: the exit status alone, passing or failing.
  run = Tav(With({"-q", "check"}));
  EXPECT_EQ(run.status, 0) << Describe(run);
  EXPECT_EQ(run.out + run.err, "");
  TempDir scratch;
  // No socket exists in the scratch folder, so the check fails. It still prints nothing, and the
  // exit status is the one sign of the failure.
  run = Tav({"-q", "--home", home_.path(), "--socket", scratch.File("none.sock"), "check"});
  EXPECT_EQ(run.status, 1) << Describe(run);
  EXPECT_EQ(run.out + run.err, "");
}

// The result of each step check printed, by step name, and its last line.
std::map<std::string, std::string> CheckSteps(const std::string& out, std::string* summary) {
  std::map<std::string, std::string> steps;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    *summary = line;
    // A step line has a result of four characters, two blanks and then the name from column 6, so
    // "fail  socket ..." gives "socket". The summary "9 ok, 1 warn, 0 fail" has a comma at column
    // 4 and is left out of the map.
    size_t name_end = line.find(' ', 6);
    if (line.size() > 6 && line[4] == ' ' && line[5] == ' ') steps[line.substr(6, name_end - 6)] = line;
  }
  return steps;
}

// Each prerequisite broken in turn: check fails at that step and says why and what to do,
// marks the steps that depend on it as skipped, runs all others, and counts them.
TEST_F(TavService, CheckNamesTheStepThatFails) {
  TempDir scratch;
  WriteFile(scratch.File("not-a-socket"), "");
  const struct {
    std::string what;
    std::function<void(std::vector<std::string>&)> arrange;
    std::string step, text;
    std::vector<std::string> skipped;
  } cases[] = {
      {"home missing",
       [&](std::vector<std::string>& a) {
         a = {"--home", scratch.File("none"), "check"};
       },
       "home",
       "does not exist",
       {"files", "socket", "status", "location", "connect", "token", "keys", "clock", "registration"}},
      {"unparsable file",
       [&](std::vector<std::string>&) { WriteFile(home_.File("etc/velnor.yaml"), "a: [unclosed\n"); },
       "files",
       "does not parse",
       {}},
      {"socket missing",
       [&](std::vector<std::string>& a) { a[3] = scratch.File("gone.sock"); },
       "socket",
       scratch.File("gone.sock") + " cannot be found (ENOENT",
       {"status", "location", "connect", "token", "keys", "clock", "registration"}},
      {"socket a plain file",
       [&](std::vector<std::string>& a) { a[3] = scratch.File("not-a-socket"); },
       "socket",
       "is not a socket",
       {"status", "location", "connect", "token", "keys", "clock", "registration"}},
      {"status unparsable",
       [&](std::vector<std::string>&) {
         SimReply reply;
         reply.body = "not json";
         Sim().Script("/api/agent/v1/status", reply);
       },
       "status",
       "no JSON object",
       {"location", "connect", "token", "keys", "clock", "registration"}},
      {"location unreachable",
       [&](std::vector<std::string>&) { Sim().SetLocation("http://127.0.0.1:1"); },
       "location",
       "ECONNREFUSED",
       {"connect", "token", "keys", "clock", "registration"}},
      {"single sign-on refused",
       [&](std::vector<std::string>&) {
         SimReply reply;
         reply.status = 401;
         reply.domain = "AGENT_CORE";
         reply.code = "UNAUTHORIZED";
         Sim().Script("/idp/clients", reply);
       },
       "connect",
       "single sign-on failed: TAV_ERROR_CREDENTIALS (5)",
       {"token", "keys", "clock", "registration"}},
      {"key set without the signing key",
       [&](std::vector<std::string>&) {
         SimReply reply;
         reply.body = R"({"keys": []})";
         reply.content_type = "application/json";
         Sim().Script("/idp/keys", reply);
       },
       "keys",
       "does not verify",
       {}},
  };
  for (const auto& c : cases) {
    Sim().Reset();
    std::remove(home_.File("etc/velnor.yaml").c_str());
    std::vector<std::string> args = With({"check"});
    c.arrange(args);
    Outcome run = Tav(args);
    EXPECT_EQ(run.status, 1) << c.what << Describe(run);
    std::string summary;
    std::map<std::string, std::string> steps = CheckSteps(run.out, &summary);
    // A failure does not shorten the list: steps that were not tried are still printed, so there
    // are ten lines in each case.
    EXPECT_EQ(steps.size(), 10u) << c.what << Describe(run);
    for (const auto& [name, line] : steps) {
      bool skipped = std::find(c.skipped.begin(), c.skipped.end(), name) != c.skipped.end();
      if (name == c.step) {
        EXPECT_EQ(line.rfind("fail  " + c.step, 0), 0u) << c.what << Describe(run);
        EXPECT_NE(line.find(c.text), std::string::npos) << c.what << Describe(run);
        // The semicolon separates the reason from the advice in a failing line, so its absence
        // means that no advice was given.
        EXPECT_NE(line.find("; "), std::string::npos) << c.what << ": no fix given\n" << line;
      } else if (skipped) {
        EXPECT_EQ(line.rfind("skip  " + name, 0), 0u) << c.what << "\n" << line;
        EXPECT_NE(line.find("not tried: "), std::string::npos) << line;
      } else {
        EXPECT_TRUE(line.rfind("ok  ", 0) == 0 || line.rfind("warn", 0) == 0) << c.what << "\n" << line;
      }
    }
    // Builds the expected end of the summary. The missing home skips nine steps, which gives "
    // warn, 1 fail, 9 skipped"; the unparsable file skips none, so the text ends after "1 fail".
    std::string skip_count = c.skipped.empty() ? "" : ", " + std::to_string(c.skipped.size()) + " skipped";
    EXPECT_NE(summary.find(" warn, 1 fail" + skip_count), std::string::npos) << c.what << ": " << summary;
    // The text must also stand at the very end. Where no skip is expected, this catches a summary
    // that goes on with a count of skipped steps.
    EXPECT_EQ(summary.find(" warn, 1 fail" + skip_count), summary.size() - (" warn, 1 fail" + skip_count).size());
  }
}

// As a user the socket or a directory on its way keeps out, check says "permission
// denied", names the owner, group and mode that deny it, and what lets the user in; a
// command that needs the service says the same at once, without a retry, since waiting
// cannot mend it.
TEST(TavCheck, PermissionDeniedNamesOwnerGroupAndModeAtOnce) {
  if (!tav_test::CanRunAsNobody()) GTEST_SKIP() << "needs root to switch to nobody";
  tav_test::NobodyStage stage;
  if (!stage.Unusable().empty()) GTEST_SKIP() << "nobody cannot run a copy of tav: " << stage.Unusable();
  const std::string program = stage.CopyProgram(TAV_CLI, TAV_LIBRARY_FILE, TAV_LIBRARY_SONAME);
  TempDir scratch;
  const std::string run_dir = scratch.File("run"), socket_path = scratch.File("run/velnor.sock");
  // TempDir makes its folder with mode 0700. It is opened here so that only the run folder and the
  // socket decide whether nobody gets through.
  ASSERT_EQ(chmod(scratch.path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir(run_dir.c_str(), 0755), 0);
  // A real listening socket owned by root, so the permissions are what stands in the way and not a
  // missing service. Nothing accepts connections, because a refused connect never gets that far.
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed and one byte is left free, so the path stays terminated. A path longer
  // than sun_path would be cut off here.
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  // Connecting to a UNIX socket needs write permission on the socket and search permission on the
  // folders above it. Mode 0755 gives write to the owner alone, so the group is no help; 0775 lets
  // the group write, so joining it is the advice. In the last case the socket is open to everyone,
  // but the folder's 0710 keeps others out.
  const struct {
    mode_t directory, socket;
    std::string problem, fix;
  } cases[] = {
      {0755, 0755,
       "permission denied: socket " + socket_path +
           " (owner root, group root, mode 0755) is not writable for this user (tav runs as nobody)",
       "run tav as the service's user (sudo -u root tav ...); the group root has no access either"},
      {0755, 0775, "permission denied: socket " + socket_path + " (owner root, group root, mode 0775)",
       "join the group root (sudo usermod -aG root nobody, then log in again), or run tav as the service's user"},
      {0710, 0777,
       "permission denied: the directory " + run_dir + " (owner root, group root, mode 0710) keeps this user from " +
           socket_path,
       "join the group root"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(chmod(run_dir.c_str(), c.directory), 0);
    ASSERT_EQ(chmod(socket_path.c_str(), c.socket), 0);
    // The body runs in a forked child, where a failed expectation would not reach this process. It
    // therefore returns a description, empty for success, and the parent checks that.
    std::string found = tav_test::RunAsNobody([&] {
      Outcome run = Tav({"--socket", socket_path, "check"}, "", {stage.LibraryPathEntry()}, program);
      const size_t at = run.out.find("fail  socket");
      if (at == std::string::npos) return Describe(run);
      const std::string line = run.out.substr(at, run.out.find('\n', at) - at);
      if (run.status != 1 || line.find(c.problem) == std::string::npos || line.find("; " + c.fix) == std::string::npos)
        return Describe(run);
      // The library logs each wait before another attempt at information level.
      run = Tav({"--socket", socket_path, "--log-level", "2", "token"}, "", {stage.LibraryPathEntry()}, program);
      // Exit status 6 with the same words as in check. At log level 2 a wait before another
      // attempt would leave "retrying" in the output, so its absence shows that the command gave
      // up at once.
      if (run.status != 6 || run.err.find("tav: " + c.problem) == std::string::npos ||
          run.err.find("; " + c.fix) == std::string::npos || run.err.find("retrying") != std::string::npos)
        return "token: " + Describe(run);
      return std::string();
    });
    EXPECT_EQ(found, "") << c.problem;
  }
  close(listener);
}

// verify takes the token from stdin and judges signature and scope separately. The test covers a
// good token, one with the wrong scope, one that has expired and one signed with another key than
// it names.
TEST_F(TavService, TokenVerifiesAndAForgedOneDoesNot) {
  std::string token = Token();
  Outcome run = Tav(With({"verify", "--scope", "t1:agent"}), token + "\n");
  EXPECT_EQ(run.status, 0) << Describe(run);
  EXPECT_NE(run.out.find("signature: ok"), std::string::npos);
  EXPECT_NE(run.out.find("\"tid\": \"t1\""), std::string::npos) << run.out;

  run = Tav(With({"--json", "verify", "--scope", "t9"}), token + "\n");
  // The token is genuine, and only the wanted scope t9 does not fit. The exit status is 1, while
  // the JSON still reports the signature as ok.
  EXPECT_EQ(run.status, 1) << Describe(run);
  picojson::value document = Json(run.out);
  EXPECT_EQ(document.get("signature").to_str(), "ok");
  EXPECT_EQ(document.get("scope").to_str(), "failed");
  EXPECT_TRUE(document.get("claims").get("sub").is<std::string>());

  // The signature matches the key it names, so the expiry alone is what fails. An exp of 10 is ten
  // seconds after the epoch, which the message shows as 00:00:10.
  std::string expired = Sim().SignToken(R"({"sub": "x", "iat": 1, "exp": 10})", "k1", R"({"kid": "k1"})");
  run = Tav(With({"verify"}), expired + "\n");
  EXPECT_EQ(run.status, 1) << Describe(run);
  EXPECT_NE(run.out.find("signature: expired at 1970-01-01 00:00:10 UTC ("), std::string::npos) << run.out;
  EXPECT_EQ(Json(Tav(With({"--json", "verify"}), expired + "\n").out).get("signature").to_str(), "expired");

  // Signed with k2 but naming k1: the signature cannot verify.
  std::string forged = Sim().SignToken(R"({"sub": "x", "iat": 1, "exp": 4102444800})", "k2", R"({"kid": "k1"})");
  run = Tav(With({"verify"}), forged + "\n");
  EXPECT_EQ(run.status, 1) << Describe(run);
  EXPECT_NE(run.out.find("signature: failed: TAV_ERROR_TOKEN_SIGNATURE (9)"), std::string::npos) << run.out;
}

TEST_F(TavService, RequestPrintsTheBodyWithHeadersOnAskAndFailsLikeCurl) {
  TempDir scratch;
  WriteFile(scratch.File("body"), "from a file");
  SimReply missing;
  missing.status = 404;
  missing.body = "no such thing";
  Sim().Script("/missing", missing);
  // out_start must be the very beginning of stdout, and out_has may stand anywhere. Together they
  // show whether -i printed the status line before the body. A 404 without --fail exits 0 and
  // prints its body, as curl does.
  const struct {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out_start, out_has;
  } cases[] = {
      {{"request", "GET", "/echo/a"}, "", 0, "{", "\"target\": \"/echo/a\""},
      {{"request", "-i", "GET", "/echo/b", "-H", "X-Extra: 1"}, "", 0, "HTTP 200 OK\r\n", "X-Extra: 1"},
      {{"request", "POST", "/echo/c", "--data", "@" + scratch.File("body")}, "", 0, "{", "from a file"},
      {{"request", "PUT", "/echo/d", "--data", "-"}, "from stdin", 0, "{", "from stdin"},
      {{"request", "GET", "/missing"}, "", 0, "no such thing", ""},
      {{"request", "-i", "GET", "/missing"}, "", 0, "HTTP 404", "no such thing"},
      // curl's -d: the text itself, @FILE, @- for stdin; a PATH alone is a GET, or a POST
      // with a body.
      {{"request", "PUT", "/echo/e", "-d", "inline text"}, "", 0, "{", "inline text"},
      {{"request", "PUT", "/echo/f", "-d", "@-"}, "stdin by @-", 0, "{", "stdin by @-"},
      {{"request", "/echo/g"}, "", 0, "{", "\"method\": \"GET\""},
      {{"request", "/echo/h", "-d", "posted"}, "", 0, "{", "\"method\": \"POST\""},
  };
  for (const auto& c : cases) {
    Outcome run = Tav(With(c.args), c.input);
    EXPECT_EQ(run.status, c.status) << Describe(run);
    EXPECT_EQ(run.out.rfind(c.out_start, 0), 0u) << Describe(run);
    EXPECT_NE(run.out.find(c.out_has), std::string::npos) << Describe(run);
  }
  // With --fail the same 404 gives curl's exit status 22. The body is withheld from stdout and the
  // status is named on stderr.
  for (const char* fail : {"--fail", "-f"}) {
    Outcome failed = Tav(With({"request", fail, "GET", "/missing"}));
    EXPECT_EQ(failed.status, 22) << Describe(failed);
    EXPECT_EQ(failed.out, "");
    EXPECT_NE(failed.err.find("404"), std::string::npos);
  }
}

// Without --timeout a service that never answers ends the request after the documented
// 5000 ms, a time-out (the watchdog only keeps a hang from stopping the suite).
TEST_F(TavService, RequestEndsAtTheDefaultTimeOut) {
  SimReply hang;
  hang.hang = true;
  Sim().Script("/hang", hang);
  // The arguments are written out here because With would add --timeout 3000, and the default
  // would not be tested.
  Child child({"--home", home_.path(), "--socket", Sim().SocketPath(), "request", "GET", "/hang"});
  Outcome run = child.Wait(120000);
  EXPECT_EQ(run.status, 7) << Describe(run);
  EXPECT_NE(run.err.find("TAV_ERROR_CONNECTION (3)"), std::string::npos) << run.err;
}

// proxy set changes the fields given and no other; '' clears one.
TEST_F(TavService, ProxySetChangesOnlyTheFieldsGiven) {
  // The same steps run once against the service and once against the files, and both must behave
  // alike.
  for (bool files : {false, true}) {
    SCOPED_TRACE(files ? "files" : "service");
    auto proxy = [&](std::vector<std::string> args) {
      // The insertions build the command line from the inside out. For the file round, {"set",
      // ...} becomes --json proxy --files set ..., with the global option in front and --files
      // right after proxy.
      args.insert(args.begin(), "proxy");
      if (files) args.insert(args.begin() + 1, "--files");
      args.insert(args.begin(), "--json");
      Outcome run = Tav(With(args));
      EXPECT_EQ(run.status, 0) << Describe(run);
      picojson::value document = Json(run.out);
      // Joins the three fields into one text, so that each check also shows that the other two did
      // not change. An unset https leaves two bars side by side.
      return document.get("http").to_str() + "|" + document.get("https").to_str() + "|" +
             document.get("no_proxy").to_str();
    };
    // Clears the three fields first, so the expected texts do not depend on what was stored
    // before.
    proxy({"set", "--http", "", "--https", "", "--no-proxy", ""});
    EXPECT_EQ(proxy({"set", "--http", "http://p.test:3128", "--no-proxy", "localhost,.local"}),
              "http://p.test:3128||localhost,.local");
    EXPECT_EQ(proxy({"set", "--https", "socks5h://s.test:1080"}),
              "http://p.test:3128|socks5h://s.test:1080|localhost,.local");
    EXPECT_EQ(proxy({"set", "--no-proxy", ""}), "http://p.test:3128|socks5h://s.test:1080|");
    EXPECT_EQ(proxy({"get"}), "http://p.test:3128|socks5h://s.test:1080|");
  }
}

// --data @FILE and -o FILE go through the library's streams: an upload cut off midway is
// sent again whole, a download cut off midway leaves the file with the whole body once, a
// refused download keeps the old file and leaves nothing beside it, and -o to a FIFO
// writes into it instead of putting a file in its place.
TEST_F(TavService, RequestStreamsFilesBothWays) {
  TempDir scratch;
  const std::string upload = tav_test::PatternBytes(8 << 20);
  WriteFile(scratch.File("up"), upload);
  SimReply cut;
  cut.cut_upload_after = 256 * 1024;  // midway: the first attempt has read part of the file
  cut.times = 1;
  SimReply stored;
  stored.body = "stored";
  // The script added last answers first, so the general reply goes in before the one that cuts the
  // upload. That one serves a single request, and the second attempt then reaches "stored".
  Sim().Script("/up", stored);
  Sim().Script("/up", cut);
  Outcome run = Tav(With({"request", "PUT", "/up", "--data", "@" + scratch.File("up")}));
  EXPECT_EQ(run.status, 0) << Describe(run);
  EXPECT_EQ(run.out, "stored");
  const std::vector<tav_test::SimRequest> sent = Sim().RequestsTo("/up");
  // Two requests must have arrived, the one cut off and its repetition. The second has to start
  // again at the first byte of the file: 8 << 20 is 8388608 bytes, and both the body and the
  // Content-Length must show that size.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[1].body == upload) << sent[1].body.size() << " bytes";
  EXPECT_EQ(sent[1].Header("Content-Length"), std::to_string(upload.size()));

  SimReply whole;
  whole.body = tav_test::PatternBytes(1 << 20);
  // The same reply, but the connection breaks off once. If the second attempt were added to what
  // the first had already written, the file would start with a stray part and differ from the
  // body.
  SimReply dropped = whole;
  dropped.drop = true;
  dropped.times = 1;
  Sim().Script("/down", whole);
  Sim().Script("/down", dropped);
  WriteFile(scratch.File("down"), "old");
  run = Tav(With({"request", "GET", "/down", "-o", scratch.File("down")}));
  EXPECT_EQ(run.status, 0) << Describe(run);
  EXPECT_TRUE(ReadFile(scratch.File("down")) == whole.body);

  SimReply gone;
  gone.status = 404;
  gone.body = "gone";
  Sim().Script("/gone", gone);
  run = Tav(With({"request", "--fail", "GET", "/gone", "-o", scratch.File("down")}));
  EXPECT_EQ(run.status, 22) << Describe(run);
  EXPECT_TRUE(ReadFile(scratch.File("down")) == whole.body) << "a refused download changed the file";
  // Counts what lies in the folder. Only the upload file and the download file have been made so
  // far, so a third entry would be a temporary file left over from one of the downloads.
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(scratch.path())) entries += entry.exists();
  EXPECT_EQ(entries, 2u) << "a file was left beside the output";

  const std::string fifo = scratch.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The reader has to be there before the command runs. The body of 1 MiB is larger than the 64
  // KiB a Linux pipe usually holds, so without something draining it the command would block, and
  // Tav would wait for it.
  FifoReader reader(fifo);
  run = Tav(With({"request", "GET", "/down", "-o", fifo}));
  const std::string through_fifo = reader.Finish();
  EXPECT_EQ(run.status, 0) << Describe(run);
  EXPECT_TRUE(through_fifo == whole.body) << through_fifo.size() << " bytes";
  struct stat info {};
  // lstat looks at the entry itself. A download that was written beside the FIFO and then renamed
  // over it would leave a regular file here.
  ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode)) << "the FIFO was replaced";
}

// -o FILE, run as root where another user planted a FIFO at FILE, or a link to a FIFO:
// nothing reaches either FIFO. The FIFO is refused, the link replaced by the file. A FIFO of one's own without a reader
// is waited for only up to the time-out; /dev/null is written in place.
TEST_F(TavService, RequestOutputNeverWritesIntoAnotherUsersFifo) {
  if (!tav_test::CanRunAsNobody()) GTEST_SKIP() << "needs root to plant files as nobody";
  tav_test::NobodyStage stage;
  if (!stage.Unusable().empty()) GTEST_SKIP() << "nobody cannot reach a folder: " << stage.Unusable();
  // A folder like /tmp, where anyone may plant what they like.
  const std::string plant = stage.path() + "/plant";
  ASSERT_EQ(mkdir(plant.c_str(), 0700), 0);
  // mkdir's mode passes through the umask, so the full mode is set here. The leading 1 is the
  // sticky bit: everyone may create entries, but only the owner of an entry, the owner of the
  // folder or root may remove or rename them.
  ASSERT_EQ(chmod(plant.c_str(), 01777), 0);
  const std::string fifo = plant + "/fifo", elsewhere = plant + "/elsewhere", link = plant + "/link";
  // The FIFOs and the link are made in a child running as nobody, so that nobody owns them. Made
  // by this process they would be root's own, and the command would have no reason to refuse them.
  const std::string planted = tav_test::RunAsNobody([&] {
    if (mkfifo(fifo.c_str(), 0666) != 0 || mkfifo(elsewhere.c_str(), 0666) != 0 ||
        symlink(elsewhere.c_str(), link.c_str()) != 0)
      return std::string("cannot plant: ") + std::strerror(errno);
    return std::string();
  });
  ASSERT_EQ(planted, "");
  SimReply body;
  body.body = tav_test::PatternBytes(1 << 20);
  Sim().Script("/down", body);

  FifoReader at_file(fifo);
  Outcome run = Tav(With({"request", "GET", "/down", "-o", fifo}));
  // Finish drains the pipe before it returns, so a size of 0 means that not one byte was written.
  // The reader was open the whole time, so the command did not fail for lack of one.
  EXPECT_EQ(at_file.Finish().size(), 0u) << "bytes reached nobody's FIFO";
  EXPECT_EQ(run.status, 4) << Describe(run);
  EXPECT_NE(run.err.find("can't write '" + fifo + "': the FIFO there belongs to nobody"), std::string::npos)
      << Describe(run);

  FifoReader behind_link(elsewhere);
  run = Tav(With({"request", "GET", "/down", "-o", link}));
  EXPECT_EQ(behind_link.Finish().size(), 0u) << "bytes reached the FIFO behind nobody's link";
  EXPECT_EQ(run.status, 0) << Describe(run);
  struct stat info {};
  ASSERT_EQ(lstat(link.c_str(), &info), 0);
  // lstat does not follow links, so a regular file here shows that the link itself is gone. The
  // owner shows that the new file is root's and not one that nobody could have prepared.
  ASSERT_TRUE(S_ISREG(info.st_mode) && info.st_uid == geteuid()) << "the link was not replaced by a file of root's";
  EXPECT_TRUE(ReadFile(link) == body.body);

  run = Tav(With({"request", "GET", "/down", "-o", "/dev/null"}));
  EXPECT_EQ(run.status, 0) << Describe(run);
  // The test runs as root, where putting a file in place of /dev/null would succeed and damage the
  // whole system. The entry must still be a character device.
  ASSERT_EQ(lstat("/dev/null", &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode));

  TempDir scratch;
  const std::string unread = scratch.File("unread");
  ASSERT_EQ(mkfifo(unread.c_str(), 0600), 0);
  // A FIFO of the user's own is accepted, but nothing reads it. The short time-out of 200 ms keeps
  // the wait brief, and the message has to name that figure.
  Child waiting({"--home", home_.path(), "--socket", Sim().SocketPath(), "--timeout", "200", "request", "GET", "/down",
                 "-o", unread});
  run = waiting.Wait(60000);
  EXPECT_EQ(run.status, 7) << Describe(run);
  EXPECT_NE(run.err.find("no process opened the FIFO for reading within 200 ms"), std::string::npos) << run.err;
}

// -o writes the body to a file, -X names the method, and with --json a body that is not
// UTF-8 is given as base64 and a failure is still one document.
TEST_F(TavService, RequestBodiesInFilesAndJson) {
  TempDir scratch;
  SimReply binary;
  // The length is given because the last byte is zero, where a plain C string would end. 0xff
  // never occurs in UTF-8, so this body cannot be put into a JSON text as it is.
  binary.body = std::string("\xff\xfe\x00", 3);
  Sim().Script("/binary", binary);
  Outcome run = Tav(With({"request", "-X", "GET", "/binary", "-o", scratch.File("out")}));
  EXPECT_EQ(run.status, 0) << Describe(run);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(ReadFile(scratch.File("out")), binary.body);

  picojson::value document = Json(Tav(With({"--json", "request", "GET", "/binary"})).out);
  EXPECT_EQ(document.get("body_encoding").to_str(), "base64");
  // The three bytes ff fe 00 split into the six-bit values 63, 63, 56 and 0, which are "/", "/",
  // "4" and "A" in base64.
  EXPECT_EQ(document.get("body").to_str(), "//4A");
  document = Json(Tav(With({"--json", "request", "-X", "POST", "/echo/x"})).out);
  EXPECT_EQ(document.get("body_encoding").to_str(), "utf-8");
  EXPECT_NE(document.get("body").to_str().find("\"method\": \"POST\""), std::string::npos) << document.serialize();

  // Takes the name that keygen wants to write to, so the second failure below is a refusal to
  // replace a file. Its content is checked at the end of the test.
  WriteFile(scratch.File("k.key"), "taken");
  const std::vector<std::string> failures[] = {
      {"--json", "request", "POST", "/echo/x", "--data", "@" + scratch.File("missing")},
      {"--json", "keygen", "--out", scratch.File("k")},
  };
  for (const auto& args : failures) {
    run = Tav(With(args));
    EXPECT_EQ(run.status, 4) << Describe(run);
    document = Json(run.out);
    EXPECT_EQ(document.get("error").get("exit_status").to_str(), "4") << run.out;
    // The message has to hold the folder's path, so a script that reads only the JSON can still
    // tell which file was meant.
    EXPECT_NE(document.get("error").get("message").to_str().find(scratch.path()), std::string::npos) << run.out;
  }
  EXPECT_EQ(ReadFile(scratch.File("k.key")), "taken");
}

// Runs tav on a pseudo-terminal (its stdin, stdout and stderr), types @p input once
// @p prompt shows (at once when it is empty) and returns all it wrote there; @p check_echo
// says whether the terminal echoed while the prompt waited.
struct TerminalRun {
  int status = -1;
  std::string seen;
  // Stays true unless the prompt came and the terminal's modes could be read. A run that never
  // prompted therefore cannot pass as one that hid the password.
  bool echo_on = true;
};
TerminalRun RunOnTerminal(const std::vector<std::string>& args, const std::string& prompt = "",
                          const std::string& input = "") {
  std::vector<std::string> args_text = args;
  args_text.insert(args_text.begin(), TAV_CLI);
  std::vector<std::string> env_text = ChildEnv({});
  std::vector<char*> argv, envp;
  for (auto& a : args_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  TerminalRun run;
  int terminal = -1;
  // forkpty gives the child a new terminal as its stdin, stdout and stderr, and the parent the
  // controlling side of it. The program therefore sees a terminal, and its stdout and stderr
  // arrive here mixed in one stream.
  pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid < 0) return run;
  if (pid == 0) {
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // Reads until @p wanted shows, or with "" to the end of the output.
  auto read_until = [&](const std::string& wanted) {
    char buffer[4096];
    while (wanted.empty() || run.seen.find(wanted) == std::string::npos) {
      pollfd p{terminal, POLLIN, 0};
      // A minute without any output ends the reading, and the checks of the caller then report
      // what was seen until then.
      if (poll(&p, 1, 60000) <= 0) return false;
      ssize_t n = read(terminal, buffer, sizeof buffer);
      // On Linux, reading this side fails with EIO once the program has closed the terminal, where
      // a pipe would give 0. Both count as the end of the output.
      if (n <= 0) return false;
      run.seen.append(buffer, static_cast<size_t>(n));
    }
    return true;
  };
  if (!prompt.empty() && read_until(prompt)) {
    termios modes{};
    // The modes are read while the program waits at its prompt and before anything is typed. At
    // that moment echo must already be off, since whatever is typed next would show.
    if (tcgetattr(terminal, &modes) == 0) run.echo_on = (modes.c_lflag & ECHO) != 0;
    if (write(terminal, input.data(), input.size()) != static_cast<ssize_t>(input.size())) run.seen += "[write failed]";
  }
  // Reads to the end of the output before waiting. A program with more to print than the terminal
  // buffers would otherwise block and never exit.
  read_until("");
  int status = 0;
  waitpid(pid, &status, 0);
  close(terminal);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// On a terminal, --password-stdin prompts and reads one line that the terminal does not
// echo.
TEST_F(TavService, PasswordFromATerminalIsPromptedAndNotEchoed) {
  Sim().AddUser("operator", "pw-4e1b77");
  TerminalRun run =
      RunOnTerminal(With({"--user", "operator", "--password-stdin", "token"}), "Password: ", "pw-4e1b77\n");
  EXPECT_EQ(run.status, 0) << run.seen;
  EXPECT_FALSE(run.echo_on) << "echo is on while the password is read";
  // The terminal's echo arrives in the same stream as the program's output, so this also catches a
  // password that was shown only for a moment.
  EXPECT_EQ(run.seen.find("pw-4e1b77"), std::string::npos) << run.seen;
  // The header of a token is JSON, and "eyJ" is what its opening brace and quote become in base64.
  // It shows that the typed password was accepted.
  EXPECT_NE(run.seen.find("eyJ"), std::string::npos) << "no token after the prompt: " << run.seen;
}

// A large upload shows its progress on a terminal's stderr, and nothing of it with -q or
// when stderr is a pipe.
TEST_F(TavService, ProgressShowsOnATerminalOnly) {
  TempDir scratch;
  // 6 << 20 bytes are exactly 6 MiB, which gives the "6.0 MiB" the progress lines are compared
  // with.
  WriteFile(scratch.File("big"), std::string(6u << 20, 'x'));
  SimReply stored;
  stored.status = 201;
  stored.body = "stored";
  Sim().Script("/upload", stored);
  std::vector<std::string> args = With({"request", "PUT", "/upload", "--data", "@" + scratch.File("big")});
  TerminalRun shown = RunOnTerminal(args);
  EXPECT_EQ(shown.status, 0) << shown.seen;
  EXPECT_NE(shown.seen.find("tav: sent "), std::string::npos) << shown.seen;
  EXPECT_NE(shown.seen.find(" of 6.0 MiB ("), std::string::npos) << shown.seen;
  EXPECT_NE(shown.seen.find("tav: sent 6.0 of 6.0 MiB (100%)"), std::string::npos) << shown.seen;

  std::vector<std::string> quiet = args;
  // -q is a global option, so it goes to the front of the line and not behind the command.
  quiet.insert(quiet.begin(), "-q");
  TerminalRun hidden = RunOnTerminal(quiet);
  EXPECT_EQ(hidden.status, 0) << hidden.seen;
  EXPECT_EQ(hidden.seen.find("tav: sent"), std::string::npos) << hidden.seen;
  Outcome piped = Tav(args);
  EXPECT_EQ(piped.status, 0) << Describe(piped);
  // In a pipe stderr must be wholly empty, so a script that collects error output does not receive
  // progress lines.
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.out, "stored");
}

// The wait between attempts shows on a terminal's stderr, with -v too, and nothing of it
// with -q or when stderr is a pipe.
TEST_F(TavService, RetryWaitShowsOnATerminalOnly) {
  const std::string line = "tav: retrying in 0.5 s (503 Service Unavailable)";
  // The 503 answers one request only, so the scripts have to be set up again before each run. The
  // run then sees one failure, one wait and the good reply. Without a new set-up, later runs would
  // succeed at once and have no wait to show.
  auto busy_once = [&] {
    // The newest script answers first.
    Sim().Reset();
    SimReply fine;
    fine.body = "fine";
    Sim().Script("/busy", fine);
    SimReply busy;
    busy.status = 503;
    busy.domain = "AGENT_CORE";
    busy.debug_msg = "body-9c2e";
    busy.times = 1;
    Sim().Script("/busy", busy);
  };
  const std::vector<std::string> request = {"request", "GET", "/busy"};
  struct Case {
    std::vector<std::string> options;
    bool shown;
  } cases[] = {{{}, true}, {{"-v"}, true}, {{"-q"}, false}};
  for (const Case& c : cases) {
    busy_once();
    std::vector<std::string> args = c.options;
    args.insert(args.end(), request.begin(), request.end());
    TerminalRun run = RunOnTerminal(With(args));
    const std::string name = c.options.empty() ? "plain" : c.options.front();
    EXPECT_EQ(run.status, 0) << name << ": " << run.seen;
    EXPECT_NE(run.seen.find("fine"), std::string::npos) << name << ": " << run.seen;
    // Compares both ways: the line must be there for the plain run and with -v, and must be
    // missing with -q.
    EXPECT_EQ(run.seen.find(line) != std::string::npos, c.shown) << name << ": " << run.seen;
    // The wait is told in the command's own words. The library's information line about it would
    // say the same thing twice, so it must not appear in any of the three runs.
    EXPECT_EQ(run.seen.find("level=inf"), std::string::npos) << name << ": " << run.seen;
    // The text the server sent with its 503 is checked only for the run without options, which
    // must not show it.
    if (c.options.empty()) {
      EXPECT_EQ(run.seen.find("body-9c2e"), std::string::npos) << run.seen;
    }
  }
  busy_once();
  Outcome piped = Tav(With(request));
  EXPECT_EQ(piped.status, 0) << Describe(piped);
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.out, "fine");
}

// TAV_HOME, TAV_SOCKET, TAV_SERVERLESS, TAV_TIMEOUT and TAV_JSON give the defaults; options
// on the command line win.
TEST_F(TavService, EnvironmentGivesDefaultsAndOptionsWin) {
  TempDir other;
  // These entries are added after ChildEnv has dropped the inherited TAV_ variables, so the
  // command sees exactly the ones given here.
  const std::string socket = "TAV_SOCKET=" + Sim().SocketPath(), home = "TAV_HOME=" + home_.path();
  Outcome run = Tav({"--json", "status"}, "", {socket, home});
  EXPECT_EQ(Json(run.out).get("mode").to_str(), "service") << Describe(run);
  // The variable names a working socket and the option one that does not exist. The error has to
  // name the option's path, which shows that the option won.
  run = Tav({"--timeout", "200", "--socket", other.File("none.sock"), "status"}, "", {socket});
  EXPECT_NE(run.err.find(other.File("none.sock") + " cannot be found"), std::string::npos) << Describe(run);
  run = Tav({"--json", "status"}, "", {socket, home, "TAV_SERVERLESS=1"});
  EXPECT_EQ(Json(run.out).get("mode").to_str(), "serverless") << Describe(run);
  // A setting switched on by a variable needs an option that switches it off again, since leaving
  // out --serverless would not do it.
  run = Tav({"--json", "--no-serverless", "status"}, "", {socket, home, "TAV_SERVERLESS=1"});
  EXPECT_EQ(Json(run.out).get("mode").to_str(), "service") << Describe(run);
  run = Tav({"config", "set", "velnor/a/b", "c"}, "", {"TAV_HOME=" + other.path()});
  EXPECT_EQ(run.status, 0) << Describe(run);
  EXPECT_NE(ReadFile(other.File("etc/velnor.yaml")).find("c"), std::string::npos);

  run = Tav({"status"}, "", {socket, home, "TAV_JSON=1"});
  EXPECT_EQ(Json(run.out).get("mode").to_str(), "service") << Describe(run);
  run = Tav({"--no-json", "status"}, "", {socket, home, "TAV_JSON=1"});
  EXPECT_EQ(run.out.rfind("mode:      service\n", 0), 0u) << Describe(run);
  SimReply hang;
  hang.hang = true;
  Sim().Script("/hang", hang);
  // The request is never answered, so its end depends on the time-out from the variable. Exit
  // status 7 is the one for a time-out.
  run = Tav({"request", "GET", "/hang"}, "", {socket, home, "TAV_TIMEOUT=200"});
  EXPECT_EQ(run.status, 7) << Describe(run);
  // A value that is no number is refused as a usage error instead of being replaced by the
  // default. The next run shows that the same bad value does no harm when the option is given.
  run = Tav({"status"}, "", {socket, home, "TAV_TIMEOUT=soon"});
  EXPECT_EQ(run.status, 2) << Describe(run);
  EXPECT_NE(run.err.find("TAV_TIMEOUT='soon' is no time-out"), std::string::npos) << run.err;
  run = Tav({"--timeout", "3000", "status"}, "", {socket, home, "TAV_TIMEOUT=soon"});
  EXPECT_EQ(run.status, 0) << Describe(run);
}

// Every command's --help ends with examples and the exit codes; -q leaves out the
// confirmations.
TEST_F(TavService, HelpHasExamplesAndQuietHasNoConfirmations) {
  // The empty entry stands for the general help, that is "tav --help". An entry of two words is a
  // command with its subcommand.
  const char* commands[] = {"",
                            "check",
                            "status",
                            "token",
                            "verify",
                            "request",
                            "env",
                            "proxy get",
                            "proxy set",
                            "ready",
                            "keygen",
                            "register basic",
                            "register totp",
                            "register token",
                            "register refresh-token",
                            "unregister",
                            "registration",
                            "config get",
                            "config set",
                            "config delete",
                            "completion"};
  for (const char* command : commands) {
    std::vector<std::string> args;
    std::istringstream words(command);
    // Splits the entry at its blanks, so "proxy get" becomes two arguments. The empty entry gives
    // none, and --help then stands alone.
    for (std::string word; words >> word;) args.push_back(word);
    args.push_back("--help");
    Outcome run = Tav(args);
    EXPECT_EQ(run.status, 0) << command << Describe(run);
    size_t examples = run.out.find("\nExamples:\n  ");
    EXPECT_NE(examples, std::string::npos) << command << run.out;
    // The search starts at the examples, so the command's name in the usage line above them does
    // not count. If the heading is missing, the search starts past the end and fails too.
    EXPECT_NE(run.out.find(" " + std::string(command), examples), std::string::npos) << command << run.out;
    EXPECT_NE(run.out.find("Exit status: 0 success; 1 "), std::string::npos) << command << run.out;
  }
  TempDir scratch;
  Outcome run = Tav(With({"-q", "keygen", "--out", scratch.File("k")}));
  EXPECT_EQ(run.status, 0) << Describe(run);
  EXPECT_EQ(run.out + run.err, "");
  run = Tav(With({"-q", "ready", "--port", "8080"}));
  EXPECT_EQ(run.status, 0) << Describe(run);
  EXPECT_EQ(run.out + run.err, "");
}

// A server's failure is one line with its domain, code and message; --json keeps the
// whole record.
TEST_F(TavService, ServerFailuresGiveCodeNameAndServerDetails) {
  SimReply reply;
  reply.status = 500;
  reply.domain = "AGENT_CORE";
  reply.code = "BROKEN";
  reply.debug_msg = "disk full";
  // Only this one resource of the service fails, which is enough to make the status command fail
  // with the server's error.
  Sim().Script("/api/agent/v1/id", reply);
  Outcome run = Tav(With({"status"}));
  EXPECT_EQ(run.status, 9) << Describe(run);
  EXPECT_EQ(run.err,
            "tav: TAV_ERROR_SERVER (15): the server answered HTTP 500, domain AGENT_CORE, code BROKEN: disk full\n");
  run = Tav(With({"--json", "status"}));
  EXPECT_EQ(run.status, 9) << Describe(run);
  picojson::value error = Json(run.out).get("error");
  EXPECT_EQ(error.get("name").to_str(), "TAV_ERROR_SERVER");
  EXPECT_EQ(error.get("domain").to_str(), "AGENT_CORE");
  EXPECT_EQ(error.get("server_code").to_str(), "BROKEN");
  EXPECT_EQ(error.get("debug_message").to_str(), "disk full");
  EXPECT_NE(error.get("message").to_str().find("\"code\""), std::string::npos) << "the body is kept";
  EXPECT_EQ(error.get("exit_status").to_str(), "9");

  // A socket that is not there fails at once with its path, not a port the user never chose.
  TempDir scratch;
  // With is not used, because it would name the live socket. Here the path leads to an empty
  // folder, and the message has to repeat both the path and the command that looks into it.
  run = Tav({"--socket", scratch.File("no.sock"), "--timeout", "100", "token"});
  EXPECT_EQ(run.status, 6) << Describe(run);
  EXPECT_NE(run.err.find(scratch.File("no.sock") + " cannot be found"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("run 'tav --socket " + scratch.File("no.sock") + " check'"), std::string::npos) << run.err;
  // -s as curl's: the exit status alone; -S still shows the error.
  run = Tav({"-s", "--socket", scratch.File("no.sock"), "--timeout", "100", "token"});
  EXPECT_EQ(run.status, 6) << Describe(run);
  EXPECT_EQ(run.out + run.err, "");
  // The two letters are given in one word, as curl allows. -s silences the run and -S brings the
  // error back, while the exit status stays 6 throughout.
  run = Tav({"-sS", "--socket", scratch.File("no.sock"), "--timeout", "100", "token"});
  EXPECT_EQ(run.status, 6) << Describe(run);
  EXPECT_NE(run.err.find(scratch.File("no.sock") + " cannot be found"), std::string::npos) << run.err;
}

// The statuses of --help's table, in its order.
std::vector<int> StatusesOfHelp(const std::string& help) {
  std::vector<int> statuses;
  // Looks for the line "Exit status: 0 ...; 1 ...; ..." in the help. Without it the table is
  // empty, and the caller's lookups then fail for each status.
  const size_t start = help.find("Exit status: ");
  if (start == std::string::npos) return statuses;
  // 13 is the length of "Exit status: ". The text from there to the full stop at the end of a line
  // is split at the semicolons, and atoi reads the number that starts each part, so "0 success"
  // gives 0.
  std::istringstream entries(help.substr(start + 13, help.find(".\n", start) - start - 13));
  for (std::string entry; std::getline(entries, entry, ';');) {
    entry.erase(0, entry.find_first_not_of(' '));
    statuses.push_back(std::atoi(entry.c_str()));
  }
  return statuses;
}

// Each class of failure has an exit status of its own, given as "exit_status" with --json,
// where "description" is the line on stderr; --help and tav(1) give the same table.
TEST_F(TavService, ExitStatusTellsTheClassOfAFailure) {
  // Two homes for the commands that read files. One holds a readable service file and a
  // registration file that does not parse, for the statuses 3 and 4; the other stays empty, which
  // means not registered, for status 1.
  TempDir files, unregistered;
  WriteFile(files.File("etc/velnor.yaml"), "a: 1\n");
  WriteFile(files.File("var/velnor/reg.yml"), "a: [unclosed\n");
  SimReply broken;
  broken.status = 500;
  broken.domain = "AGENT_CORE";
  Sim().Script("/api/agent/v1/id", broken);
  SimReply hang;
  hang.hang = true;
  Sim().Script("/hang", hang);
  SimReply missing;
  missing.status = 404;
  Sim().Script("/missing", missing);
  // The same options as With gives, apart from the unit, and with 200 ms in place of 3000, so that
  // the request that hangs ends soon.
  const std::vector<std::string> short_timeout = {"--home",           home_.path(), "--socket",
                                                  Sim().SocketPath(), "--timeout",  "200"};
  auto with_short_timeout = [&](const std::vector<std::string>& args) {
    std::vector<std::string> all = short_timeout;
    all.insert(all.end(), args.begin(), args.end());
    return all;
  };
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"--serverless", "--home", unregistered.path(), "token"}, 1, "TAV_ERROR_NOT_REGISTERED (14)"},
      {With({"request", "GET"}), 2, "give the PATH after GET"},
      {{"--home", files.path(), "config", "get", "velnor/b"}, 3, "parameter is not found"},
      {{"--home", files.path(), "config", "get", "reg/a"}, 4, "Failed to parse config"},
      {With({"request", "PUT", "/echo", "-d", "@" + files.File("none")}), 4, "cannot read " + files.File("none")},
      {{"--socket", files.File("no.sock"), "--timeout", "100", "token"}, 6, "cannot be found"},
      {with_short_timeout({"request", "GET", "/hang"}), 7, "TAV_ERROR_CONNECTION (3)"},
      {With({"--user", "nobody-known", "--password-env", "TAV_TEST_PW", "token"}), 8, "TAV_ERROR_CREDENTIALS (5)"},
      {with_short_timeout({"status"}), 9, "TAV_ERROR_SERVER (15)"},
      {With({"request", "-f", "GET", "/missing"}), 22, "the server answered 404"},
  };
  // The numbers from --help are the reference. Each must appear in the manual's section, and each
  // status in the cases below must be among them.
  const std::vector<int> table = StatusesOfHelp(Tav({"--help"}).out);
  const std::string manual = ReadFile(std::string(TAV_SOURCE_DIR) + "/man/tav.1.scd");
  const size_t exit_section = manual.find("# EXIT STATUS");
  ASSERT_NE(exit_section, std::string::npos);
  // The section reaches to the next heading of the same level. The search starts one character
  // further on so that it does not find the section's own heading.
  const std::string documented = manual.substr(exit_section, manual.find("\n# ", exit_section + 1) - exit_section);
  for (const int status : table) {
    EXPECT_NE(documented.find("*" + std::to_string(status) + "*"), std::string::npos) << status << "\n" << documented;
  }
  for (const auto& c : cases) {
    std::string args;
    for (const auto& a : c.args) args += a + " ";
    EXPECT_NE(std::find(table.begin(), table.end(), c.status), table.end()) << c.status << " is not in --help";
    // Every row gets the variable, though only the one with --password-env uses it. The password
    // is wrong on purpose, for the status of refused credentials.
    Outcome run = Tav(c.args, "", {"TAV_TEST_PW=wrong"});
    EXPECT_EQ(run.status, c.status) << args << Describe(run);
    EXPECT_NE(run.err.find(c.err), std::string::npos) << args << Describe(run);
    std::vector<std::string> with_json = {"--json"};
    with_json.insert(with_json.end(), c.args.begin(), c.args.end());
    run = Tav(with_json, "", {"TAV_TEST_PW=wrong"});
    EXPECT_EQ(run.status, c.status) << args << Describe(run);
    const picojson::value document = Json(run.out);
    if (c.status == 22) {
      // The reply's document, printed before the status was judged.
      EXPECT_EQ(Member(document, "status").to_str(), "404") << args << Describe(run);
      continue;
    }
    const picojson::value error = Member(document, "error");
    EXPECT_EQ(Member(error, "exit_status").to_str(), std::to_string(c.status)) << args << Describe(run);
    EXPECT_EQ("tav: " + Member(error, "description").to_str(), run.err.substr(0, run.err.find('\n')))
        << args << Describe(run);
  }
}

TEST_F(TavService, JsonShapesOfTheReadingCommands) {
  // The service calls the field tenantId, while the command's document uses tenant_id. The check
  // below holds that translation in place.
  Sim().SetRegistration(R"({"server": "https://mgmt.example", "tenantId": "t7"})");
  picojson::value status = Json(Tav(With({"--json", "status"})).out);
  EXPECT_EQ(status.get("mode").to_str(), "service");
  EXPECT_EQ(status.get("location").to_str(), Sim().Location());
  EXPECT_EQ(status.get("server_id").to_str(), Sim().AgentId());
  EXPECT_TRUE(status.get("upstream").get("online").is<bool>());

  picojson::value registration = Json(Tav(With({"--json", "registration"})).out);
  EXPECT_TRUE(registration.get("registered").get<bool>());
  EXPECT_EQ(registration.get("server").to_str(), "https://mgmt.example");
  EXPECT_EQ(registration.get("tenant_id").to_str(), "t7");
  EXPECT_EQ(registration.get("gateway_address").to_str(), "tcp://127.0.0.1:5555");

  picojson::value env = Json(Tav(With({"--json", "env"})).out);
  // The unit name comes from With, and it must appear in the folder the command reports for that
  // unit.
  EXPECT_NE(env.get("temp_directory").to_str().find("tool-unit"), std::string::npos) << env.serialize();

  Outcome set = Tav(With({"--json", "proxy", "set", "--http", "http://proxy.test:8080", "--no-proxy", "localhost"}));
  EXPECT_EQ(set.status, 0) << Describe(set);
  // A second process reads the setting back, so it must have been stored in the service and not
  // only in the process that set it.
  picojson::value proxy = Json(Tav(With({"--json", "proxy", "get"})).out);
  EXPECT_EQ(proxy.get("http").to_str(), "http://proxy.test:8080");
  EXPECT_EQ(proxy.get("no_proxy").to_str(), "localhost");

  Outcome ready = Tav(With({"ready", "--port", "8443", "--host", "unit.test"}));
  EXPECT_EQ(ready.status, 0) << Describe(ready);
  // The command puts the host and the port together into an http address, and the service keeps it
  // under the unit named in With.
  EXPECT_EQ(Sim().UnitLocation("tool-unit"), "http://unit.test:8443");
}

// A run that succeeds provokes no error-level line of the library, not even with -v.
TEST_F(TavService, SucceedingRunsLogNoErrors) {
  // The empty last argument of keygen is a placeholder. The loop fills in a path in the scratch
  // folder, which is declared only after this table.
  const std::vector<std::string> commands[] = {{"status"}, {"token"},        {"registration"},       {"env"},
                                               {"check"},  {"proxy", "get"}, {"keygen", "--out", ""}};
  TempDir scratch;
  // The arguments are taken as a copy because the loop changes them. After -v has gone in front,
  // args[1] is the name of the command, which the messages show.
  for (std::vector<std::string> args : commands) {
    if (args[0] == "keygen") args[2] = scratch.File("k");
    args.insert(args.begin(), "-v");
    Outcome run = Tav(With(args));
    EXPECT_EQ(run.status, 0) << args[1] << Describe(run);
    EXPECT_EQ(run.err.find("level=err"), std::string::npos) << args[1] << Describe(run);
  }
}

// Secrets come through stdin: the command line of the running program never holds one,
// and neither its output nor its debug log does.
TEST_F(TavService, SecretsStayOffTheCommandLineAndOutOfTheLog) {
  const std::string password = "pw-7f3c9a1e";
  Sim().AddUser("operator", password);
  // The child is left without input here. It then waits for the password, which keeps it alive
  // while its command line is read from /proc.
  Child child(With({"-vvv", "--user", "operator", "--password-stdin", "registration"}));
  child.WaitForExec();
  // The pipe closes early in the exec, before the kernel has put the new program's arguments
  // in place, and until then the command line reads empty. tav waits for the password, so
  // they come; a minute without them means they never will.
  const std::string cmdline_path = "/proc/" + std::to_string(child.pid()) + "/cmdline";
  std::string cmdline = ReadFile(cmdline_path);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (cmdline.empty() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cmdline = ReadFile(cmdline_path);
  }
  // Shows that the line read is that of tav with its arguments. Without this, the check for the
  // password below could pass on an empty or unrelated text.
  EXPECT_NE(cmdline.find("--password-stdin"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find(password), std::string::npos);
  child.Write(password + "\n");
  Outcome run = child.Wait();
  EXPECT_EQ(run.status, 0) << Describe(run);
  // The debug log must really have been written, or the absence of the password from stderr would
  // prove nothing.
  EXPECT_NE(run.err.find("level=dbg"), std::string::npos) << "the debug log was not on stderr";
  EXPECT_EQ(run.err.find(password), std::string::npos);
  EXPECT_EQ(run.out.find(password), std::string::npos);

  Outcome wrong =
      Tav(With({"--user", "operator", "--password-env", "TAV_TEST_PW", "token"}), "", {"TAV_TEST_PW=wrong-9b2d"});
  // A refused password is the more likely one to end up in an error message, so it is looked for
  // there as well.
  EXPECT_EQ(wrong.status, 8) << Describe(wrong);
  EXPECT_EQ(wrong.err.find("wrong-9b2d"), std::string::npos) << wrong.err;
}

// Walks through one registration from start to end: a refused address, a registration by password,
// one with a one-time code, the removal, and a second removal with nothing left to remove.
TEST_F(TavService, RegisterAndUnregisterWithSecretsFromStdin) {
  Sim().AddUser("admin", "admin-pw");
  Outcome run =
      Tav(With({"register", "basic", "--user", "admin", "--password-stdin", "--server", "ftp://m.test"}), "admin-pw\n");
  EXPECT_EQ(run.status, 1) << Describe(run);
  EXPECT_NE(run.err.find("TAV_ERROR_UNSUPPORTED_PROTOCOL (13): server address has the scheme 'ftp'"), std::string::npos)
      << run.err;
  // The address with the wrong scheme must be refused by the client itself, so no registration
  // request, and with it no password, has reached the service.
  EXPECT_TRUE(Sim().RequestsTo("/api/agent/v1/registration").empty());
  run = Tav(With({"register", "basic", "--user", "admin", "--password-stdin", "--server", "https://m.test",
                  "--tenant-id", "t5"}),
            "admin-pw\n");
  EXPECT_EQ(run.status, 0) << Describe(run);
  EXPECT_NE(Tav(With({"registration"})).out.find("https://m.test"), std::string::npos);
  // Both secrets come through the same stdin, one per line: first the password and then the code.
  run = Tav(
      With({"register", "totp", "--user", "admin", "--password-stdin", "--code-stdin", "--server", "https://t.test"}),
      "admin-pw\n123456\n");
  EXPECT_EQ(run.status, 0) << Describe(run);
  std::vector<tav_test::SimRequest> sent = Sim().RequestsTo("/api/agent/v1/registration");
  // Stops the test here if nothing was sent, because back() on an empty vector is undefined.
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().Header("X-Forward-Authorization").rfind("Totp ", 0), 0u);
  EXPECT_EQ(Tav(With({"unregister"})).status, 0);
  EXPECT_NE(Tav(With({"registration"})).out.find("not registered"), std::string::npos);
  // Nothing is registered any more, so the service refuses and the command reports status 9. With
  // --force the same situation counts as success.
  run = Tav(With({"unregister"}));
  EXPECT_EQ(run.status, 9) << Describe(run);
  EXPECT_EQ(Tav(With({"unregister", "--force"})).status, 0);
}

// keygen writes two files from one prefix, .key with the private part and .pub with the public
// one. The test then uses the pair to connect.
TEST_F(TavService, KeygenWritesAPrivateFileOnlyItsOwnerReadsAndConnectsWithIt) {
  TempDir scratch;
  std::string prefix = scratch.File("unit");
  Outcome run = Tav({"keygen", "--out", prefix});
  EXPECT_EQ(run.status, 0) << Describe(run);
  struct stat info {};
  ASSERT_EQ(stat((prefix + ".key").c_str(), &info), 0);
  // The mask drops the file type and leaves the permission bits, which must let the owner read and
  // write and nobody else do anything.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_NE(ReadFile(prefix + ".key").find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(run.out.find("PRIVATE KEY"), std::string::npos);
  std::string before = ReadFile(prefix + ".key");
  // A second run with the same prefix must fail and leave the key alone, since a replaced private
  // key could not be recovered.
  EXPECT_EQ(Tav({"keygen", "--out", prefix}).status, 4);
  EXPECT_EQ(ReadFile(prefix + ".key"), before) << "an existing key was replaced";

  Sim().AcceptPublicKey(ReadFile(prefix + ".pub"));
  run = Tav(With({"--keypair", prefix, "token"}));
  EXPECT_EQ(run.status, 0) << Describe(run);
}

// config: exit 3 for a missing key, 4 for a file that is missing or unreadable, and a key
// that names a whole file is refused before anything is written.
TEST(TavConfig, ExitCodesAndWholeFileKeys) {
  TempDir home;
  auto config = [&](const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--home", home.path(), "config"};
    all.insert(all.end(), args.begin(), args.end());
    return Tav(all);
  };
  // No command has created the file yet, so the failure is about the file and gives 4. Once "set"
  // has created it, a missing key gives 3 instead.
  Outcome run = config({"get", "velnor/agent/name"});
  EXPECT_EQ(run.status, 4) << Describe(run);
  EXPECT_NE(run.err.find("file " + home.File("etc/velnor.yaml") + " does not exist"), std::string::npos) << run.err;
  EXPECT_EQ(config({"delete", "velnor/agent/name"}).status, 4);

  EXPECT_EQ(config({"set", "velnor/agent/name", "unit one"}).status, 0);
  run = config({"get", "velnor/agent/name"});
  EXPECT_EQ(run.status, 0) << Describe(run);
  EXPECT_EQ(run.out, "unit one\n");
  // The first part of the key selects the file: "velnor" keys go to etc/velnor.yaml, and this one
  // goes to var/velnor/oauth.yml.
  run = Tav({"--home", home.path(), "config", "set", "oauth/client/secret", "--value-stdin"}, "s3cret\n");
  EXPECT_EQ(run.status, 0) << Describe(run);
  EXPECT_NE(ReadFile(home.File("var/velnor/oauth.yml")).find("s3cret"), std::string::npos);

  // Kept for comparison after the refused commands. The exit status alone would not show whether
  // something had been written before the refusal.
  std::string before = ReadFile(home.File("etc/velnor.yaml"));
  for (const char* whole : {"velnor", "velnor/", "velnor//"}) {
    EXPECT_EQ(config({"set", whole, "x"}).status, 2) << whole;
    EXPECT_EQ(config({"delete", whole}).status, 2) << whole;
  }
  EXPECT_EQ(ReadFile(home.File("etc/velnor.yaml")), before);

  run = config({"get", "velnor/agent/missing"});
  EXPECT_EQ(run.status, 3) << Describe(run);
  EXPECT_NE(run.err.find("parameter is not found"), std::string::npos);
  EXPECT_EQ(config({"delete", "velnor/agent/name"}).status, 0);
  EXPECT_EQ(config({"get", "velnor/agent/name"}).status, 3);
  EXPECT_EQ(config({"get", "bogus/x"}).status, 2);

  // Two keys below the same map, so the message for "velnor/tls" can be checked for listing both,
  // in the order in which they were set.
  EXPECT_EQ(config({"set", "velnor/tls/insecure-skip-verify", "no"}).status, 0);
  EXPECT_EQ(config({"set", "velnor/tls/ca", "/etc/ca.pem"}).status, 0);
  run = config({"get", "velnor/tls"});
  EXPECT_EQ(run.status, 2) << Describe(run);
  EXPECT_EQ(run.err,
            "tav: 'velnor/tls' names a map, not a value; its keys: insecure-skip-verify, ca (e.g. tav config get "
            "velnor/tls/insecure-skip-verify)\n");

  // A key that runs through a value is the caller's slip, told in the command's words; the
  // value itself (here a secret) is never shown.
  before = ReadFile(home.File("etc/velnor.yaml"));
  // The common end of the expected messages. It begins with the quote that closes the path in
  // front of it, so the rows below leave that quote open.
  const std::string through = "', which holds a value, not a map or a list: no key lies below it\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } through_a_value[] = {
      {{"get", "velnor/tls/insecure-skip-verify/x"},
       "tav: 'velnor/tls/insecure-skip-verify/x' runs through 'velnor/tls/insecure-skip-verify" + through},
      {{"set", "velnor/tls/ca/x/y", "1"}, "tav: 'velnor/tls/ca/x/y' runs through 'velnor/tls/ca" + through},
      {{"delete", "velnor/tls/ca[0]"}, "tav: 'velnor/tls/ca[0]' runs through 'velnor/tls/ca" + through},
      {{"get", "oauth/client/secret/x"}, "tav: 'oauth/client/secret/x' runs through 'oauth/client/secret" + through},
  };
  // Status 2 puts these among the usage errors and apart from a missing key, which gives 3. The
  // whole of stderr is compared, so a value that slipped into the message would show.
  for (const auto& c : through_a_value) {
    run = config(c.args);
    EXPECT_EQ(run.status, 2) << c.args[1] << Describe(run);
    EXPECT_EQ(run.err, c.err) << Describe(run);
  }
  EXPECT_EQ(ReadFile(home.File("etc/velnor.yaml")), before);

  // Replaces the file with text that is no YAML. A file that exists but cannot be parsed gives the
  // same status as a missing one.
  WriteFile(home.File("etc/velnor.yaml"), "a: [unclosed\n");
  run = config({"get", "velnor/a"});
  EXPECT_EQ(run.status, 4) << Describe(run);
  EXPECT_NE(run.err.find("Failed to parse config"), std::string::npos);
}

// Whether the message names the file: in the library's words, or in the command's where the
// library names another (the lock beside it).
bool NamesFile(const std::string& err, const std::string& file) {
  // Two forms are accepted: the path in single quotes, or the words "(file PATH)". The quotes and
  // brackets keep a longer path that merely contains this one from matching.
  return err.find("'" + file + "'") != std::string::npos || err.find("(file " + file + ")") != std::string::npos;
}

// A user who may not write the configuration files gets one exit status from every command
// that writes them, and the file named; the files stay as they were.
TEST(TavConfig, RefusedWritesNameTheFileWithOneExitStatus) {
  if (!tav_test::CanRunAsNobody()) GTEST_SKIP() << "needs root to switch to nobody";
  tav_test::NobodyStage stage;
  if (!stage.Unusable().empty()) GTEST_SKIP() << "nobody cannot run a copy of tav: " << stage.Unusable();
  const std::string program = stage.CopyProgram(TAV_CLI, TAV_LIBRARY_FILE, TAV_LIBRARY_SONAME);
  const std::string home = stage.path() + "/home";
  const std::string service = home + "/etc/velnor.yaml", proxy = home + "/var/velnor/http-proxy.yaml";
  // Root makes both files with the command itself, so they exist with valid content before nobody
  // tries to change them.
  ASSERT_EQ(Tav({"--home", home, "config", "set", "velnor/a/b", "1"}).status, 0);
  ASSERT_EQ(Tav({"--home", home, "proxy", "--files", "set", "--http", "http://p.test:1"}).status, 0);
  // Root's files as a package leaves them: 0644 in 0755 folders.
  for (const std::string& folder : {home, home + "/etc", home + "/var", home + "/var/velnor"})
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0) << folder;
  // The modes are set explicitly, because files the command creates may be closed to others.
  // nobody must be able to read them, so that the write is what fails.
  for (const std::string& file : {service, proxy}) ASSERT_EQ(chmod(file.c_str(), 0644), 0) << file;
  const std::string service_text = ReadFile(service), proxy_text = ReadFile(proxy);
  const struct {
    std::vector<std::string> args;
    std::string file;
  } writes[] = {
      {{"config", "set", "velnor/a/b", "2"}, service},
      {{"config", "delete", "velnor/a/b"}, service},
      {{"proxy", "--files", "set", "--http", "http://q.test:2"}, proxy},
  };
  for (const auto& c : writes) {
    std::vector<std::string> args = {"--home", home};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The child returns an empty text when both the status and the file name are right, and
    // otherwise the whole run for the message in the parent.
    const std::string found = tav_test::RunAsNobody([&] {
      Outcome run = Tav(args, "", {stage.LibraryPathEntry()}, program);
      return run.status == 4 && NamesFile(run.err, c.file) ? std::string() : Describe(run);
    });
    EXPECT_EQ(found, "") << c.args[0] << " " << c.args[1];
  }
  EXPECT_EQ(ReadFile(service), service_text);
  EXPECT_EQ(ReadFile(proxy), proxy_text);
}

// Follows one agent without a local service through its life: not registered, registered, an
// untrusted certificate, switched-off certificate checks, a management server that is away, and
// the removal. The steps build on one another through the shared home folder.
TEST(TavServerless, RegisterCheckTokenAndSwitchedOffTls) {
  MgmtSim mgmt;
  mgmt.AddUser("demo", "demo-pw");
  TempDir home;
  auto tav = [&](const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> all = {"--home", home.path(), "--serverless"};
    all.insert(all.end(), args.begin(), args.end());
    return Tav(all, input);
  };
  // Nothing is registered in the new home, so the check fails at the records step before any
  // server is known.
  Outcome run = tav({"check"});
  EXPECT_EQ(run.status, 1) << Describe(run);
  EXPECT_NE(run.out.find("fail  records"), std::string::npos) << run.out;

  // Not registered yet: each says what is missing, and a status is no failure.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } unregistered[] = {
      {{"token"}, 1, "TAV_ERROR_NOT_REGISTERED (14): the agent is not registered"},
      {{"unregister"}, 2, "serverless unregister needs a user of the management server: --user NAME"},
      {{"--unit", "u", "ready", "--port", "80"}, 1, "serverless mode has no velnor service to notify"},
      {{"-v", "status"}, 0, ""},
  };
  for (const auto& c : unregistered) {
    run = tav(c.args);
    EXPECT_EQ(run.status, c.status) << Describe(run);
    EXPECT_NE(run.err.find(c.err), std::string::npos) << Describe(run);
    EXPECT_EQ(run.err.find("level=err"), std::string::npos) << Describe(run);
  }
  // run still holds the outcome of the last row of the table above, the status command. That row
  // therefore has to stay the last one.
  EXPECT_NE(run.out.find("upstream:  not registered"), std::string::npos) << run.out;

  run = tav({"register", "basic", "--user", "demo", "--password-stdin", "--server", "ftp://127.0.0.1:1"}, "demo-pw\n");
  EXPECT_EQ(run.status, 1) << Describe(run);
  EXPECT_NE(run.err.find("TAV_ERROR_UNSUPPORTED_PROTOCOL (13)"), std::string::npos) << run.err;

  run = tav({"register", "basic", "--user", "demo", "--password-stdin", "--server", mgmt.HttpUrl()}, "demo-pw\n");
  EXPECT_EQ(run.status, 0) << Describe(run);
  run = tav({"check"});
  EXPECT_EQ(run.status, 0) << Describe(run);
  EXPECT_NE(run.out.find("ok    management"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("ok    token"), std::string::npos) << run.out;
  picojson::value status = Json(tav({"--json", "status"}).out);
  EXPECT_EQ(status.get("mode").to_str(), "serverless");

  // A certificate no trust store holds: "certificate" and the same code in register and check.
  const std::string untrusted = "TAV_ERROR_CONNECTION (3): certificate check failed: ";
  run = tav({"register", "basic", "--user", "demo", "--password-stdin", "--server", mgmt.HttpsUrl()}, "demo-pw\n");
  EXPECT_EQ(run.status, 6) << Describe(run);
  EXPECT_NE(run.err.find(untrusted), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("trust store"), std::string::npos) << run.err;
  // The registration over https was refused, so the address is written straight into the
  // registration file. The check then meets the same certificate, and its message can be compared
  // with that of register.
  EXPECT_EQ(tav({"config", "set", "reg/registration/server", mgmt.HttpsUrl()}).status, 0);
  run = tav({"check"});
  EXPECT_EQ(run.status, 1) << Describe(run);
  EXPECT_NE(run.out.find("fail  management   " + mgmt.HttpsUrl() + ": " + untrusted), std::string::npos) << run.out;
  // Goes back to the address that works, so the following checks fail or warn only for what they
  // set up themselves.
  EXPECT_EQ(tav({"config", "set", "reg/registration/server", mgmt.HttpUrl()}).status, 0);

  // A switched-off certificate check is reported as a warning that names the setting. It does not
  // make the check fail, so the status stays 0.
  EXPECT_EQ(tav({"config", "set", "velnor/tls/insecure-skip-verify-peer", "yes"}).status, 0);
  run = tav({"check"});
  EXPECT_EQ(run.status, 0) << Describe(run);
  EXPECT_NE(run.out.find("warn  tls          switched off in etc/velnor.yaml: tls/insecure-skip-verify-peer"),
            std::string::npos)
      << run.out;

  mgmt.StopListening();
  run = tav({"check"});
  EXPECT_EQ(run.status, 1) << Describe(run);
  EXPECT_NE(run.out.find("fail  management"), std::string::npos) << run.out;
  // The server has to be back before the last step, since removing the registration needs it.
  mgmt.StartListening();
  EXPECT_EQ(tav({"unregister", "--user", "demo", "--password-stdin"}, "demo-pw\n").status, 0);
}

// Waits until `done` holds for what is in the folder, looking again after every change
// there; false when it has not within a minute, which only a hung command takes.
bool AwaitFolder(const std::string& folder, const std::function<bool()>& done) {
  // The watch is set up before the condition is looked at for the first time. A change that comes
  // between the two then leaves an event behind and is not missed.
  const int watch = inotify_init1(IN_CLOEXEC);
  inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_CLOSE_WRITE | IN_MOVED_FROM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  bool held = done();
  while (!held && std::chrono::steady_clock::now() < deadline) {
    pollfd fd = {watch, POLLIN, 0};
    // The events serve only to wake the loop, so their content is thrown away and the condition is
    // asked again. The poll also ends after a second without an event, which lets conditions be
    // noticed that depend on something other than this folder.
    if (poll(&fd, 1, 1000) > 0) {
      char events[4096];
      (void)!read(watch, events, sizeof events);
    }
    held = done();
  }
  close(watch);
  return held;
}

// The token in the file when it is a regular file, "" when there is none.
std::string TokenIn(const std::string& path) {
  struct stat info {};
  // lstat does not follow a link, so a link at this path counts as no token, even if it leads to a
  // file with content.
  if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return "";
  return ReadFile(path);
}

// A signed token in its compact form has three parts with a dot between them. A token cut off
// before its last part has fewer than two dots.
bool IsWholeToken(const std::string& text) { return std::count(text.begin(), text.end(), '.') == 2; }

// Ends a watch that did not do what a test waited for, and says what it printed.
std::string StopAndDescribe(Child& watch) {
  // The text is built for a failure message only, after the stream operator of a failed assertion.
  // If SIGTERM does not end the command, the watchdog kills it.
  kill(watch.pid(), SIGTERM);
  return Describe(watch.Wait(60000));
}

// Starts with a link where the token file should be. The command must put a file of its own in
// place of the link, without writing through it, then renew the token in time, run the given
// command after each write and end cleanly on SIGTERM.
TEST_F(TavService, TokenWatchReplacesALinkAtTheFileAndRenewsItUntilSigterm) {
  TempDir scratch;
  const std::string file = scratch.File("token"), target = scratch.File("target"), runs = scratch.File("runs");
  WriteFile(target, "precious");
  ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
  // Tokens live for three seconds and are renewed two seconds before the end, so a new one is due
  // about one second after the last.
  Sim().SetTokenLifetime(3);
  // The operator's own shell gets $HOME as it was written: CMD runs without one.
  const std::string command =
      "/bin/sh -c 'cat \"$0\" >> \"$1\"; printf \"\\n%s\\n\" \"$2\" >> \"$1\"' " + file + " " + runs + " $HOME";
  Child watch(With({"token", "--scope", "t1:agent", "--watch", file, "--refresh-before", "2s", "--exec", command}));

  std::string first;
  bool only_whole_tokens = true;
  // The link gives no token in TokenIn, so this waits until a regular file has taken its place. An
  // assertion is used because the rest of the test needs the first token.
  ASSERT_TRUE(AwaitFolder(scratch.path(), [&] { return !(first = TokenIn(file)).empty(); })) << StopAndDescribe(watch);
  struct stat info {};
  ASSERT_EQ(lstat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // The target of the link keeps its content, which shows that the token was not written through
  // the link.
  EXPECT_EQ(ReadFile(target), "precious");
  // Renewed before it expires; a reader only ever sees a whole token.
  std::string second;
  ASSERT_TRUE(AwaitFolder(scratch.path(), [&] {
    second = TokenIn(file);
    // Checked at each look at the file and not only at the last, since a half-written token would
    // be visible just for a moment. An empty result means that no file was there and is let
    // through.
    only_whole_tokens = only_whole_tokens && (second.empty() || IsWholeToken(second));
    return !second.empty() && second != first;
  })) << StopAndDescribe(watch);
  EXPECT_TRUE(only_whole_tokens);
  EXPECT_TRUE(IsWholeToken(first)) << first;
  // The command given to --exec runs after the file has been written. Waiting for the second token
  // in its output makes sure that it is through before the watch is stopped.
  ASSERT_TRUE(AwaitFolder(scratch.path(), [&] { return ReadFile(runs).find(second) != std::string::npos; }))
      << StopAndDescribe(watch);

  kill(watch.pid(), SIGTERM);
  Outcome run = watch.Wait(60000);
  EXPECT_EQ(run.status, 0) << Describe(run);
  EXPECT_NE(run.err.find("tav: wrote " + file + ", valid until "), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find(first), std::string::npos) << "the token is a secret";
  // The output has to begin with the first token, followed by a literal $HOME. An expanded path in
  // its place would mean that a shell had processed the line before the operator's own.
  EXPECT_EQ(ReadFile(runs).rfind(first + "\n$HOME\n", 0), 0u) << ReadFile(runs);
  // Nothing is left behind but the file itself.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(scratch.path())) {
    names.push_back(entry.path().filename());
  }
  // The order in which a directory is listed is not defined, so the names are sorted before they
  // are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"runs", "target", "token"}));
}

// Covers a service that goes away. While the token in the file is still valid the file stays; once
// the token has expired the file is removed, and a new one appears when the service is back.
TEST_F(TavService, TokenWatchKeepsTheLastTokenWhileTheServiceIsAwayAndRemovesItOnceExpired) {
  TempDir scratch;
  const std::string file = scratch.File("token");
  // Due a second after it is issued, expired a minute later.
  Sim().SetTokenLifetime(60);
  // Tokens of 60 seconds that are renewed 59 seconds early: the attempt comes after about one
  // second, while the token stays valid for most of a minute more.
  Child keeping(With({"token", "--watch", file, "--refresh-before", "59s"}));
  ASSERT_TRUE(AwaitFolder(scratch.path(), [&] { return !TokenIn(file).empty(); })) << StopAndDescribe(keeping);
  Sim().StopListening();
  EXPECT_TRUE(keeping.AwaitErr("could not renew the token; " + file + " keeps the last one, valid until "));
  const std::string kept = TokenIn(file);
  EXPECT_TRUE(IsWholeToken(kept)) << kept;
  // An interrupt ends the watch as cleanly as SIGTERM does, and the valid token stays in the file
  // afterwards.
  kill(keeping.pid(), SIGINT);
  Outcome run = keeping.Wait(60000);
  EXPECT_EQ(run.status, 0) << Describe(run);
  EXPECT_EQ(TokenIn(file), kept);
  Sim().StartListening();

  // Two-second tokens: gone once the one in the file has expired, back with the service.
  Sim().SetTokenLifetime(2);
  // With two seconds of life and renewal one second before the end, the token expires soon after
  // the service has gone, so the test sees the removal without a long wait.
  Child removing(With({"token", "--watch", file, "--refresh-before", "1s"}));
  ASSERT_TRUE(AwaitFolder(scratch.path(), [&] {
    const std::string token = TokenIn(file);
    // The file still holds the token of the first watch. Only a different one shows that the
    // second watch has written its own.
    return !token.empty() && token != kept;
  })) << StopAndDescribe(removing);
  Sim().StopListening();
  EXPECT_TRUE(AwaitFolder(scratch.path(), [&] { return TokenIn(file).empty(); }));
  EXPECT_TRUE(removing.AwaitErr("expired and no new one came"));
  Sim().StartListening();
  // The watch must have kept trying after it removed the file, since nothing but the return of the
  // service makes the token appear again.
  EXPECT_TRUE(AwaitFolder(scratch.path(), [&] { return !TokenIn(file).empty(); }));
  kill(removing.pid(), SIGTERM);
  run = removing.Wait(60000);
  EXPECT_EQ(run.status, 0) << Describe(run);
  EXPECT_NE(run.err.find("the file is removed"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("a new token again"), std::string::npos) << run.err;
}

}  // namespace
