// Runs the example programs as a user would, against the stand-in agent-core service and
// management server, and checks what they print and what reached the stand-ins.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/agent_sim.h"
#include "support/body_streams.h"
#include "support/mgmt_sim.h"
#include "support/tav_test.h"

namespace {

using tav_test::AgentSim;
using tav_test::MgmtSim;

struct ProgramRun {
  // Also -1 when the pipes could not be made, and -2 when the input was not written in full; 127
  // means that the exec failed.
  int status = -1;     // exit status; -1 when the program did not exit normally
  std::string output;  // standard output
  std::string errors;  // standard error
};

// Runs examples/<name> with the arguments and standard input. A program that hangs is
// ended by SIGALRM, which survives the exec, so a fault cannot block the suite.
ProgramRun RunExample(const std::string& name, const std::vector<std::string>& args, const std::string& input = "") {
  const std::string path = std::string(TAV_EXAMPLES_DIR) + "/" + name;
  const tav_test::TempDir scratch;
  // Standard error goes to a file, so that only one pipe has to be drained. With two pipes read
  // one after the other, a program that filled the second would block while the parent still
  // waited for the end of the first.
  const std::string errors_path = scratch.File("stderr");
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    const int errors = open(errors_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (errors >= 0) dup2(errors, 2);
    // Without this the program would hold the write end of its own standard input and never see
    // its end.
    close(in[1]);
    close(out[0]);
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // A program ended by this signal did not exit normally, so its run reports status -1.
    alarm(120);
    execv(path.c_str(), argv.data());
    // Reached only when execv failed. _exit, unlike exit, runs no exit handlers and flushes no
    // stdio buffers copied from the test process.
    _exit(127);
  }
  close(in[0]);
  // The read loop below ends only when every write end is closed, so the parent must give up its
  // own copy.
  close(out[1]);
  ProgramRun run;
  // The whole input is written before any output is read, so keep it short: a program that fills
  // its output pipe before it has taken its input would leave both sides waiting.
  if (!input.empty() && write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) run.status = -2;
  // Closed even when there was no input, so that a program that reads standard input gets its end
  // instead of waiting.
  close(in[1]);
  char chunk[4096];
  for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) run.output.append(chunk, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  // Waits only after the output is drained; the other way round, a program with more output than
  // the pipe holds would never exit.
  waitpid(pid, &status, 0);
  if (run.status != -2) run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.errors = tav_test::ReadFile(errors_path);
  return run;
}

// A home directory whose default socket path leads to the stand-in service, so that the
// examples run with the library's defaults and only VELNOR_HOME set.
class ExampleHome : public ::testing::Test {
 protected:
  // Call it once per test: create_symlink throws if the link is already there.
  void LinkSocket(const AgentSim& sim) {
    const std::filesystem::path socket = home_.File("var/run/velnor/velnor.sock");
    std::filesystem::create_directories(socket.parent_path());
    std::filesystem::create_symlink(sim.SocketPath(), socket);
  }
  const tav_test::TempDir& home() const { return home_; }

