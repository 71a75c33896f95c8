// Plain reads of configuration files, which take no lock: a rewrite in place under way is
// never read as a document, one that a kill interrupted is named as such, and the text of a
// file that no one but its owner may read is cleared before its memory is given back.
#include "config/stored_read.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "config/config_cache.h"
#include "config/config_file.h"
#include "config/in_place_rewrite.h"
#include "config_home.h"
#include "fake_file_system.h"
#include "support/unprivileged.h"

// Freed blocks are searched for a marker while a test asks for it. Only blocks of at least
// kWholeText bytes count: whole texts, not the small pieces that yaml-cpp's scanner keeps.
namespace {

constexpr size_t kWholeText = 4096;
std::atomic<bool> searching{false};
std::atomic<int> found_in_freed{0};
char marker[64];

void Search(void* block, size_t size) {
  if (block == nullptr || !searching.load(std::memory_order_relaxed) || size < kWholeText) return;
  if (memmem(block, size, marker, sizeof marker) != nullptr) ++found_in_freed;
}

void* Allocate(size_t size) {
  void* block = malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void Free(void* block) {
  if (block != nullptr) Search(block, malloc_usable_size(block));
  free(block);
}

}  // namespace

// Kept whole (not inlined, not cloned), so that a tool that replaces the allocator, such as
// valgrind, replaces these too.
#if defined(__clang__)
#define KEPT_WHOLE __attribute__((noinline))
#else
#define KEPT_WHOLE __attribute__((noipa))
#endif
KEPT_WHOLE void* operator new(std::size_t size) { return Allocate(size); }
KEPT_WHOLE void* operator new[](std::size_t size) { return Allocate(size); }
KEPT_WHOLE void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return malloc(size == 0 ? 1 : size); }
KEPT_WHOLE void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return malloc(size == 0 ? 1 : size);
}
KEPT_WHOLE void operator delete(void* block) noexcept { Free(block); }
KEPT_WHOLE void operator delete[](void* block) noexcept { Free(block); }
KEPT_WHOLE void operator delete(void* block, std::size_t) noexcept { Free(block); }
KEPT_WHOLE void operator delete[](void* block, std::size_t) noexcept { Free(block); }
KEPT_WHOLE void operator delete(void* block, const std::nothrow_t&) noexcept { Free(block); }
KEPT_WHOLE void operator delete[](void* block, const std::nothrow_t&) noexcept { Free(block); }

