// Savers killed at chosen moments: after every kill the file holds, byte for byte, the
// document before or after the save in flight, or, for a rewrite in place, a file that no
// YAML reader takes and that the next load names as interrupted; no temporary file outlives
// the next save. TAV_CRASH_KILLS sets the number of kills (200 by default);
// TAV_CRASH_IN_PLACE_MB makes the document of the kills at a rewrite's first write about
// that many megabytes. scripts/crash-test.sh runs many more.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <vector>

#include "config/yaml_text_map.h"
#include "config_home.h"
#include "support/unprivileged.h"

namespace {

using tav_test::Leftovers;

int EnvCount(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

// The text of a counter value: its length changes from save to save, so that a file that
// took a prefix of one save's text and the rest of another's would shift every key after
// the counter, which comes first.
std::string CounterText(long value) {
  return "n" + std::to_string(value) + std::string(static_cast<size_t>(value % 7), 'p');  // a plain string
}

// Saves counter values from first on until killed, writing each acknowledged one to ack.
[[noreturn]] void SaveUntilKilled(long first, int ack) {
  for (long value = first;; ++value) {
    tav_error_t* error = tav_config_set_value("velnor/counter", CounterText(value).c_str());
    if (error != nullptr) _exit(1);
    if (write(ack, &value, sizeof value) != static_cast<ssize_t>(sizeof value)) _exit(2);
  }
}

long ReadAck(int ack) {
  long value = -1;
  return read(ack, &value, sizeof value) == static_cast<ssize_t>(sizeof value) ? value : -1;
}

// Waits until the watched directory reports an event of the mask for a name that ends in
// suffix.
void Await(int watch, uint32_t mask, const std::string& suffix) {
  alignas(inotify_event) char events[4096];
  for (;;) {
    pollfd ready = {watch, POLLIN, 0};
    if (poll(&ready, 1, -1) < 0) continue;
    const ssize_t size = read(watch, events, sizeof events);
    for (ssize_t at = 0; at < size;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      const std::string name = event->len > 0 ? event->name : "";
      if ((event->mask & mask) != 0 && name.size() >= suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

void Drain(int watch) {
  char events[4096];
  while (read(watch, events, sizeof events) > 0) {
  }
}

struct timespec ModificationTime(const std::string& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return info.st_mtim;
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Where a saver is killed.
enum class Moment {
  kAnywhere,      // at a random point of a save
  kAtRename,      // once a replacing save names its new file
  kAtFirstWrite,  // as soon as the file's modification time moves: as its first write starts
};

class ConfigCrash : public tav_test::ConfigHome {
 protected:
  // Kills savers, which replace the file or, in_place, rewrite it as nobody, who may write
  // the file but not its directory; the document holds bulk_keys keys no save touches.
  void KillSavers(bool in_place, Moment moment, int kills, int bulk_keys);
};

TEST_F(ConfigCrash, KilledSaversLeaveTheOldOrTheNewDocument) {
  KillSavers(false, Moment::kAnywhere, EnvCount("TAV_CRASH_KILLS", 200), 100);
}

TEST_F(ConfigCrash, KilledRewritersInPlaceLeaveTheOldOrTheNewDocumentOrAnInterruptedOne) {
  if (!tav_test::CanRunAsNobody()) GTEST_SKIP() << "needs root to switch to nobody";
  KillSavers(true, Moment::kAnywhere, EnvCount("TAV_CRASH_KILLS", 200), 100);
}

// A rewrite in place killed at its first write: what a careless rewrite would leave half
// new, half old, in pages, is refused. Large documents with TAV_CRASH_IN_PLACE_MB.
TEST_F(ConfigCrash, RewritersInPlaceKilledAtTheirFirstWriteLeaveNoThirdDocument) {
  if (!tav_test::CanRunAsNobody()) GTEST_SKIP() << "needs root to switch to nobody";
  const int megabytes = EnvCount("TAV_CRASH_IN_PLACE_MB", 0);
  // Keys of about 100 bytes each, so that a page of the file holds about 40.
  const int bulk_keys = megabytes > 0 ? megabytes * 10000 : 2000;
  KillSavers(true, Moment::kAtFirstWrite, megabytes > 0 ? EnvCount("TAV_CRASH_KILLS", 200) : 30, bulk_keys);
}

void ConfigCrash::KillSavers(bool in_place, Moment moment, int kills, int bulk_keys) {
  // Keys that no save touches, which every kill must leave in place.
  YAML::Node bulk(YAML::NodeType::Map);
  for (int i = 0; i < bulk_keys; ++i) {
    bulk["key" + std::to_string(i)] = std::string(bulk_keys > 100 ? 88 : 40, static_cast<char>('a' + i % 26));
  }
  YAML::Node document(YAML::NodeType::Map);
  document["counter"] = CounterText(0);
  document["keep"] = "unrelated";
  document["bulk"] = bulk;
  YAML::Emitter emitter;
  emitter << document;
  // The library changes only the counter's text: the file of each value is known exactly.
  const std::string initial = std::string(emitter.c_str()) + "\n";
  const size_t counter_at = std::string("counter: ").size();
  ASSERT_EQ(initial.compare(0, counter_at + 3, "counter: " + CounterText(0) + "\n"), 0) << initial.substr(0, 40);
  auto text_of = [&](long value) {
    return initial.substr(0, counter_at) + CounterText(value) + initial.substr(counter_at + CounterText(0).size());
  };
  Write("etc/velnor.yaml", initial);
  if (in_place) {
    ASSERT_EQ(chmod(Path("").c_str(), 0755), 0);
    ASSERT_EQ(chown(Path("etc/velnor.yaml").c_str(), tav_test::kNobody, tav_test::kNobody), 0);
    EXPECT_TAV_OK(tav_config_set_value("velnor/counter", CounterText(0).c_str()));  // the lock file, nobody's
    ASSERT_EQ(chmod(Path("etc").c_str(), 0555), 0);
  }

  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, Path("etc").c_str(), IN_CREATE), 0);
  std::mt19937 random(12345);
  std::uniform_real_distribution<double> phase(0.0, 1.0);
  long current = 0;  // the value the file holds when the next child starts
  int new_found = 0, interrupted = 0, temporary_left = 0;
  for (int kill_number = 0; kill_number < kills; ++kill_number) {
    SCOPED_TRACE("kill " + std::to_string(kill_number));
    int ack[2];
    ASSERT_EQ(pipe(ack), 0);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      close(ack[0]);
      if (in_place && !tav_test::BecomeNobody()) _exit(3);
      SaveUntilKilled(current + 1, ack[1]);
    }
    close(ack[1]);
    // Two saves give the length of one on this machine, whatever its speed.
    ASSERT_EQ(ReadAck(ack[0]), current + 1) << "the child saved nothing";
    const auto first = std::chrono::steady_clock::now();
    ASSERT_EQ(ReadAck(ack[0]), current + 2) << "the child saved only once";
    const auto cycle = std::chrono::steady_clock::now() - first;
    long acknowledged = current + 2;
    const Moment at = moment == Moment::kAnywhere && !in_place && kill_number % 2 == 1 ? Moment::kAtRename : moment;
    if (at == Moment::kAnywhere) {
      // Anywhere in the next save: the pause only places the kill, nothing waits on it.
      const auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(cycle * phase(random));
      const timespec wait = {0, static_cast<long>(pause.count() % 1'000'000'000)};
      nanosleep(&wait, nullptr);
    } else if (at == Moment::kAtRename) {
      Drain(watch);
      Await(watch, IN_CREATE, ".tmp");  // the new content is on disk
    } else {
      // The time moves as a write starts, before its bytes are in: watched, not waited for.
      // The kill follows within the time a write of the whole file takes, so that it lands
      // anywhere in that write: half of them within 0.05 ns a byte (memory as fast as this
      // machine's), half within 1 ns a byte.
      const struct timespec before = ModificationTime(Path("etc/velnor.yaml"));
      while (SameTime(ModificationTime(Path("etc/velnor.yaml")), before)) {
      }
      const auto changed = std::chrono::steady_clock::now();
      const double per_byte = kill_number % 2 == 0 ? 0.05 : 1.0;
      const auto delay =
          std::chrono::nanoseconds(static_cast<long>(phase(random) * per_byte * static_cast<double>(initial.size())));
      while (std::chrono::steady_clock::now() - changed < delay) {
      }
    }
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child's save failed: exit " << WEXITSTATUS(status);
    for (long value = ReadAck(ack[0]); value >= 0; value = ReadAck(ack[0])) acknowledged = value;
    close(ack[0]);

    const std::string text = Read("etc/velnor.yaml");
    if (text == text_of(acknowledged)) {
      current = acknowledged;
    } else if (text == text_of(acknowledged + 1)) {
      current = acknowledged + 1;
      ++new_found;
    } else {
      // Neither: only a rewrite in place may leave that, and only a file no reader takes.
      ASSERT_TRUE(in_place) << "a third document after a replacing save";
      ASSERT_FALSE(text.empty());
      ASSERT_EQ(text[0], '}') << "a third document";
      EXPECT_THROW(YAML::Load(text), YAML::Exception) << "yaml-cpp reads it";
      EXPECT_FALSE(tav::TextMap::Read(text).has_value()) << "libyaml reads it";
      const tav_test::ConfigRead read = Get("velnor/keep");
      EXPECT_EQ(read.code, TAV_ERROR_INTERNAL);
      EXPECT_NE(read.message.find("interrupted"), std::string::npos) << read.message;
      ++interrupted;
      current = acknowledged;
      Write("etc/velnor.yaml", text_of(current));  // as restored from a copy
    }

    // A kill between naming the new file and the rename may leave it; the next save removes it.
    const std::vector<std::string> left = Leftovers(Path("etc"));
    ASSERT_LE(left.size(), 1u) << left.front();
    temporary_left += !left.empty();
    EXPECT_TAV_OK(tav_config_set_value("velnor/counter", CounterText(current).c_str()));
    ASSERT_EQ(Leftovers(Path("etc")), std::vector<std::string>{});
  }
  close(watch);
  if (in_place) {
    ASSERT_EQ(chmod(Path("etc").c_str(), 0755), 0);
  }
  std::cout << (in_place ? "in place: " : "") << "kills survived: " << kills << " on a file of " << initial.size()
            << " bytes; the new document found after " << new_found << ", an interrupted one after " << interrupted
            << ", a temporary file left by " << temporary_left << std::endl;
}

}  // namespace