 private:
  // Declared before home_env_, whose initializer uses its path; members are initialized in order
  // of declaration.
  tav_test::TempDir home_;
  tav_test::ScopedEnv home_env_{"VELNOR_HOME", home_.path().c_str()};
  tav_test::ScopedEnv serverless_env_{"VEL_SERVERLESS", nullptr};
};

TEST_F(ExampleHome, MinimalUnitConnectsPingsAndShowsOnlyTheTokenSize) {
  AgentSim sim;
  LinkSocket(sim);
  const ProgramRun run = RunExample("minimal_unit", {"t1:agent"});
  EXPECT_EQ(run.status, 0) << run.output << run.errors;
  EXPECT_NE(run.output.find("connected\nthe service answers\ntoken of "), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(" bytes for scope t1:agent\n"), std::string::npos) << run.output;
  // A JWT starts with its header in base64url, and a JSON object that opens with {" and a
  // lower-case letter encodes to "eyJ", so this finds a printed token without knowing its value.
  EXPECT_EQ(run.output.find("eyJ"), std::string::npos) << "a token was printed: " << run.output;
  const std::vector<tav_test::SimRequest> grants = sim.RequestsTo("/idp/token");
  ASSERT_FALSE(grants.empty());
  // The colon of t1:agent arrives percent-encoded as %3A in the form body.
  EXPECT_NE(grants.back().body.find("scope=t1%3Aagent"), std::string::npos) << grants.back().body;
}

TEST_F(ExampleHome, TokenServerAcceptsOnlyValidTokensWithTheWantedScopeEntry) {
  AgentSim sim;
  LinkSocket(sim);
  // An hour ahead, so that expiry plays no part in any verdict.
  const std::string exp = std::to_string(time(nullptr) + 3600);
  const std::string agent_of_t1 = R"({"sub":"u","exp":)" + exp + R"(,"scope":[{"tid":"t1","role":"agent"}]})";
  const std::string agent_of_t2 = R"({"sub":"u","exp":)" + exp + R"(,"scope":[{"tid":"t2","role":"agent"}]})";
  const struct {
    std::string token;
    std::string verdict;
  } cases[] = {
      {sim.SignToken(agent_of_t1), "accepted"},
      {sim.SignToken(agent_of_t2), "rejected: code 10: "},       // no entry fits
      {sim.SignToken(agent_of_t1, "k3"), "rejected: code 9: "},  // signed with a key not published for it
      {"not-a-token", "rejected: code 6: "},
  };
  std::string input;
  for (const auto& c : cases) input += c.token + "\n";
  const ProgramRun run = RunExample("token_server", {"t1", "agent"}, input);
  ASSERT_EQ(run.status, 0) << run.output << run.errors;
  std::vector<std::string> lines;
  // Only text ended by a newline becomes a line; an unfinished rest is dropped, and the count
  // below then fails.
  for (size_t start = 0, end; (end = run.output.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(run.output.substr(start, end - start));
  // Must stop the test on a mismatch, since the loop below indexes cases by line number.
  ASSERT_EQ(lines.size(), std::size(cases)) << run.output;
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(cases[i].verdict, 0), 0u) << lines[i];

  EXPECT_EQ(RunExample("token_server", {"t1"}).status, 2);
}

TEST_F(ExampleHome, ParallelRequestsShareOneClientAndAreAbortedFromTheMainThread) {
  AgentSim sim;
  LinkSocket(sim);
  tav_test::SimReply hang;
  hang.hang = true;
  // A request that never gets a reply can end only by being aborted, so the count of 4 aborted
  // below does not depend on timing.
  sim.Script("/slow*", hang);
  const ProgramRun run = RunExample("parallel_requests", {"/echo/hello", "/slow"});
  EXPECT_EQ(run.status, 0) << run.output << run.errors;
  EXPECT_NE(run.output.find("round trips: 20 replies, 0 aborted, 0 failed\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("slow requests: 0 replies, 4 aborted, 0 failed\n"), std::string::npos) << run.output;
  // Exactly as many requests as replies: none was sent twice.
  EXPECT_EQ(sim.RequestsTo("/echo/hello").size(), 20u);
}

TEST_F(ExampleHome, ServerlessRegisterRegistersWithThePasswordFromStandardInput) {
  MgmtSim management;
  management.AddUser("operator", "pass word");

  const ProgramRun refused = RunExample("serverless_register", {management.HttpUrl(), "operator"}, "wrong\n");
  EXPECT_EQ(refused.status, 1) << refused.output << refused.errors;
  EXPECT_NE(refused.errors.find("serverless_register: register: code "), std::string::npos) << refused.errors;
  // Checked before the second run, so that the single agent found later is known to come from the
  // right password.
  EXPECT_TRUE(management.Agents().empty());

  const ProgramRun run = RunExample("serverless_register", {management.HttpUrl(), "operator"}, "pass word\n");
  EXPECT_EQ(run.status, 0) << run.output << run.errors;
  EXPECT_NE(run.output.find("registered with " + management.HttpUrl() + "\n"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(" bytes from the identity provider\n"), std::string::npos) << run.output;
  const std::vector<tav_test::MgmtAgent> agents = management.Agents();
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_TRUE(agents[0].confirmed);
  EXPECT_NE(run.output.find("agent id " + agents[0].id + "\n"), std::string::npos) << run.output;
  EXPECT_NE(tav_test::ReadFile(home().File("var/velnor/reg.yml")).find(management.HttpUrl()), std::string::npos);
}

TEST_F(ExampleHome, ConfigValuesWritesReadsAndDeletesAValue) {
  const std::string key = "velnor/agent/display-name";
  // The steps share one home and run in order, each relying on the file that the earlier ones
  // left. Status 1 goes with a reported error code, 2 with the usage text.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string output;  // standard output
    std::string errors;  // what standard error starts with
  } steps[] = {
      {{"get", key}, 1, "", "config_values: code 6: "},  // no file yet
      {{"set", key, "edge agent 7"}, 0, "", ""},         // creates the file
      {{"get", key}, 0, "edge agent 7\n", ""},
      {{"delete", key}, 0, "", ""},
      {{"get", key}, 1, "", "config_values: code 6: "},  // gone again
      {{"set", key}, 2, "", "usage: "},                  // a value is missing
  };
  for (const auto& step : steps) {
    const ProgramRun run = RunExample("config_values", step.args);
    EXPECT_EQ(run.status, step.status) << step.args[0] << ": " << run.errors;
    EXPECT_EQ(run.output, step.output) << step.args[0];
    // An empty prefix would match any text, so a step that expects silence needs an exact
    // comparison.
    if (step.errors.empty()) {
      EXPECT_EQ(run.errors, "") << step.args[0];
    } else {
      EXPECT_EQ(run.errors.rfind(step.errors, 0), 0u) << step.args[0] << ": " << run.errors;
    }
  }
  EXPECT_TRUE(std::filesystem::exists(home().File("etc/velnor.yaml")));
}

TEST_F(ExampleHome, StreamFileSendsAndSavesFilesAndKeepsTheOldFileWhenAGetFails) {
  AgentSim sim;
  LinkSocket(sim);
  const tav_test::TempDir files;
  // 3 << 20 is the 3145728 bytes that the program must report below.
  const std::string upload = tav_test::PatternBytes(3 << 20);
  tav_test::WriteFile(files.File("up"), upload);
  tav_test::SimReply stored;
  stored.method = "PUT";
  sim.Script("/files/up", stored);
  const ProgramRun put = RunExample("stream_file", {"put", "/files/up", files.File("up")});
  EXPECT_EQ(put.status, 0) << put.output << put.errors;
  EXPECT_EQ(put.output, "sent 3145728 bytes, status 200\n");
  const std::vector<tav_test::SimRequest> sent = sim.RequestsTo("/files/up");
  ASSERT_EQ(sent.size(), 1u);
  // Compared inside EXPECT_TRUE, so that a mismatch prints the size and not megabytes of content.
  EXPECT_TRUE(sent[0].body == upload) << sent[0].body.size() << " bytes";

  tav_test::SimReply download;
  download.body = tav_test::PatternBytes(1 << 20);
  sim.Script("/files/down", download);
  const ProgramRun get = RunExample("stream_file", {"get", "/files/down", files.File("down")});
  EXPECT_EQ(get.status, 0) << get.output << get.errors;
  EXPECT_EQ(get.output, "saved 1048576 bytes to " + files.File("down") + ", status 200\n");
  EXPECT_TRUE(tav_test::ReadFile(files.File("down")) == download.body);

  tav_test::SimReply gone;
  gone.status = 404;
  gone.body = "gone";
  sim.Script("/files/down", gone);
  const ProgramRun failed = RunExample("stream_file", {"get", "/files/down", files.File("down")});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.errors, "stream_file: status 404: gone\n");
  EXPECT_TRUE(tav_test::ReadFile(files.File("down")) == download.body) << "a failed get changed the file";
  // The two entries are "up" and "down"; a third would be a leftover of one of the runs.
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(files.path())) entries += entry.exists();
  EXPECT_EQ(entries, 2u) << "a temporary file was left behind";
}

// The README's table of examples names every program of examples/, so that a reader finds
// each one there.
TEST(ExampleList, TheReadmeTableNamesEveryProgram) {
  const std::string readme = tav_test::ReadFile(std::string(TAV_SOURCE_DIR) + "/README.md");
  const size_t table = readme.find("| program | what it shows |");
  ASSERT_NE(table, std::string::npos) << "README.md has no table of examples";
  // The table ends at the first blank line. If none follows, the length is huge and substr stops
  // at the end of the text.
  const std::string rows = readme.substr(table, readme.find("\n\n", table) - table);
  size_t programs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(TAV_SOURCE_DIR) + "/examples")) {
    if (entry.path().extension() != ".c") continue;
    ++programs;
    EXPECT_NE(rows.find("| `" + entry.path().filename().string() + "` |"), std::string::npos)
        << entry.path().filename() << " is not in the README's table:\n"
        << rows;
  }
  // Without this, a directory with no .c file would pass with nothing checked.
  EXPECT_GT(programs, 0u);
}

}  // namespace
