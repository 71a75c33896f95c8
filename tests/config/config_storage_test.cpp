// Saving configuration files: modes, saves that fail, concurrent writers.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

#include "config_home.h"
#include "fake_file_system.h"
#include "support/unprivileged.h"

namespace {

using tav_test::Error;
using tav_test::kNobody;

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Entries of a directory, "." and ".." left out, and the lock files too unless asked for:
// saves create them on purpose and never remove them.
std::vector<std::string> List(const std::string& directory, bool with_locks = false) {
  std::vector<std::string> names;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != ".." && (with_locks || !EndsWith(name, ".lock"))) names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// What a check in a child process found wrong, one line per fault.
struct Findings {
  std::string text;
  void Check(bool ok, const std::string& what) {
    if (!ok) text += what + "\n";
  }
};

class ConfigStorage : public tav_test::ConfigHome {
 protected:
  ConfigStorage() : old_umask_(umask(022)) {}
  ~ConfigStorage() override { umask(old_umask_); }

  struct stat Info(const std::string& relative) const {
    struct stat info {};
    lstat(Path(relative).c_str(), &info);
    return info;
  }

  // The home and its directories as root makes them, reachable by anyone.
  void MakeReachable() const {
    ASSERT_EQ(chmod(Path("").c_str(), 0755), 0);
    for (const char* directory : {"etc", "var", "var/velnor"}) mkdir(Path(directory).c_str(), 0755);
  }

  // A file with the given owner and mode.
  void Place(const std::string& relative, const std::string& content, uid_t owner, mode_t mode) const {
    Write(relative, content);
    ASSERT_EQ(chown(Path(relative).c_str(), owner, owner), 0);
    ASSERT_EQ(chmod(Path(relative).c_str(), mode), 0);
  }

