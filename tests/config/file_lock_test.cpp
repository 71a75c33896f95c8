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
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "config/config_file.h"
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

// Reads take no lock at all: a save replaces the file by a rename, which a reader sees
// whole, so a lock held on the lock file or on the directory, by anyone, delays no read.
TEST_F(FileLockTest, ReadsTakeNoLock) {
  Write("etc/velnor.yaml", "a: 1\n");
  Write("var/run/velnor/velnor.info", "name: x\n");
  EXPECT_TAV_OK(tav_config_set_value("velnor/b", "2"));  // makes the lock file
  tav::SetLockWaitForTesting(std::chrono::milliseconds(0));
  const int on_lock_file = Hold("etc/velnor.yaml.lock", LOCK_EX);
  const int on_directory = open(Path("var/run/velnor").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(flock(on_directory, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(Get("velnor/b").value, "2");
  EXPECT_EQ(Get("info/name").value, "x");
  close(on_lock_file);
  close(on_directory);
}

// Locks another user could hold, in each way a less privileged user could hold one: none
// makes root's calls wait. Reads go on, saves take such a lock only when it is free and
// replace it where this library would not have made it, so that a descriptor opened on the
// old one blocks nothing afterwards. The waits are 0, so that any wait fails the call.
TEST_F(FileLockTest, NoLessPrivilegedUserMakesACallWait) {
  if (!tav_test::CanRunAsNobody()) GTEST_SKIP() << "needs root to switch to nobody";
  ASSERT_EQ(chmod(Path("").c_str(), 0755), 0);
  tav::SetLockWaitForTesting(std::chrono::milliseconds(0));
  struct Variant {
    const char* name;
    const char* file;     // root's, unless the unit's own
    const char* held;     // what nobody opens: the lock file, or the file's directory
    bool units_own;       // the file and its lock file belong to nobody
    bool planted;         // nobody made the lock file, in a world-writable directory
    bool old_mode;        // a lock file of root's with mode 0644, from before the upgrade
    bool held_at_save;    // nobody holds it when root saves
    const char* refusal;  // of root's save, when it holds; empty: the save goes through
  };
  const Variant variants[] = {
      {"directory of a file never saved", "var/run/velnor/velnor.info", "var/run/velnor", false, false, false, true,
       ""},
      {"0644 lock file opened before root repaired it", "etc/velnor.yaml", "etc/velnor.yaml.lock", false, false, true,
       false, ""},
      {"lock file planted in a 1777 directory", "var/velnor/reg.yml", "var/velnor/reg.yml.lock", false, true, false,
       false, ""},
      {"planted lock file, held", "var/velnor/reg.yml", "var/velnor/reg.yml.lock", false, true, false, true,
       "owner nobody, mode 0644 is not waited for"},
      {"the unit's own file, its lock held", "etc/velnor.yaml", "etc/velnor.yaml.lock", true, false, false, true,
       "owner nobody, mode 0600 is not waited for"},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    const std::string file = v.file, lock = file + ".lock";
    const std::string key = file == "etc/velnor.yaml" ? "velnor" : file == "var/velnor/reg.yml" ? "reg" : "info";
    const std::string directory = file.substr(0, file.rfind('/'));
    Write(file, "a: 1\n");
    std::istringstream parts(directory);
    std::string at;
    for (std::string part; std::getline(parts, part, '/');) {
      at += (at.empty() ? "" : "/") + part;
      ASSERT_EQ(chmod(Path(at).c_str(), 0755), 0);  // nobody reaches it
    }
    if (v.planted) {
      ASSERT_EQ(chmod(Path(directory).c_str(), 01777), 0);
    }
    if (v.old_mode) {
      Write(lock, "");
      ASSERT_EQ(chmod(Path(lock).c_str(), 0644), 0);
    }
    if (v.units_own) {
      ASSERT_EQ(chown(Path(file).c_str(), kNobody, kNobody), 0);
      EXPECT_TAV_OK(tav_config_set_value((key + "/a").c_str(), "1"));  // the lock file, nobody's as the file
    }
    int held_fd = -1;
    tav_test::NobodyProcess nobody({
        [&]() -> std::string {  // opens what it will hold, making a planted lock file
          const std::string target = Path(v.held);
          held_fd = v.planted ? open(target.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)
                              : open(target.c_str(), O_RDONLY | O_CLOEXEC);
          return held_fd >= 0 ? "" : "can't open " + target + ": " + strerror(errno);
        },
        [&]() -> std::string {  // takes the lock on what it opened
          return flock(held_fd, LOCK_EX | LOCK_NB) == 0 ? "" : std::string("can't lock: ") + strerror(errno);
        },
    });
    ASSERT_EQ(nobody.Next(), "");
    if (v.held_at_save) {
      ASSERT_EQ(nobody.Next(), "");
    }
    const std::string value = v.name;
    EXPECT_EQ(Get(key + "/a").value, "1") << "read before the save";
    Error save(tav_config_set_value((key + "/b").c_str(), value.c_str()));
    EXPECT_EQ(Get(key + "/a").value, "1") << "read after the save";
    if (*v.refusal != '\0') {
      EXPECT_EQ(save.code(), TAV_ERROR_INTERNAL);
      EXPECT_NE(save.message().find(v.refusal), std::string::npos) << save.message();
      EXPECT_EQ(save.message().rfind("can't lock '", 0), 0u) << save.message();
      EXPECT_EQ(Get(key + "/b").code, TAV_ERROR_INVALID_ARGUMENT) << "saved all the same";
    } else {
      EXPECT_TRUE(save.ok()) << save.message();
      if (!v.held_at_save) {
        EXPECT_EQ(nobody.Next(), "");  // locks the descriptor opened before the save
      }
      // Nothing nobody holds now stands in the way.
      EXPECT_EQ(Get(key + "/b").value, value);
      EXPECT_TAV_OK(tav_config_set_value((key + "/c").c_str(), "3"));
      const struct stat made = Info(lock);
      EXPECT_EQ(made.st_uid, 0u) << "the lock file is root's";
      EXPECT_EQ(made.st_mode & 07777, 0600);
    }
    ASSERT_EQ(chmod(Path(directory).c_str(), 0755), 0);
    ASSERT_EQ(unlink(Path(file).c_str()), 0);
    unlink(Path(lock).c_str());
  }
}

// A lock held by another process of the same user fails a save once the wait is over;
// reads go on.
TEST_F(FileLockTest, LockHeldByAnotherProcessFailsTheSaveAfterTheWait) {
  Write("etc/velnor.yaml", "a: 1\n");
  EXPECT_TAV_OK(tav_config_set_value("velnor/b", "2"));  // makes the lock file
  tav::SetLockWaitForTesting(std::chrono::milliseconds(0));
  const std::string held = "can't lock '" + Path("etc/velnor.yaml.lock") + "': held by another process";
  for (const int operation : {LOCK_EX, LOCK_SH}) {
    const int fd = Hold("etc/velnor.yaml.lock", operation);
    Error set(tav_config_set_value("velnor/a", "2"));
    EXPECT_EQ(set.code(), TAV_ERROR_INTERNAL);
    EXPECT_EQ(set.message(), held);
    EXPECT_EQ(Get("velnor/a").value, "1");
    close(fd);
  }
  EXPECT_TAV_OK(tav_config_set_value("velnor/a", "2"));
  EXPECT_EQ(Get("velnor/a").value, "2");
}

// Threads of one process are served in the order they came: one that saves again at once
// after its save queues behind those already waiting.
TEST_F(FileLockTest, ThreadsAreServedInTurn) {
  Write("etc/velnor.yaml", "a: 1\n");
  const std::string path = Path("etc/velnor.yaml");
  std::unique_ptr<tav::ConfigFile> holder = tav::OpenConfig("velnor", tav::ConfigAccess::kUpdate);
  std::vector<std::thread> waiters;
  for (size_t i = 0; i < 3; ++i) {
    waiters.emplace_back([i] { EXPECT_TAV_OK(tav_config_set_value(("velnor/w" + std::to_string(i)).c_str(), "1")); });
    while (tav::QueuedForTesting(path) != i + 1) {
      std::this_thread::yield();
    }
  }
  holder.reset();
  holder = tav::OpenConfig("velnor", tav::ConfigAccess::kUpdate);  // again at once
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(holder->GetStringOr("w" + std::to_string(i), "not yet"), "1") << i;
  }
  holder.reset();
  for (std::thread& waiter : waiters) waiter.join();
}

// Children that each save once while their parent saves in a loop are all served, well
// within the wait of a call: a fifth of it here, since the turn of each comes within
// milliseconds of a release.
TEST_F(FileLockTest, ChildrenAreServedWhileTheParentSavesInALoop) {
  Write("etc/velnor.yaml", "a: 1\n");
  tav::SetLockWaitForTesting(std::chrono::seconds(2));
  const int kChildren = 10;
  int start[2];
  ASSERT_EQ(pipe(start), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      close(start[1]);
      char go;
      if (read(start[0], &go, 1) != 0) _exit(3);  // all start when the parent closes it
      tav_error_t* error = tav_config_set_value(("velnor/child" + std::to_string(i)).c_str(), "served");
      const int failed = error != nullptr;
      tav_error_free(error);
      _exit(failed);
    }
    children.push_back(child);
  }
  close(start[0]);
  close(start[1]);
  int served = 0, refused = 0, saves = 0;
  for (size_t left = children.size(); left > 0;) {
    EXPECT_TAV_OK(tav_config_set_value("velnor/parent", std::to_string(++saves).c_str()));
    for (pid_t& child : children) {
      int status = 0;
      if (child <= 0 || waitpid(child, &status, WNOHANG) != child) continue;
      (WIFEXITED(status) && WEXITSTATUS(status) == 0 ? served : refused) += 1;
      child = 0;
      --left;
    }
  }
  EXPECT_EQ(served, kChildren) << refused << " refused while the parent saved " << saves << " times";
  for (int i = 0; i < kChildren; ++i) {
    EXPECT_EQ(Get("velnor/child" + std::to_string(i)).value, "served") << i;
  }
}

// Processes with threads that save at once: no save is refused. TAV_LOCK_STRESS=1 runs
// 16 processes of 4 threads with 50 saves each; the default is small.
TEST_F(FileLockTest, ManyWritersRefuseNoSave) {
  const bool stress = std::getenv("TAV_LOCK_STRESS") != nullptr;
  const int processes = stress ? 16 : 4, threads = stress ? 4 : 2, saves = stress ? 50 : 10;
  Write("etc/velnor.yaml", "a: 1\n");
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      std::atomic<int> refused{0};
      std::vector<std::thread> writers;
      for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
          for (int n = 0; n < saves; ++n) {
            const std::string key = "velnor/p" + std::to_string(p) + "/t" + std::to_string(t);
            tav_error_t* error = tav_config_set_value(key.c_str(), std::to_string(n).c_str());
            refused += error != nullptr;
            tav_error_free(error);
          }
        });
      }
      for (std::thread& writer : writers) writer.join();
      _exit(std::min(refused.load(), 100));
    }
    children.push_back(child);
  }
  int refused = 0;
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    refused += WEXITSTATUS(status);
  }
  EXPECT_EQ(refused, 0) << "of " << processes * threads * saves << " saves";
  for (int p = 0; p < processes; ++p) {
    for (int t = 0; t < threads; ++t) {
      const std::string key = "velnor/p" + std::to_string(p) + "/t" + std::to_string(t);
      EXPECT_EQ(Get(key).value, std::to_string(saves - 1)) << key;
    }
  }
}

