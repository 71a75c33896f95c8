// Saves whose system calls fail: each call of a save failing in turn, interrupted calls,
// and a file system that is full, for the save that replaces the file and for the one
// that rewrites it in place.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "config_home.h"
#include "fake_file_system.h"
#include "support/unprivileged.h"

namespace {

using tav_test::Error;
using tav_test::FakeFileSystem;
using tav_test::kNobody;
using tav_test::Leftovers;

const char kOld[] = "keep: me\nvalue: old\n";

class ConfigStorageFault : public tav_test::ConfigHome {
 protected:
  // The calls one save makes when none fails.
  std::vector<std::string> NormalSave() {
    Write("etc/velnor.yaml", kOld);
    FakeFileSystem disk;
    EXPECT_TAV_OK(tav_config_set_value("velnor/value", "new"));
    return disk.calls();
  }
};

TEST_F(ConfigStorageFault, DirectoryIsFlushedAfterTheRename) {
  const std::vector<std::string> calls = NormalSave();
  const auto rename = std::find(calls.begin(), calls.end(), "rename");
  ASSERT_NE(rename, calls.end());
  EXPECT_NE(std::find(rename, calls.end(), "fsync-dir"), calls.end()) << "calls: " << testing::PrintToString(calls);
  EXPECT_NE(std::find(calls.begin(), rename, "fsync"), rename) << "the new file is flushed before the rename";
}

// Whichever call fails, the file holds the old document or, where a fallback took over or
// only the directory flush after the rename failed, the new one; no temporary file stays.
TEST_F(ConfigStorageFault, EveryFailingCallLeavesTheOldFileAndNoTemporaryFile) {
  const std::vector<std::string> calls = NormalSave();
  for (const int error : {EIO, ENOSPC}) {
    for (size_t n = 1; n <= calls.size(); ++n) {
      SCOPED_TRACE(std::string(strerror(error)) + " at call " + std::to_string(n) + ", " + calls[n - 1]);
      Write("etc/velnor.yaml", kOld);
      int code = 0;
      std::string message;
      {
        FakeFileSystem disk;
        disk.FailCall(static_cast<int>(n), error);
        Error result(tav_config_set_value("velnor/value", "new"));
        code = result.code();
        message = result.message();
      }
      const auto failed = calls.begin() + static_cast<long>(n) - 1;
      const bool after_rename = std::find(calls.begin(), failed, "rename") != failed;
      if (code != 0) {
        EXPECT_EQ(code, TAV_ERROR_INTERNAL);
        EXPECT_NE(message.find(strerror(error)), std::string::npos) << message;
        EXPECT_EQ(Get("velnor/value").value, after_rename ? "new" : "old");
      } else {
        EXPECT_EQ(Get("velnor/value").value, "new");
      }
      EXPECT_EQ(Get("velnor/keep").value, "me");
      EXPECT_EQ(Leftovers(Path("etc")), std::vector<std::string>{});
    }
  }
}

TEST_F(ConfigStorageFault, InterruptedCallsAreMadeAgain) {
  const std::vector<std::string> calls = NormalSave();
  for (size_t n = 1; n <= calls.size(); ++n) {
    SCOPED_TRACE("EINTR at call " + std::to_string(n) + ", " + calls[n - 1]);
    Write("etc/velnor.yaml", kOld);
    FakeFileSystem disk;
    disk.FailCall(static_cast<int>(n), EINTR);
    EXPECT_TAV_OK(tav_config_set_value("velnor/value", "new"));
    EXPECT_EQ(disk.calls().size(), calls.size() + 1);
    EXPECT_EQ(disk.calls()[n - 1], disk.calls()[n]) << "made again at once";
  }
}

// Rewritten in place (the caller may write the file, not its directory): a failing write,
// cut or flush writes the old document back.
TEST_F(ConfigStorageFault, FailedRewriteInPlaceWritesTheOldDocumentBack) {
  if (!tav_test::CanRunAsNobody()) GTEST_SKIP() << "needs root to switch to nobody";
  ASSERT_EQ(chmod(Path("").c_str(), 0755), 0);
  Write("etc/velnor.yaml", kOld);
  ASSERT_EQ(chown(Path("etc/velnor.yaml").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(Path("etc").c_str(), 0555), 0);
  const std::string found = tav_test::RunAsNobody([&]() -> std::string {
    std::string faults;
    auto fail = [&](const std::string& what) { faults += what + "\n"; };
    std::vector<std::string> calls;
    {
      FakeFileSystem disk;
      Error error(tav_config_set_value("velnor/value", std::string(300, 'x').c_str()));
      if (!error.ok()) fail("normal rewrite: " + error.message());
      calls = disk.calls();
    }
    for (const int error : {EIO, ENOSPC}) {
      for (size_t n = 1; n <= calls.size(); ++n) {
        if (calls[n - 1] != "write" && calls[n - 1] != "truncate" && calls[n - 1] != "fsync") continue;
        const std::string at = std::string(strerror(error)) + " at " + calls[n - 1] + " " + std::to_string(n);
        // Back to the old document, shorter than the one before it: a cut is needed.
        if (Error(tav_config_set_value("velnor/value", "old")).code() != 0) fail(at + ": reset failed");
        const std::string before = tav_test::ReadFile(Path("etc/velnor.yaml"));
        FakeFileSystem disk;
        disk.FailCall(static_cast<int>(n), error);
        const std::string value = n % 2 == 0 ? std::string(300, 'y') : "";  // longer and shorter
        Error result(tav_config_set_value("velnor/value", value.c_str()));
        if (result.code() != TAV_ERROR_INTERNAL) fail(at + ": code " + std::to_string(result.code()));
        if (tav_test::ReadFile(Path("etc/velnor.yaml")) != before) fail(at + ": the file changed");
      }
    }
    return faults;
  });
  EXPECT_EQ(found, "");
  ASSERT_EQ(chmod(Path("etc").c_str(), 0755), 0);
}

// A small file system of its own, filled up: the save that does not fit fails and the old
// document stays, byte for byte.
TEST_F(ConfigStorageFault, FullFileSystemKeepsTheOldDocument) {
  if (!tav_test::CanRunAsNobody()) GTEST_SKIP() << "needs root to mount a file system and switch to nobody";
  tav_test::TempDir mount_point;
  if (mount("tav-test", mount_point.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0755") != 0) {
    GTEST_SKIP() << "can't mount a tmpfs to fill up: " << strerror(errno);
  }
  ASSERT_EQ(chmod(mount_point.path().c_str(), 0755), 0);
  ASSERT_TAV_OK(tav_set_home(mount_point.path().c_str()));
  const std::string directory = mount_point.File("etc");
  const std::string file = directory + "/velnor.yaml";
  struct Case {
    const char* name;
    bool in_place;  // saved by nobody, who may write the file but not its directory
  };
  for (const Case& c : {Case{"replaced", false}, Case{"rewritten in place", true}}) {
    SCOPED_TRACE(c.name);
    tav_test::WriteFile(file, kOld);
    ASSERT_EQ(chown(file.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod(directory.c_str(), c.in_place ? 0555 : 0755), 0);
    EXPECT_TAV_OK(tav_config_set_value("velnor/value", "old"));  // the lock file, and the document as saved
    const std::string before = tav_test::ReadFile(file);
    // Fill what is left, then ask for more.
    const int filler = open(mount_point.File("filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(filler, 0);
    const std::string block(4096, 'f');
    while (write(filler, block.data(), block.size()) > 0) {
    }
    close(filler);
    const std::string value(8000, 'n');
    const std::string outcome = tav_test::RunAsNobody([&]() -> std::string {
      Error error(c.in_place ? tav_config_set_value("velnor/value", value.c_str()) : nullptr);
      return error.ok() ? "" : error.message();
    });
    Error as_root(c.in_place ? nullptr : tav_config_set_value("velnor/value", value.c_str()));
    const std::string message = c.in_place ? outcome : as_root.message();
    EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
    EXPECT_EQ(tav_test::ReadFile(file), before);
    EXPECT_EQ(Leftovers(directory), std::vector<std::string>{});
    ASSERT_EQ(unlink(mount_point.File("filler").c_str()), 0);
    ASSERT_EQ(chmod(directory.c_str(), 0755), 0);
  }
  umount2(mount_point.path().c_str(), MNT_DETACH);
}

}  // namespace