 private:
  mode_t old_umask_;
};

TEST_F(ConfigStorage, CreatedFilesAndDirectoriesGetTheirModes) {
  EXPECT_TAV_OK(tav_config_set_value("reg/registration/server", "s1"));
  EXPECT_TAV_OK(tav_config_set_value("oauth/client/secret", "s3cret"));
  EXPECT_EQ(Mode("var"), 0755);
  EXPECT_EQ(Mode("var/velnor"), 0755);
  EXPECT_EQ(Mode("var/velnor/reg.yml"), 0644);
  EXPECT_EQ(Mode("var/velnor/oauth.yml"), 0600);  // holds the client secret
  EXPECT_EQ(List(Path("var/velnor")), (std::vector<std::string>{"oauth.yml", "reg.yml"})) << "no temporary files";
  EXPECT_EQ(List(Path("var/velnor"), true),
            (std::vector<std::string>{"oauth.yml", "oauth.yml.lock", "reg.yml", "reg.yml.lock"}));
  // Empty, and open only to whoever may write the file: a reader could hold it otherwise.
  EXPECT_EQ(Mode("var/velnor/oauth.yml.lock"), 0600);
  EXPECT_EQ(Mode("var/velnor/reg.yml.lock"), 0600);
}

// A save keeps the old file's mode, except that the file of a secret is made 0600.
TEST_F(ConfigStorage, SaveKeepsThePermissionsOfTheOldFile) {
  Write("etc/velnor.yaml", "a: 1\n");
  ASSERT_EQ(chmod(Path("etc/velnor.yaml").c_str(), 0640), 0);
  Write("var/velnor/oauth.yml", "idp: {}\n");
  ASSERT_EQ(chmod(Path("var/velnor/oauth.yml").c_str(), 0644), 0);
  EXPECT_TAV_OK(tav_config_set_value("velnor/b", "2"));
  EXPECT_TAV_OK(tav_config_set_value("oauth/client/id", "c"));
  EXPECT_EQ(Mode("etc/velnor.yaml"), 0640);
  EXPECT_EQ(Mode("var/velnor/oauth.yml"), 0600);
}

// The file of a secret is written only where it ends owned by the caller or root with mode
// 0600: one that another user made, here the owner of its directory, is refused with its
// owner and mode named, and the secret is not written. Saves that rewrite it in place or
// replace it both make it 0600.
TEST_F(ConfigStorage, SecretsAreWrittenOnlyToFilesOfTheCallerOrRootWithMode0600) {
  if (!tav_test::CanRunAsNobody()) GTEST_SKIP() << "needs root to switch to nobody";
  MakeReachable();
  const std::string secret = "s3cret-value";
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
    uid_t directory_owner;  // nobody's directory lets nobody replace the file
    bool as_nobody;         // saved by nobody rather than root
    const char* refusal;    // empty: saved, and the file ends 0600
  };
  const Case cases[] = {
      {"made by the directory's owner, 0644", kNobody, 0644, kNobody, false, "owner nobody, mode 0644"},
      {"made by the directory's owner, 0600", kNobody, 0600, kNobody, false, "owner nobody, mode 0600"},
      {"root's, 0644", 0, 0644, 0, false, ""},
      {"the caller's own, 0640, replaced", kNobody, 0640, kNobody, true, ""},
      {"the caller's own, 0640, rewritten in place", kNobody, 0640, 0, true, ""},
      {"root's, 0666, saved by another user", 0, 0666, kNobody, true, "owner root, mode 0666"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string old = "idp: {addr: a}\n";
    ASSERT_EQ(chown(Path("var/velnor").c_str(), c.directory_owner, c.directory_owner), 0);
    Place("var/velnor/oauth.yml", old, c.owner, c.mode);
    auto save = [&] {
      Error error(tav_config_set_value("oauth/client/secret", secret.c_str()));
      if (*c.refusal == '\0') return error.ok() ? std::string() : "refused: " + error.message();
      const std::string expected = "can't save '" + Path("var/velnor/oauth.yml") +
                                   "': a file that holds a secret must belong to the caller or root with mode 0600, "
                                   "not have " +
                                   c.refusal;
      if (error.code() != TAV_ERROR_INTERNAL) return "code " + std::to_string(error.code());
      return error.message() == expected ? std::string() : "message " + error.message();
    };
    EXPECT_EQ(c.as_nobody ? tav_test::RunAsNobody(save) : save(), "");
    const struct stat info = Info("var/velnor/oauth.yml");
    EXPECT_EQ(info.st_uid, c.owner);
    if (*c.refusal != '\0') {
      EXPECT_EQ(Read("var/velnor/oauth.yml"), old);
      EXPECT_EQ(info.st_mode & 07777, c.mode);
    } else {
      EXPECT_NE(Read("var/velnor/oauth.yml").find(secret), std::string::npos);
      EXPECT_EQ(info.st_mode & 07777, 0600);
    }
    ASSERT_EQ(unlink(Path("var/velnor/oauth.yml").c_str()), 0);
    unlink(Path("var/velnor/oauth.yml.lock").c_str());
  }
}

// Files the caller may not read or may not write stay as they are, whichever save touches
// them, and a read of an unreadable file is an error, not a missing file.
TEST_F(ConfigStorage, FilesTheCallerCannotReadOrWriteAreKept) {
  if (!tav_test::CanRunAsNobody()) GTEST_SKIP() << "needs root to switch to nobody";
  MakeReachable();
  ASSERT_EQ(chown(Path("var/velnor").c_str(), kNobody, kNobody), 0);  // nobody may create files here
  const std::string reg = "version: 2\nid: agent\nregistration: {server: https://s}\n";
  const std::string oauth = "client: {id: c, secret: s3cret}\n";
  const std::string proxy = "http-proxy: p\n";

  struct Case {
    const char* name;
    const char* file;
    uid_t owner;
    mode_t mode;
    const char* verb;  // "get", or what a change needed: "read" or "save"
    std::function<tav_error_t*()> operation;
  };
  const char* const kValue = "x";
  tav_http_proxy_t proxy_record = {const_cast<char*>("h"), const_cast<char*>("s"), const_cast<char*>("n")};
  const Case cases[] = {
      {"set on an unreadable file", "var/velnor/reg.yml", 0, 0600, "read",
       [&] { return tav_config_set_value("reg/registration/server", kValue); }},
      {"delete on an unreadable file", "var/velnor/oauth.yml", 0, 0600, "read",
       [] { return tav_config_delete_value("oauth/missing"); }},
      {"get of an unreadable file", "var/velnor/reg.yml", 0, 0600, "get",
       [] {
         char buffer[64];
         unsigned required = 0;
         return tav_config_get_value("reg/id", buffer, sizeof buffer, &required);
       }},
      {"set on a write-protected file", "var/velnor/reg.yml", kNobody, 0444, "save",
       [&] { return tav_config_set_value("reg/registration/server", kValue); }},
      {"delete on a write-protected file", "var/velnor/oauth.yml", kNobody, 0444, "save",
       [] { return tav_config_delete_value("oauth/client/secret"); }},
      {"proxy file write-protected", "var/velnor/http-proxy.yaml", kNobody, 0444, "save",
       [&] { return tav_client_set_proxy_config(nullptr, &proxy_record); }},
      {"proxy file unreadable", "var/velnor/http-proxy.yaml", 0, 0600, "read",
       [&] { return tav_client_set_proxy_config(nullptr, &proxy_record); }},
      {"root's file with root's lock file", "var/velnor/reg.yml", 0, 0644, "save",
       [&] { return tav_config_set_value("reg/registration/server", kValue); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = c.file == std::string("var/velnor/reg.yml")     ? reg
                                : c.file == std::string("var/velnor/oauth.yml") ? oauth
                                                                                : proxy;
    Place(c.file, content, c.owner, c.mode);
    if (c.owner == 0 && c.mode == 0644) {  // root has saved it before: its lock file is root's, 0600
      EXPECT_TAV_OK(tav_config_delete_value("reg/missing"));
      ASSERT_EQ(Read(c.file), content);
    }
    // A read names the file; a change, whose save the caller could not have made, the file
    // and its permission, never the lock file.
    const std::string owner = c.owner == 0 ? "root" : "nobody";
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
    const std::string expected =
        std::string(c.verb) == "get"
            ? "can't read '" + Path(c.file) + "': Permission denied"
            : "can't write '" + Path(c.file) + "': permission denied (owner " + owner + ", mode " + mode + ")";
    std::string found = tav_test::RunAsNobody([&] {
      Findings findings;
      Error error(c.operation());
      findings.Check(error.code() == TAV_ERROR_INTERNAL, "code " + std::to_string(error.code()));
      findings.Check(error.message() == expected, "message '" + error.message() + "'");
      return findings.text;
    });
    EXPECT_EQ(found, "");
    EXPECT_EQ(Read(c.file), content);
    EXPECT_EQ(Info(c.file).st_uid, c.owner);
    EXPECT_EQ(Info(c.file).st_mode & 07777, c.mode);
    EXPECT_EQ(List(Path("var/velnor")).size(), 1u) << "no temporary files";
    ASSERT_EQ(unlink(Path(c.file).c_str()), 0);
  }
}

// Where no file can replace the old one with its owner kept, the old one is rewritten.
TEST_F(ConfigStorage, SaveRewritesInPlaceWhereItCannotReplace) {
  if (!tav_test::CanRunAsNobody()) GTEST_SKIP() << "needs root to switch to nobody";
  MakeReachable();
  struct Case {
    const char* name;
    uid_t directory_owner;
    mode_t directory_mode;
    uid_t file_owner;
    mode_t file_mode;
  };
  const Case cases[] = {
      {"read-only directory", 0, 0555, kNobody, 0640},
      {"file of another user", kNobody, 0755, 0, 0666},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(chmod(Path("var/velnor").c_str(), 0755), 0);
    Place("var/velnor/reg.yml", "id: old\nkeep: me\n", c.file_owner, c.file_mode);
    ASSERT_EQ(chown(Path("var/velnor").c_str(), c.directory_owner, c.directory_owner), 0);
    ASSERT_EQ(chmod(Path("var/velnor").c_str(), c.directory_mode), 0);
    const ino_t inode = Info("var/velnor/reg.yml").st_ino;

    std::string found = tav_test::RunAsNobody([] {
      Findings findings;
      Error error(tav_config_set_value("reg/id", "new"));
      findings.Check(error.ok(), "set failed: " + error.message());
      return findings.text;
    });
    EXPECT_EQ(found, "");
    EXPECT_EQ(Get("reg/id").value, "new");
    EXPECT_EQ(Get("reg/keep").value, "me");
    const struct stat info = Info("var/velnor/reg.yml");
    EXPECT_EQ(info.st_ino, inode);
    EXPECT_EQ(info.st_uid, c.file_owner);
    EXPECT_EQ(info.st_gid, c.file_owner);
    EXPECT_EQ(info.st_mode & 07777, c.file_mode);
    EXPECT_EQ(List(Path("var/velnor")), std::vector<std::string>{"reg.yml"});
  }
}

// Replacing keeps the old file's owner and group, as root saves a file it does not own.
TEST_F(ConfigStorage, SaveKeepsTheOwnerOfTheOldFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  Place("etc/velnor.yaml", "a: 1\n", kNobody, 0640);
  const ino_t inode = Info("etc/velnor.yaml").st_ino;
  EXPECT_TAV_OK(tav_config_set_value("velnor/b", "2"));
  const struct stat info = Info("etc/velnor.yaml");
  EXPECT_NE(info.st_ino, inode) << "replaced, not rewritten";
  EXPECT_EQ(info.st_uid, kNobody);
  EXPECT_EQ(info.st_gid, kNobody);
  EXPECT_EQ(info.st_mode & 07777, 0640);
  EXPECT_EQ(Get("velnor/b").value, "2");
}

// A symbolic link stays a link: its final target gets the new content, and a link to a
// file not yet there creates that file.
TEST_F(ConfigStorage, SaveThroughSymbolicLinksReplacesTheTarget) {
  Write("real/reg.yml", "id: old\n");
  ASSERT_EQ(mkdir(Path("var").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(Path("var/velnor").c_str(), 0755), 0);
  ASSERT_EQ(symlink("../../real/reg.yml", Path("var/velnor/reg.yml").c_str()), 0);  // relative
  ASSERT_EQ(symlink(Path("real/oauth-link.yml").c_str(), Path("var/velnor/oauth.yml").c_str()), 0);
  ASSERT_EQ(symlink("oauth.yml", Path("real/oauth-link.yml").c_str()), 0);  // a chain ending nowhere yet

  EXPECT_TAV_OK(tav_config_set_value("reg/id", "new"));
  EXPECT_TAV_OK(tav_config_set_value("oauth/client/id", "c"));
  EXPECT_TRUE(S_ISLNK(Info("var/velnor/reg.yml").st_mode));
  EXPECT_TRUE(S_ISLNK(Info("var/velnor/oauth.yml").st_mode));
  EXPECT_TRUE(S_ISLNK(Info("real/oauth-link.yml").st_mode));
  EXPECT_EQ(Get("reg/id").value, "new");
  EXPECT_NE(Read("real/reg.yml").find("new"), std::string::npos);
  EXPECT_EQ(Get("oauth/client/id").value, "c");
  EXPECT_EQ(Mode("real/oauth.yml"), 0600);
  EXPECT_EQ(List(Path("real")), (std::vector<std::string>{"oauth-link.yml", "oauth.yml", "reg.yml"}));
  EXPECT_EQ(List(Path("var/velnor")), (std::vector<std::string>{"oauth.yml", "reg.yml"}));
}

TEST_F(ConfigStorage, SaveThatCannotWriteFails) {
  // The target is a directory, and the parent of a target is a regular file.
  Write("etc/velnor.yaml/inside", "kept");
  Write("var", "not a directory");
  Error over_directory(tav_config_set_value("velnor/a", "x"));
  Error below_file(tav_config_set_value("reg/a", "x"));
  EXPECT_EQ(over_directory.code(), TAV_ERROR_INTERNAL);
  EXPECT_NE(over_directory.message().find(Path("etc/velnor.yaml")), std::string::npos) << over_directory.message();
  EXPECT_EQ(below_file.code(), TAV_ERROR_INTERNAL);
  EXPECT_NE(below_file.message().find(Path("var/velnor/reg.yml")), std::string::npos) << below_file.message();
  EXPECT_EQ(Read("etc/velnor.yaml/inside"), "kept");
  EXPECT_EQ(Read("var"), "not a directory");
  EXPECT_EQ(List(Path("etc")), std::vector<std::string>{"velnor.yaml"});
}

TEST_F(ConfigStorage, SaveThatFailsHalfwayLeavesTheOldFile) {
  const std::string old_content = "a: old\n";
  Write("etc/velnor.yaml", old_content);
  // A file size limit makes the write of the new, longer document fail part way.
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  small.rlim_cur = 64;
  sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Error error(tav_config_set_value("velnor/a", std::string(4096, 'x').c_str()));
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);

  EXPECT_EQ(error.code(), TAV_ERROR_INTERNAL);
  EXPECT_NE(error.message().find("File too large"), std::string::npos) << error.message();
  EXPECT_EQ(Read("etc/velnor.yaml"), old_content);
  EXPECT_EQ(List(Path("etc")), std::vector<std::string>{"velnor.yaml"});
}

TEST_F(ConfigStorage, ConcurrentWritersKeepEachOthersValues) {
  const int kRounds = 40;
  auto writer = [&](const std::string& prefix) {
    for (int i = 0; i < kRounds; ++i) {
      std::string key = "velnor/" + prefix + "/k" + std::to_string(i);
      EXPECT_TAV_OK(tav_config_set_value(key.c_str(), std::to_string(i).c_str()));
    }
  };
  std::thread first(writer, "first");
  std::thread second(writer, "second");
  first.join();
  second.join();
  for (const char* prefix : {"first", "second"}) {
    for (int i = 0; i < kRounds; ++i) {
      std::string key = std::string("velnor/") + prefix + "/k" + std::to_string(i);
      EXPECT_EQ(Get(key).value, std::to_string(i)) << key;
    }
  }
}

// Writers in separate processes, each setting keys of its own in one file: every value a
// writer had acknowledged is there at the end. Half of them reach the file through another
// home whose file is a link to it.
TEST_F(ConfigStorage, WritersInOtherProcessesKeepEachOthersValues) {
  const int kWriters = 4;
  const int kRounds = 40;
  tav_test::TempDir other_home;
  Write("etc/velnor.yaml", "");
  ASSERT_EQ(mkdir(other_home.File("etc").c_str(), 0755), 0);
  ASSERT_EQ(symlink(Path("etc/velnor.yaml").c_str(), other_home.File("etc/velnor.yaml").c_str()), 0);
  auto key = [](int writer, int round) { return "velnor/w" + std::to_string(writer) + "/k" + std::to_string(round); };
  std::vector<pid_t> children;
  for (int writer = 0; writer < kWriters; ++writer) {
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      if (writer % 2 == 1 && tav_set_home(other_home.path().c_str()) != nullptr) _exit(100);
      int failed = 0;
      for (int round = 0; round < kRounds; ++round) {
        tav_error_t* error = tav_config_set_value(key(writer, round).c_str(), std::to_string(round).c_str());
        failed += error != nullptr;
        tav_error_free(error);
      }
      _exit(failed);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "failed sets: " << WEXITSTATUS(status);
  }
  std::string missing;
  for (int writer = 0; writer < kWriters; ++writer) {
    for (int round = 0; round < kRounds; ++round) {
      if (Get(key(writer, round)).value != std::to_string(round)) missing += key(writer, round) + " ";
    }
  }
  EXPECT_EQ(missing, "");
  EXPECT_EQ(List(Path("etc"), true), (std::vector<std::string>{"velnor.yaml", "velnor.yaml.lock"}));
}

// Temporary files of savers that were killed go at the next save; one whose process still
// runs, and names of other forms, stay.
TEST_F(ConfigStorage, SaveRemovesTemporaryFilesOfEndedProcesses) {
  const pid_t ended = fork();
  ASSERT_NE(ended, -1);
  if (ended == 0) _exit(0);
  ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
  const std::string running = std::to_string(getppid());
  Write("etc/velnor.yaml", "a: 1\n");
  const std::vector<std::string> kept = {"velnor.yaml." + running + ".3.tmp", "velnor.yaml.x.0.tmp",
                                         "velnor.yaml." + std::to_string(ended) + ".tmp",
                                         "other.yaml." + std::to_string(ended) + ".0.tmp"};
  for (const std::string& name : kept) Write("etc/" + name, "partial");
  Write("etc/velnor.yaml." + std::to_string(ended) + ".7.tmp", "partial");

  EXPECT_TAV_OK(tav_config_set_value("velnor/b", "2"));
  std::vector<std::string> expected = kept;
  expected.push_back("velnor.yaml");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(List(Path("etc")), expected);
  EXPECT_EQ(Get("velnor/a").value, "1");
}

// A lock that cannot be taken fails the change instead of saving without it; reads go on.
TEST_F(ConfigStorage, SaveWithoutTheLockIsRefused) {
  Write("etc/velnor.yaml", "a: 1\n");
  ASSERT_EQ(mkdir(Path("etc/velnor.yaml.lock").c_str(), 0755), 0);
  Error error(tav_config_set_value("velnor/a", "2"));
  EXPECT_EQ(error.code(), TAV_ERROR_INTERNAL);
  EXPECT_EQ(error.message(), "can't lock '" + Path("etc/velnor.yaml.lock") + "': Is a directory");
  EXPECT_EQ(Read("etc/velnor.yaml"), "a: 1\n");
  EXPECT_EQ(Get("velnor/a").value, "1");
}

// Links another user planted are not followed, wherever they sit in the chain: a root
// save or read through them would reach a file that user could not touch.
TEST_F(ConfigStorage, LinksOfOtherUsersAreNotFollowed) {
  if (!tav_test::CanRunAsNobody()) GTEST_SKIP() << "needs root to switch to nobody";
  MakeReachable();
  ASSERT_EQ(chown(Path("var/velnor").c_str(), kNobody, kNobody), 0);  // the unit's user may write here
  Place("secret/target.yml", "owner: root\n", 0, 0640);
  ASSERT_EQ(chmod(Path("secret").c_str(), 0755), 0);
  struct Case {
    const char* name;
    const char* planted;  // where nobody plants a link to the file
  };
  const Case cases[] = {
      {"nobody's link at the path", "var/velnor/reg.yml"},
      {"root's link to nobody's link", "var/velnor/planted.yml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(tav_test::RunAsNobody([&]() -> std::string {
                return symlink(Path("secret/target.yml").c_str(), Path(c.planted).c_str()) == 0 ? "" : "can't plant";
              }),
              "");
    if (Path(c.planted) != Path("var/velnor/reg.yml")) {
      ASSERT_EQ(symlink(Path(c.planted).c_str(), Path("var/velnor/reg.yml").c_str()), 0);
      ASSERT_EQ(lchown(Path("var/velnor/reg.yml").c_str(), 0, 0), 0);
    }
    const std::string refusal = "'" + Path("var/velnor/reg.yml") + "': refusing to follow a link owned by uid 65534";
    Error erase(tav_config_delete_value("reg"));
    Error set(tav_config_set_value("reg/owner", "attacker"));
    EXPECT_EQ(erase.code(), TAV_ERROR_INTERNAL);
    EXPECT_EQ(erase.message(), "can't save " + refusal);
    EXPECT_EQ(set.code(), TAV_ERROR_INTERNAL);
    EXPECT_EQ(set.message(), "can't save " + refusal);
    const tav_test::ConfigRead read = Get("reg/owner");
    EXPECT_EQ(read.code, TAV_ERROR_INTERNAL);
    EXPECT_EQ(read.message, "can't read " + refusal);
    EXPECT_EQ(Read("secret/target.yml"), "owner: root\n");
    EXPECT_EQ(Info("secret/target.yml").st_mode & 07777, 0640);
    EXPECT_EQ(List(Path("secret"), true), std::vector<std::string>{"target.yml"}) << "no lock file beside it";
    unlink(Path("var/velnor/reg.yml").c_str());
    unlink(Path("var/velnor/planted.yml").c_str());
  }
}

// The owner a link must have is the caller's effective user: root acting for nobody with
// seteuid, its real user still root, follows nobody's own link to nobody's file.
TEST_F(ConfigStorage, LinksOfTheEffectiveUserAreFollowed) {
  if (!tav_test::CanRunAsNobody()) GTEST_SKIP() << "needs root to switch to nobody";
  MakeReachable();
  ASSERT_EQ(chown(Path("var/velnor").c_str(), kNobody, kNobody), 0);  // nobody may link and save here
  Place("var/velnor/mine.yml", "id: old\n", kNobody, 0644);
  const std::string found = tav_test::RunAsNobody(
      [&] {
        Findings findings;
        findings.Check(getuid() == 0 && geteuid() == kNobody, "not root acting as nobody");
        findings.Check(symlink("mine.yml", Path("var/velnor/reg.yml").c_str()) == 0, "can't make the link");
        Error set(tav_config_set_value("reg/id", "new"));
        findings.Check(set.ok(), "set: " + set.message());
        const tav_test::ConfigRead read = Get("reg/id");
        findings.Check(read.value == "new", "get: " + read.message);
        return findings.text;
      },
      tav_test::AsNobody::kEffectiveOnly);
  EXPECT_EQ(found, "");
  const struct stat link = Info("var/velnor/reg.yml");
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  EXPECT_EQ(link.st_uid, kNobody);
  EXPECT_EQ(Read("var/velnor/mine.yml"), "id: new\n");
  EXPECT_EQ(Info("var/velnor/mine.yml").st_uid, kNobody);
}

// The file is found once: a path changed between the load and the save does not move the
// save to another directory.
TEST_F(ConfigStorage, SaveGoesToTheDirectoryItLoadedFrom) {
  Write("etc/velnor.yaml", "a: 1\n");
  Write("elsewhere/velnor.yaml", "victim: untouched\n");
  tav_test::FakeFileSystem disk;
  disk.AtCall(1, [&] {  // the cycle's first call, the file found and locked
    ASSERT_EQ(rename(Path("etc").c_str(), Path("etc.moved").c_str()), 0);
    ASSERT_EQ(symlink(Path("elsewhere").c_str(), Path("etc").c_str()), 0);
  });
  EXPECT_TAV_OK(tav_config_set_value("velnor/b", "2"));
  EXPECT_EQ(Read("elsewhere/velnor.yaml"), "victim: untouched\n");
  EXPECT_EQ(List(Path("elsewhere"), true), std::vector<std::string>{"velnor.yaml"});
  EXPECT_NE(Read("etc.moved/velnor.yaml").find("b: 2"), std::string::npos) << Read("etc.moved/velnor.yaml");
}

// Saves through a link lock the file the link leads to, so that writers reaching it by
// either path keep each other out.
TEST_F(ConfigStorage, SaveLocksTheFileTheLinkLeadsTo) {
  Write("real/velnor.yaml", "a: 1\n");
  ASSERT_EQ(symlink(Path("real").c_str(), Path("etc").c_str()), 0);  // a linked home directory
  EXPECT_TAV_OK(tav_config_set_value("velnor/b", "2"));
  EXPECT_EQ(List(Path("real"), true), (std::vector<std::string>{"velnor.yaml", "velnor.yaml.lock"}));
}

// FIFOs and devices are refused at once, and files too large to be configuration are not
// read into memory.
TEST_F(ConfigStorage, SpecialAndHugeFilesAreRefused) {
  ASSERT_EQ(mkdir(Path("etc").c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* refusal;
  };
  const Case cases[] = {
      {"FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }, "is not a regular file"},
      {"link to /dev/zero", [](const std::string& path) { ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0); },
       "is not a regular file"},
      {"file of 16 MiB and one byte",
       [](const std::string& path) {
         tav_test::WriteFile(path, "a: 1\n");
         ASSERT_EQ(truncate(path.c_str(), 16 * 1024 * 1024 + 1), 0);
       },
       "is larger than 16 MiB"},
  };
  const std::string path = Path("etc/velnor.yaml");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(path);
    const std::string expected = "'" + path + "' " + c.refusal;
    const tav_test::ConfigRead read = Get("velnor/a");
    Error set(tav_config_set_value("velnor/a", "2"));
    Error erase(tav_config_delete_value("velnor/a"));
    for (const auto& [code, message] :
         {std::make_pair(read.code, read.message), std::make_pair(set.code(), set.message()),
          std::make_pair(erase.code(), erase.message())}) {
      EXPECT_EQ(code, TAV_ERROR_INTERNAL);
      EXPECT_EQ(message, expected);
    }
    ASSERT_EQ(unlink(path.c_str()), 0);
  }
}

}  // namespace