// A program that another thread starts while an export runs inherits none of its
// descriptors, its lock file above all: each is closed on exec, checked while a save waits
// for a lock held elsewhere and after each export.
TEST_F(FileLockTest, ExportsOpenNothingAStartedProgramInherits) {
  Write("etc/velnor.yaml", "a: 1\nb: 2\n");
  EXPECT_TAV_OK(tav_config_set_value("velnor/c", "3"));  // makes the lock file
  const std::string lock = Path("etc/velnor.yaml.lock");
  struct Case {
    const char* name;
    bool waits;  // for the lock; reads take none
    std::function<tav_error_t*()> call;
  };
  const Case cases[] = {
      {"get", false,
       [] {
         char buffer[16];
         unsigned required = 0;
         return tav_config_get_value("velnor/a", buffer, sizeof buffer, &required);
       }},
      {"set", true, [] { return tav_config_set_value("velnor/a", "4"); }},
      {"delete", true, [] { return tav_config_delete_value("velnor/b"); }},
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
    // A save opens the lock file and keeps it open while it waits; it gives up after its
    // lock wait at the latest.
    auto waiting = [&] {
      for (const auto& [fd, file] : OpenFiles()) {
        if (fd != held && file.target == lock) return true;
      }
      return false;
    };
    if (c.waits) {
      while (!done && !waiting()) std::this_thread::yield();
      EXPECT_FALSE(done) << "the export ended without waiting for the lock";
      EXPECT_EQ(Inheritable(before), "") << "while waiting for the lock";
    }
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
