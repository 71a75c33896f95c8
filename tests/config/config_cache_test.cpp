// The read cache of configuration documents: a kept document is only ever the parse of the
// file's present bytes, its memory is bounded, and a change made through one reader never
// reaches another.
#include "config/config_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "config/config_file.h"
#include "config_home.h"

using namespace tav;

namespace {

using tav_test::ConfigHome;

// Counts the parses the cache asks for.
struct CountingParser {
  int parses = 0;
  ConfigCache::Parser Get() {
    return [this](const std::string& text) {
      ++parses;
      return YAML::Load(text);
    };
  }
};

TEST(ConfigCache, ParsesOnlyTextItHasNotKept) {
  ConfigCache cache;
  CountingParser parser;
  const YAML::Node first = cache.Document("/a", "k: 1\n", parser.Get()).document;
  EXPECT_TRUE(cache.Document("/a", "k: 1\n", parser.Get()).document.is(first));
  EXPECT_EQ(parser.parses, 1);
  // Same length, one byte different; and the old text again after that.
  EXPECT_EQ(cache.Document("/a", "k: 2\n", parser.Get()).document["k"].Scalar(), "2");
  EXPECT_EQ(cache.Document("/a", "k: 1\n", parser.Get()).document["k"].Scalar(), "1");
  // The same text under another path is another file.
  cache.Document("/b", "k: 1\n", parser.Get());
  EXPECT_EQ(parser.parses, 4);
  EXPECT_EQ(cache.KeptFiles(), 2u);
}

TEST(ConfigCache, KeepsTheLastFilesAndNoLargeOne) {
  ConfigCache cache;
  CountingParser parser;
  for (size_t file = 0; file <= ConfigCache::kMaxFiles; ++file) {
    cache.Document("/f" + std::to_string(file), "k: v\n", parser.Get());
  }
  EXPECT_EQ(cache.KeptFiles(), ConfigCache::kMaxFiles);
  cache.Document("/f" + std::to_string(ConfigCache::kMaxFiles), "k: v\n", parser.Get());  // the newest is kept
  EXPECT_EQ(parser.parses, static_cast<int>(ConfigCache::kMaxFiles) + 1);
  cache.Document("/f0", "k: v\n", parser.Get());  // the oldest was dropped
  EXPECT_EQ(parser.parses, static_cast<int>(ConfigCache::kMaxFiles) + 2);

  cache.Clear();
  const std::string large = "k: " + std::string(ConfigCache::kMaxTextBytes, 'x') + "\n";
  cache.Document("/large", large, [](const std::string&) { return YAML::Node("not parsed"); });
  EXPECT_EQ(cache.KeptFiles(), 0u);
}

TEST(ConfigCache, KeepsNothingForTextThatFailsToParse) {
  ConfigCache cache;
  CountingParser parser;
  cache.Document("/a", "k: 1\n", parser.Get());
  EXPECT_THROW(cache.Document("/a", "k: [\n", parser.Get()), YAML::Exception);
  EXPECT_THROW(cache.Document("/a", "k: [\n", parser.Get()), YAML::Exception);
  EXPECT_EQ(parser.parses, 3);
}

class ConfigReads : public ConfigHome {
 protected:
  ConfigReads() { Write("etc/velnor.yaml", "settings:\n  key: aaaa\n"); }
};

// Every way of changing a file: each keeps the length, and most the modification time too,
// so that only the bytes tell the change.
TEST_F(ConfigReads, AChangedFileIsReadAnew) {
  const std::string path = Path("etc/velnor.yaml");
  struct Case {
    const char* what;
    void (*change)(const std::string& path);
    const char* expected;
  };
  const Case cases[] = {
      {"rewritten in place, same size, same times",
       [](const std::string& file) {
         struct stat before {};
         ASSERT_EQ(stat(file.c_str(), &before), 0);
         const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         const std::string text = "settings:\n  key: bbbb\n";
         EXPECT_EQ(pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
         const struct timespec times[2] = {before.st_atim, before.st_mtim};
         EXPECT_EQ(futimens(fd, times), 0);
         close(fd);
       },
       "bbbb"},
      {"replaced by a rename",
       [](const std::string& file) {
         tav_test::WriteFile(file + ".new", "settings:\n  key: cccc\n");
         ASSERT_EQ(std::rename((file + ".new").c_str(), file.c_str()), 0);
       },
       "cccc"},
      {"saved by the library",
       [](const std::string&) { EXPECT_TAV_OK(tav_config_set_value("velnor/settings/key", "dddd")); }, "dddd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Get("velnor/settings/key");  // kept before the change
    c.change(path);
    EXPECT_EQ(Get("velnor/settings/key").value, c.expected);
  }
  ASSERT_EQ(unlink(path.c_str()), 0);
  EXPECT_EQ(Get("velnor/settings/key").message, "'settings/key' parameter is not found");
  Write("etc/velnor.yaml", "settings: [\n");
  EXPECT_EQ(Get("velnor/settings/key").message.rfind("Failed to parse config", 0), 0u);
}

// What a read gives: the value, or the error's text.
template <typename Read>
std::string Outcome(Read read) {
  try {
    return "value " + read();
  } catch (const std::exception& e) {
    return std::string("error ") + e.what();
  }
}

// A kept document answers through its index of paths; a file opened for update is parsed
// anew and walked as yaml-cpp's subscripts walk it. Both must give the same for every key.
TEST_F(ConfigReads, KeptDocumentReadsAsAFreshParse) {
  Write("etc/velnor.yaml",
        "a/b: slash\n"             // no key's text poses as two steps
        "a: {b: ab, b: second}\n"  // equal keys: the first counts
        "1:a: colon\n"
        "list: [l0, {x: lx}, [n0]]\n"
        "numbered: {0: m0, 01: m1}\n"  // a map keyed by numbers matches them by value
        "scalar: s\n"
        "anchor: &shared {k: shared}\n"
        "alias: *shared\n"
        "? [complex]\n"
        ": c\n"
        "empty:\n");
  const char* keys[] = {"a/b",         "a/c",       "a//b",      "1:a",     "list[0]",     "list[1]/x",
                        "list[2][0]",  "list[3]",   "list[-1]",  "list/x",  "numbered[0]", "numbered[1]",
                        "numbered[2]", "scalar/x",  "scalar[0]", "alias/k", "anchor/k",    "empty",
                        "empty/x",     "[complex]", "",          "list[1]", "missing[0]"};
  for (const char* key : keys) {
    SCOPED_TRACE(key);
    const std::string path = key;
    const std::string kept = Outcome([&] { return OpenConfig("velnor")->GetString(path); });
    const std::string fresh = Outcome([&] { return OpenConfig("velnor", ConfigAccess::kUpdate)->GetString(path); });
    EXPECT_EQ(kept, fresh);
    const auto kept_list =
        Outcome([&] { return std::to_string(OpenConfig("velnor")->GetStringElements(path).size()); });
    const auto fresh_list = Outcome(
        [&] { return std::to_string(OpenConfig("velnor", ConfigAccess::kUpdate)->GetStringElements(path).size()); });
    EXPECT_EQ(kept_list, fresh_list);
  }
  EXPECT_EQ(Get("velnor/a/b").value, "ab");
}

// Whether a file is kept goes by its mode, not its name: a file no one but its owner may
// read is not, and one kept before its mode changed is dropped.
TEST_F(ConfigReads, FilesOnlyTheirOwnerMayReadAreNotKept) {
  ConfigCache& cache = ConfigCache::Process();
  cache.Clear();
  struct Step {
    const char* key;
    const char* file;
    mode_t mode;
    size_t kept_after;  // files kept after the read
  };
  const Step steps[] = {
      {"reg/a", "var/velnor/reg.yml", 0600, 0},
      {"http-proxy/a", "var/velnor/http-proxy.yaml", 0640, 1},
      {"oauth/a", "var/velnor/oauth.yml", 0644, 2},
      {"http-proxy/a", "var/velnor/http-proxy.yaml", 0600, 1},  // dropped
      {"velnor/settings/key", "etc/velnor.yaml", 0604, 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.file) + " " + std::to_string(step.mode));
    if (std::string(step.file) != "etc/velnor.yaml") Write(step.file, "a: 1\n");
    ASSERT_EQ(chmod(Path(step.file).c_str(), step.mode), 0);
    const tav_test::ConfigRead read = Get(step.key);
    EXPECT_EQ(read.code, 0) << read.message;
    EXPECT_EQ(cache.KeptFiles(), step.kept_after);
  }
}

TEST(ConfigIndex, RefusesADocumentOverItsBudget) {
  const std::string text = "a: &x [1, 2, 3]\nb: [*x, *x, *x]\nc: [*x, *x, *x]\n";
  const YAML::Node document = YAML::Load(text);
  EXPECT_NE(ConfigIndex::Build(document, text, 4096), nullptr);
  EXPECT_EQ(ConfigIndex::Build(document, text, 20), nullptr);
}

TEST_F(ConfigReads, AChangeThroughOneReaderReachesNoOther) {
  {
    std::unique_ptr<ConfigFile> reader = OpenConfig("velnor");
    reader->SetString("settings/key", "changed in memory");
    reader->SetString("settings/added", "x");
    EXPECT_EQ(reader->GetString("settings/key"), "changed in memory");
  }
  EXPECT_EQ(OpenConfig("velnor")->GetString("settings/key"), "aaaa");
  EXPECT_EQ(Get("velnor/settings/added").message, "'settings/added' parameter is not found");
}

// Readers share one kept document while a writer replaces the file under them; run under
// ThreadSanitizer this shows whether sharing a document between readers is safe.
TEST_F(ConfigReads, ReadersShareADocumentWhileTheFileChanges) {
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int thread = 0; thread < 4; ++thread) {
    readers.emplace_back([&wrong] {
      for (int read = 0; read < 200; ++read) {
        const std::string value = Get("velnor/settings/key").value;
        if (value != "aaaa" && value.rfind("v", 0) != 0) ++wrong;
      }
    });
  }
  for (int write = 0; write < 20; ++write) {
    EXPECT_TAV_OK(tav_config_set_value("velnor/settings/key", ("v" + std::to_string(write)).c_str()));
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(Get("velnor/settings/key").value, "v19");
}

}  // namespace