namespace {

using tav_test::kNobody;

class StoredRead : public tav_test::ConfigHome {};

// A document of one long value whose every piece names its version, so that a reading that
// took bytes of two versions shows.
std::string Payload(int version) {
  std::string piece = "v" + std::to_string(100 + version) + "-";
  std::string payload;
  while (payload.size() < 30000) payload += piece;  // some pages
  return payload;
}

// Readers while nobody rewrites the file in place over and over (its directory is not
// nobody's): each reading holds one version, never a mix, and a reader nobody may wait for
// fails none. Run under load, this is where a reading without the check would be torn.
TEST_F(StoredRead, ReadersSeeOneVersionWhileTheFileIsRewrittenInPlace) {
  if (!tav_test::CanRunAsNobody()) GTEST_SKIP() << "needs root to switch to nobody";
  ASSERT_EQ(chmod(Path("").c_str(), 0755), 0);
  Write("etc/velnor.yaml", "keep: me\npayload: " + Payload(0) + "\nafter: it\n");
  ASSERT_EQ(chown(Path("etc/velnor.yaml").c_str(), kNobody, kNobody), 0);
  EXPECT_TAV_OK(tav_config_set_value("velnor/keep", "me"));  // the lock file, nobody's as the file
  ASSERT_EQ(chmod(Path("etc").c_str(), 0555), 0);

  int running[2];
  ASSERT_EQ(pipe(running), 0);
  const pid_t writer = fork();
  ASSERT_NE(writer, -1);
  if (writer == 0) {
    close(running[0]);
    if (!tav_test::BecomeNobody()) _exit(3);
    for (int version = 1; version <= 200; ++version) {
      tav_error_t* error = tav_config_set_value("velnor/payload", Payload(version).c_str());
      if (error != nullptr) {
        fprintf(stderr, "the writer's save %d: %s\n", version, error->message);
        _exit(1);
      }
    }
    _exit(0);  // closes its end: the reader stops
  }
  close(running[1]);
  const std::string outcome = tav_test::RunAsNobody([&]() -> std::string {
    int readings = 0, torn = 0, failed = 0;
    std::string first_failure;
    for (;;) {
      pollfd ended = {running[0], POLLIN, 0};
      const bool last = poll(&ended, 1, 0) > 0;
      try {
        std::unique_ptr<tav::ConfigFile> file = tav::OpenConfig("velnor");
        const std::string payload = file->GetString("payload");
        const int version = std::atoi(payload.c_str() + 1) - 100;
        torn += payload != Payload(version) || file->GetString("keep") != "me" || file->GetString("after") != "it";
        ++readings;
      } catch (const std::exception& e) {
        if (failed++ == 0) first_failure = e.what();
      }
      if (last) break;
    }
    if (torn == 0 && failed == 0 && readings > 0) return "";
    return std::to_string(readings) + " readings, " + std::to_string(torn) + " torn, " + std::to_string(failed) +
           " failed: " + first_failure;
  });
  close(running[0]);
  int status = 0;
  ASSERT_EQ(waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer failed: " << status;
  EXPECT_EQ(outcome, "");
  ASSERT_EQ(chmod(Path("etc").c_str(), 0755), 0);
}

// A rewrite in place between two chunks of a reading (the kept text compared with the file
// 64 KiB at a time): the reading took bytes of both texts, and is made again.
TEST_F(StoredRead, AReadingThatARewriteCrossedIsMadeAgain) {
  const std::string before = "keep: me\npayload: " + Payload(1) + Payload(1) + Payload(1) + Payload(1) + "\n";
  const std::string after = "keep: me\npayload: " + Payload(2) + Payload(2) + Payload(2) + Payload(2) + "\n";
  ASSERT_EQ(before.size(), after.size());
  ASSERT_GT(before.size(), 64u * 1024);
  Write("etc/velnor.yaml", before);
  EXPECT_EQ(Get("velnor/keep").value, "me");  // kept
  tav_test::FakeFileSystem disk;
  disk.AtCall(2, [&] {
    const int fd = open(Path("etc/velnor.yaml").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    tav::RewriteInPlace(fd, before, after, Path("etc/velnor.yaml"));
    close(fd);
  });
  std::unique_ptr<tav::ConfigFile> file = tav::OpenConfig("velnor");
  EXPECT_TRUE(file->GetString("payload") == Payload(2) + Payload(2) + Payload(2) + Payload(2)) << "not the new text";
  EXPECT_GE(std::count(disk.calls().begin(), disk.calls().end(), "read"), 4) << "read once";  // two chunks each
}

// What a rewrite in place that was killed leaves (its mark as the first byte) is named
// at every load, and no save goes over it.
TEST_F(StoredRead, AnInterruptedRewriteIsNamed) {
  const std::string left = "}ettings: {a: 1}\nb: 2\n";
  Write("etc/velnor.yaml", left);
  const std::string expected = "can't read '" + Path("etc/velnor.yaml") +
                               "': it was left incomplete by a save that was interrupted while it rewrote the file "
                               "in place (its first byte is '}'); restore it from a copy";
  const tav_test::ConfigRead read = Get("velnor/b");
  EXPECT_EQ(read.code, TAV_ERROR_INTERNAL);
  EXPECT_EQ(read.message, expected);
  tav_test::Error set(tav_config_set_value("velnor/b", "3"));
  EXPECT_EQ(set.code(), TAV_ERROR_INTERNAL);
  EXPECT_EQ(set.message(), expected);
  EXPECT_EQ(Read("etc/velnor.yaml"), left);
}

// The text of a file that only its owner may read (a legacy client secret in a 0600
// registration file) is kept nowhere and cleared before it is freed, whatever its name; a
// file others may read is kept. What yaml-cpp and libyaml copy while they parse is theirs.
TEST_F(StoredRead, OwnerOnlyTextIsClearedAndNeverKept) {
  memset(marker, 'm', sizeof marker);
  memcpy(marker, "secret-", 7);
  const std::string secret(marker, sizeof marker);
  std::string text = "registration: {server: s}\n";
  for (int i = 0; i < 200; ++i) text += "pad" + std::to_string(i) + ": " + std::string(40, 'p') + "\n";
  text += "oauth: {client: {secret: " + secret + "}}\n";
  for (int i = 0; i < 200; ++i) text += "more" + std::to_string(i) + ": " + std::string(40, 'q') + "\n";
  ASSERT_GT(text.size(), 2 * kWholeText);
  tav::ConfigCache::Process().Clear();
  struct Case {
    const char* name;
    mode_t mode;
    bool kept;
  };
  for (const Case& c : {Case{"0600", 0600, false}, Case{"0640", 0640, true}}) {
    SCOPED_TRACE(c.name);
    Write("var/velnor/reg.yml", text);
    ASSERT_EQ(chmod(Path("var/velnor/reg.yml").c_str(), c.mode), 0);
    found_in_freed = 0;
    searching = true;
    for (int round = 0; round < 3; ++round) EXPECT_EQ(Get("reg/oauth/client/secret").value, secret);
    EXPECT_TAV_OK(tav_config_set_value("reg/registration/server", "t"));
    EXPECT_EQ(Get("reg/registration/server").value, "t");
    searching = false;
    EXPECT_EQ(tav::ConfigCache::Process().KeptFiles(), c.kept ? 1u : 0u);
    if (!c.kept) {
      EXPECT_EQ(found_in_freed.load(), 0) << "freed blocks still holding the text";
    }
    tav::ConfigCache::Process().Clear();
  }
}

}  // namespace
