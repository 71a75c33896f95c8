// Locks of configuration files: who may open them, how long they are waited for, and
// what a fork() child inherits of them.
#include "config/file_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "config_home.h"
#include "fake_file_system.h"
#include "support/unprivileged.h"

namespace {

using tav_test::Error;
using tav_test::kNobody;

// A descriptor of this process: what it is open on, and whether exec closes it.
struct OpenFile {
  std::string target;
  bool close_on_exec = false;
};

std::map<int, OpenFile> OpenFiles() {
  std::map<int, OpenFile> files;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return files;
  const int listing = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    const int flags = fcntl(fd, F_GETFD);
    if (fd == listing || flags < 0) continue;
    char target[PATH_MAX];
    const ssize_t length = readlink(("/proc/self/fd/" + std::string(entry->d_name)).c_str(), target, sizeof target);
    files[fd] = {length > 0 ? std::string(target, static_cast<size_t>(length)) : "?", (flags & FD_CLOEXEC) != 0};
  }
  closedir(dir);
  return files;
}

// The descriptors opened since `before` that a program started by exec would inherit.
std::string Inheritable(const std::map<int, OpenFile>& before) {
  std::string found;
  for (const auto& [fd, file] : OpenFiles()) {
    auto old = before.find(fd);
    if (!file.close_on_exec && (old == before.end() || old->second.target != file.target)) {
      found += std::to_string(fd) + " on " + file.target + "\n";
    }
  }
  return found;
}

class FileLockTest : public tav_test::ConfigHome {
 protected:
  FileLockTest() : old_umask_(umask(022)) {}
  ~FileLockTest() override {
    tav::SetLockWaitForTesting(std::chrono::seconds(10));
    umask(old_umask_);
  }

