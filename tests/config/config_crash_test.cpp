// Savers killed at random moments: after every kill the file reads back as the document
// before or after the save in flight, keeps the keys no save touched, and no temporary
// file outlives the next save. TAV_CRASH_KILLS sets the number of kills (200 by default);
// scripts/crash-test.sh runs many more.
#include <dirent.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <vector>

#include "config_home.h"
#include "support/unprivileged.h"

namespace {

using tav_test::Leftovers;

int KillCount() {
  const char* text = std::getenv("TAV_CRASH_KILLS");
  return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 200;
}

// Saves counter values from first on until killed, writing each acknowledged one to ack.
[[noreturn]] void SaveUntilKilled(long first, int ack) {
  for (long value = first;; ++value) {
    tav_error_t* error = tav_config_set_value("velnor/counter", std::to_string(value).c_str());
    if (error != nullptr) _exit(1);
    if (write(ack, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) _exit(2);
  }
}

long ReadAck(int ack) {
  long value = -1;
  return read(ack, &value, sizeof value) == static_cast<ssize_t>(sizeof value) ? value : -1;
}

// Waits until a file whose name ends in ".tmp" appears in the watched directory: a save
// has its new content on disk and is about to rename it.
void AwaitTemporaryName(int watch) {
  alignas(inotify_event) char events[4096];
  for (;;) {
    pollfd ready = {watch, POLLIN, 0};
    if (poll(&ready, 1, -1) < 0) continue;
    const ssize_t size = read(watch, events, sizeof events);
    for (ssize_t at = 0; at < size;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      const std::string name = event->len > 0 ? event->name : "";
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) return;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

void Drain(int watch) {
  char events[4096];
  while (read(watch, events, sizeof events) > 0) {
  }
}

class ConfigCrash : public tav_test::ConfigHome {
 protected:
  // Kills savers, which replace the file, or, in_place, rewrite it as nobody, who may
  // write the file but not its directory.
  void KillSavers(bool in_place);
};

TEST_F(ConfigCrash, KilledSaversLeaveTheOldOrTheNewDocument) { KillSavers(false); }

TEST_F(ConfigCrash, KilledRewritersInPlaceLeaveTheOldOrTheNewDocument) {
  if (!tav_test::CanRunAsNobody()) GTEST_SKIP() << "needs root to switch to nobody";
  KillSavers(true);
}

void ConfigCrash::KillSavers(bool in_place) {
  // Keys that no save touches, which every kill must leave in place.
  YAML::Node bulk(YAML::NodeType::Map);
  for (int i = 0; i < 100; ++i) bulk["key" + std::to_string(i)] = std::string(40, static_cast<char>('a' + i % 26));
  YAML::Node document(YAML::NodeType::Map);
  document["keep"] = "unrelated";
  document["bulk"] = bulk;
  document["counter"] = "0";
  YAML::Emitter emitter;
  emitter << document;
  Write("etc/velnor.yaml", emitter.c_str());
  if (in_place) {
    ASSERT_EQ(chmod(Path("").c_str(), 0755), 0);
    ASSERT_EQ(chown(Path("etc/velnor.yaml").c_str(), tav_test::kNobody, tav_test::kNobody), 0);
    ASSERT_EQ(chmod(Path("etc").c_str(), 0555), 0);
  }

  const int kills = KillCount();
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, Path("etc").c_str(), IN_CREATE), 0);
  std::mt19937 random(12345);
  std::uniform_real_distribution<double> phase(0.0, 1.0);
  long current = 0;  // the value the file holds when the next child starts
  int new_found = 0, temporary_left = 0;
  for (int kill_number = 0; kill_number < kills; ++kill_number) {
    SCOPED_TRACE("kill " + std::to_string(kill_number));
    int ack[2];
    ASSERT_EQ(pipe(ack), 0);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      close(ack[0]);
      if (in_place &&
          (setgroups(0, nullptr) != 0 || setgid(tav_test::kNobody) != 0 || setuid(tav_test::kNobody) != 0)) {
        _exit(3);
      }
      SaveUntilKilled(current + 1, ack[1]);
    }
    close(ack[1]);
    // Two saves give the length of one on this machine, whatever its speed.
    ASSERT_EQ(ReadAck(ack[0]), current + 1) << "the child saved nothing";
    const auto first = std::chrono::steady_clock::now();
    ASSERT_EQ(ReadAck(ack[0]), current + 2) << "the child saved only once";
    const auto cycle = std::chrono::steady_clock::now() - first;
    long acknowledged = current + 2;
    // A rewrite in place names no temporary file.
    if (in_place || kill_number % 2 == 0) {
      // Anywhere in the next save: the pause only places the kill, nothing waits on it.
      const auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(cycle * phase(random));
      const timespec wait = {0, static_cast<long>(pause.count() % 1'000'000'000)};
      nanosleep(&wait, nullptr);
    } else {
      // At the end of a save, where it names and renames the new file.
      Drain(watch);
      AwaitTemporaryName(watch);
    }
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child's save failed: exit " << WEXITSTATUS(status);
    for (long value = ReadAck(ack[0]); value >= 0; value = ReadAck(ack[0])) acknowledged = value;
    close(ack[0]);

    YAML::Node read;
    ASSERT_NO_THROW(read = YAML::Load(Read("etc/velnor.yaml")));
    ASSERT_TRUE(read.IsMap());
    EXPECT_EQ(read.size(), 3u);
    EXPECT_EQ(read["keep"].as<std::string>(""), "unrelated");
    EXPECT_EQ(read["bulk"].size(), 100u);
    EXPECT_EQ(read["bulk"]["key99"].as<std::string>(""), std::string(40, 'a' + 99 % 26));
    const long found = std::atol(read["counter"].as<std::string>("-1").c_str());
    ASSERT_TRUE(found == acknowledged || found == acknowledged + 1)
        << "holds " << found << " after " << acknowledged << " was acknowledged";
    new_found += found != acknowledged;

    // A kill between naming the new file and the rename may leave it; the next save removes it.
    const std::vector<std::string> left = Leftovers(Path("etc"));
    ASSERT_LE(left.size(), 1u) << left.front();
    temporary_left += !left.empty();
    current = found;
    EXPECT_TAV_OK(tav_config_set_value("velnor/counter", std::to_string(current).c_str()));
    ASSERT_EQ(Leftovers(Path("etc")), std::vector<std::string>{});
  }
  close(watch);
  if (in_place) {
    ASSERT_EQ(chmod(Path("etc").c_str(), 0755), 0);
  }
  std::cout << (in_place ? "in place: " : "") << "kills survived: " << kills << ", new document found after "
            << new_found << ", temporary file left by " << temporary_left << std::endl;
}

}  // namespace