  // Holds the lock of a file the way another process would, on its own descriptor.
  int Hold(const std::string& relative, int operation) const {
    const int fd = open(Path(relative).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(flock(fd, operation | LOCK_NB), 0);
    return fd;
  }

  struct stat Info(const std::string& relative) const {
    struct stat info {};
    stat(Path(relative).c_str(), &info);
    return info;
  }

 private:
  mode_t old_umask_;
};

// Only whoever may write the file may open its lock file: anyone who can open it can hold
// it. A lock file made with other permissions is repaired.
TEST_F(FileLockTest, LockFilesTakeTheOwnerOfTheirFileAndOnlyItsWriters) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  struct Case {
    const char* name;
    mode_t file_mode;
    bool old_lock;  // a lock file of mode 0644, owned by root, is there already
    mode_t lock_mode;
  };
  const Case cases[] = {
      {"owner may write", 0640, false, 0600},
      {"group may write", 0664, false, 0660},
      {"old lock file", 0644, true, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("etc/velnor.yaml", "a: 1\n");
    ASSERT_EQ(chown(Path("etc/velnor.yaml").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chmod(Path("etc/velnor.yaml").c_str(), c.file_mode), 0);
    if (c.old_lock) {
      Write("etc/velnor.yaml.lock", "");
      ASSERT_EQ(chmod(Path("etc/velnor.yaml.lock").c_str(), 0644), 0);
    }
    EXPECT_TAV_OK(tav_config_set_value("velnor/b", "2"));
    const struct stat lock = Info("etc/velnor.yaml.lock");
    EXPECT_EQ(lock.st_mode & 07777, c.lock_mode);
    EXPECT_EQ(lock.st_uid, kNobody);
    EXPECT_EQ(lock.st_gid, kNobody);
    ASSERT_EQ(unlink(Path("etc/velnor.yaml.lock").c_str()), 0);
  }
}

// A user who may only read the file cannot open its lock file, so cannot stop root's
// saves; that user's reads go on without the lock.
TEST_F(FileLockTest, ReadersThatMayNotOpenTheLockReadWithoutIt) {
  if (!tav_test::CanRunAsNobody()) GTEST_SKIP() << "needs root to switch to nobody";
  ASSERT_EQ(chmod(Path("").c_str(), 0755), 0);
  Write("etc/velnor.yaml", "a: 1\n");
  ASSERT_EQ(chmod(Path("etc").c_str(), 0755), 0);
  EXPECT_TAV_OK(tav_config_set_value("velnor/b", "2"));  // makes the lock file
  const int held = Hold("etc/velnor.yaml.lock", LOCK_EX);
  tav::SetLockWaitForTesting(std::chrono::milliseconds(0));
  const std::string found = tav_test::RunAsNobody([&]() -> std::string {
    std::string faults;
    if (open(Path("etc/velnor.yaml.lock").c_str(), O_RDONLY) >= 0) faults += "the lock file opens; ";
    const tav_test::ConfigRead read = Get("velnor/b");
    if (read.value != "2") faults += "read: " + read.message;
    return faults;
  });
  EXPECT_EQ(found, "");
  close(held);
}

// A lock held elsewhere fails the call once the wait is over, saves and reads alike; a
// shared lock keeps out saves only.
TEST_F(FileLockTest, LockHeldByAnotherProcessFailsTheCallAfterTheWait) {
  Write("etc/velnor.yaml", "a: 1\n");
  tav::SetLockWaitForTesting(std::chrono::milliseconds(0));
  const std::string held = "can't lock '" + Path("etc/velnor.yaml.lock") + "': held by another process";

  int fd = Hold("etc/velnor.yaml.lock", LOCK_EX);
  Error set(tav_config_set_value("velnor/a", "2"));
  const tav_test::ConfigRead read = Get("velnor/a");
  EXPECT_EQ(set.code(), TAV_ERROR_INTERNAL);
  EXPECT_EQ(set.message(), held);
  EXPECT_EQ(read.code, TAV_ERROR_INTERNAL);
  EXPECT_EQ(read.message, held);
  close(fd);

  fd = Hold("etc/velnor.yaml.lock", LOCK_SH);
  EXPECT_EQ(Get("velnor/a").value, "1");
  EXPECT_EQ(Error(tav_config_set_value("velnor/a", "2")).message(), held);
  close(fd);
  EXPECT_TAV_OK(tav_config_set_value("velnor/a", "2"));
  EXPECT_EQ(Get("velnor/a").value, "2");
}

// A program that another thread starts while an export runs inherits none of its
// descriptors, its lock file above all: each is closed on exec, checked while the export
// waits for a lock held elsewhere and after it.
TEST_F(FileLockTest, ExportsOpenNothingAStartedProgramInherits) {
  Write("etc/velnor.yaml", "a: 1\nb: 2\n");
  EXPECT_TAV_OK(tav_config_set_value("velnor/c", "3"));  // makes the lock file
  const std::string lock = Path("etc/velnor.yaml.lock");
  struct Case {
    const char* name;
    std::function<tav_error_t*()> call;
  };
  const Case cases[] = {
      {"get",
       [] {
         char buffer[16];
         unsigned required = 0;
         return tav_config_get_value("velnor/a", buffer, sizeof buffer, &required);
       }},
      {"set", [] { return tav_config_set_value("velnor/a", "4"); }},
      {"delete", [] { return tav_config_delete_value("velnor/b"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::map<int, OpenFile> before = OpenFiles();
    const int held = Hold("etc/velnor.yaml.lock", LOCK_EX);
    std::atomic<bool> done{false};
    tav_error_t* result = nullptr;
    std::thread call([&] {
      result = c.call();
      done = true;
    });
    // The export opens the lock file and keeps it open while it waits; it gives up after
    // its lock wait at the latest.
    auto waiting = [&] {
      for (const auto& [fd, file] : OpenFiles()) {
        if (fd != held && file.target == lock) return true;
      }
      return false;
    };
    while (!done && !waiting()) std::this_thread::yield();
    EXPECT_FALSE(done) << "the export ended without waiting for the lock";
    EXPECT_EQ(Inheritable(before), "") << "while waiting for the lock";
    close(held);
    call.join();
    Error error(result);
    EXPECT_TRUE(error.ok()) << error.message();
    EXPECT_EQ(Inheritable(before), "") << "after the export";
  }
  EXPECT_EQ(Get("velnor/a").value, "4");
}

// A thread waiting for one file's lock keeps no other file from being saved.
TEST_F(FileLockTest, WaitForOneFileLeavesTheOthersFree) {
  Write("etc/velnor.yaml", "a: 1\n");
  int fd = Hold("etc/velnor.yaml.lock", LOCK_EX);
  std::atomic<bool> saved{false};
  std::thread waiter([&] {
    EXPECT_TAV_OK(tav_config_set_value("velnor/a", "2"));
    saved = true;
  });
  for (int i = 0; i < 20; ++i) EXPECT_TAV_OK(tav_config_set_value("reg/round", std::to_string(i).c_str()));
  EXPECT_EQ(Get("reg/round").value, "19");
  EXPECT_FALSE(saved) << "saved while the lock was held";
  close(fd);
  waiter.join();
  EXPECT_EQ(Get("velnor/a").value, "2");
}

// A fork() while another thread saves: the child inherits none of the locks, so its own
// configuration calls work, and the parent's next save does not wait for the child, which
// lives on.
TEST_F(FileLockTest, ForkChildInheritsNoLock) {
  Write("etc/velnor.yaml", "a: 1\n");
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false, forked = false;
  const pid_t parent = getpid();
  tav_test::FakeFileSystem disk;
  disk.AtCall(1, [&] {  // in the middle of the saver's cycle, with its locks held
    if (getpid() != parent) return;
    std::unique_lock<std::mutex> hold(mutex);
    inside = true;
    changed.notify_all();
    changed.wait(hold, [&] { return forked; });
  });
  std::thread saver([] { EXPECT_TAV_OK(tav_config_set_value("velnor/from_saver", "1")); });
  {
    std::unique_lock<std::mutex> hold(mutex);
    changed.wait(hold, [&] { return inside; });
  }
  int report[2], stay[2];
  ASSERT_EQ(pipe(report), 0);
  ASSERT_EQ(pipe(stay), 0);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    alarm(60);  // a hang ends the child, and the test fails on its status
    close(report[0]);
    close(stay[1]);
    char result = 0;
    for (const char* key : {"velnor/from_child", "reg/from_child"}) {
      tav_error_t* error = tav_config_set_value(key, "1");
      result |= static_cast<char>(error != nullptr);
      tav_error_free(error);
    }
    if (write(report[1], &result, 1) != 1) _exit(2);
    char end;
    (void)!read(stay[0], &end, 1);  // lives on until the parent is done
    _exit(0);
  }
  close(report[1]);
  close(stay[0]);
  {
    std::lock_guard<std::mutex> hold(mutex);
    forked = true;
    changed.notify_all();
  }
  saver.join();
  char result = 1;
  EXPECT_EQ(read(report[0], &result, 1), 1);
  EXPECT_EQ(result, 0) << "the child's calls failed";
  tav::SetLockWaitForTesting(std::chrono::milliseconds(0));
  EXPECT_TAV_OK(tav_config_set_value("velnor/after_fork", "1"));  // the child still runs
  close(stay[1]);
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Not its exit code: under valgrind the child reports what the saver thread, which it
  // does not have, still held.
  EXPECT_TRUE(WIFEXITED(status)) << "child status " << status;
  for (const char* key : {"velnor/from_saver", "velnor/from_child", "reg/from_child", "velnor/after_fork"}) {
    EXPECT_EQ(Get(key).value, "1") << key;
  }
}

}  // namespace
