/*
 * Runs test code in forked children that give up root, and prepares folders such children can
 * reach. RunAsNobody runs one check and collects its text through a pipe, where an empty text
 * means success. NobodyProcess keeps a child alive and runs one step for each command byte; the
 * child answers with the size of the result and then its bytes. NobodyStage makes a folder open to
 * other users and copies files into it with modes that do not depend on the umask.
 */
#include "support/unprivileged.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace tav_test {

bool CanRunAsNobody() { return geteuid() == 0; }

bool BecomeNobody(AsNobody how) {
  // The order matters: changing groups needs root's rights, so the supplementary groups go first,
  // then the group id, and the user id last. With the user id first, the later calls would fail.
  if (setgroups(0, nullptr) != 0) return false;
  if (how == AsNobody::kEffectiveOnly) return setegid(kNobody) == 0 && seteuid(kNobody) == 0;
  return setgid(kNobody) == 0 && setuid(kNobody) == 0;
}

std::string RunAsNobody(const std::function<std::string()>& check, AsNobody how) {
  int channel[2];
  if (pipe(channel) != 0) return "pipe failed";
  pid_t child = fork();
  if (child < 0) {
    close(channel[0]);
    close(channel[1]);
    return "fork failed";
  }
  if (child == 0) {
    close(channel[0]);
    std::string result;
    if (!BecomeNobody(how)) {
      result = "can't switch to nobody";
    } else {
      // An exception must not leave this block, or the child would unwind into its copy of the
      // parent's test code.
      try {
        result = check();
      } catch (const std::exception& e) {
        result = std::string("check threw: ") + e.what();
      }
    }
    size_t written = 0;
    while (written < result.size()) {
      ssize_t count = write(channel[1], result.data() + written, result.size() - written);
      if (count <= 0) break;
      written += static_cast<size_t>(count);
    }
    _exit(0);  // no exit handlers: they belong to the parent
  }
  // Without this the parent would hold a write end itself, and the read loop below would never see
  // the end of the data.
  close(channel[1]);
  // The result is read to its end before waitpid. A child whose text is larger than the pipe holds
  // would otherwise block in write while the parent waits for it to exit.
  std::string result;
  char chunk[4096];
  for (;;) {
    ssize_t count = read(channel[0], chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    result.append(chunk, static_cast<size_t>(count));
  }
  close(channel[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that a signal ended may have sent nothing, which would read as a pass. The added text
  // makes the result non-empty.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    result += " (child ended with status " + std::to_string(status) + ")";
  }
  return result;
}

std::string WhyNobodyCannotReach(const std::string& path) {
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  // Walks from the parent folder up to the root. For /a/b/c it looks at /a/b, /a and /, not at c
  // itself.
  for (;;) {
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0) return folder.string() + " cannot be read: " + std::strerror(errno);
    if ((info.st_mode & S_IXOTH) == 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
      return "the folder " + folder.string() + " (mode " + mode + ") keeps other users out";
    }
    if (folder == folder.root_path() || folder.empty()) return "";
    folder = folder.parent_path();
  }
}

NobodyStage::NobodyStage() {
  char pattern[] = "/tmp/tav-nobody-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    unusable_ = std::string("mkdtemp under /tmp failed: ") + std::strerror(errno);
    return;
  }
  path_ = pattern;
  // mkdtemp creates the folder with mode 0700, which would keep nobody out.
  if (chmod(path_.c_str(), 0755) != 0) {
    unusable_ = "cannot open " + path_ + " to other users: " + std::strerror(errno);
    return;
  }
  // The made-up last component makes the walk start at the stage folder itself and not at its
  // parent.
  unusable_ = WhyNobodyCannotReach(path_ + "/x");
}

NobodyStage::~NobodyStage() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string NobodyStage::Copy(const std::string& from, const std::string& relative) {
  namespace fs = std::filesystem;
  const fs::path to = fs::path(path_) / relative;
  fs::create_directories(to.parent_path());
  // The modes are set explicitly because the umask may have narrowed what create_directories made.
  // The loop ends on reaching path_, so relative must name something below it.
  for (fs::path folder = to.parent_path(); folder != fs::path(path_); folder = folder.parent_path())
    fs::permissions(folder, fs::perms(0755));
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  const bool executable = (fs::status(from).permissions() & fs::perms::owner_exec) != fs::perms::none;
  fs::permissions(to, fs::perms(executable ? 0755 : 0644));
  return to.string();
}

std::string NobodyStage::CopyProgram(const std::string& program, const std::string& library,
                                     const std::string& soname) {
  Copy(library, "lib/" + soname);
  return Copy(program, "bin/" + std::filesystem::path(program).filename().string());
}

namespace {

bool WriteAll(int fd, const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t count = write(fd, bytes, size);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    bytes += count;
    size -= static_cast<size_t>(count);
  }
  return true;
}

bool ReadAll(int fd, void* data, size_t size) {
  char* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t count = read(fd, bytes, size);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    bytes += count;
    size -= static_cast<size_t>(count);
  }
  return true;
}

}  // namespace

NobodyProcess::NobodyProcess(std::vector<std::function<std::string()>> steps) {
  int commands[2], replies[2];
  if (pipe(commands) != 0) return;
  if (pipe(replies) != 0) {
    close(commands[0]);
    close(commands[1]);
    return;
  }
  child_ = fork();
  if (child_ == 0) {
    // If the child kept its copy of the command pipe's write end, ReadAll would not see the end of
    // input when the parent closes its own.
    close(commands[1]);
    close(replies[0]);
    alarm(120);  // a test that forgets it ends it anyway
    const bool nobody = BecomeNobody(AsNobody::kFully);
    size_t step = 0;
    char command = 0;
    while (ReadAll(commands[0], &command, 1)) {
      std::string result = !nobody               ? "can't switch to nobody"
                           : step < steps.size() ? steps[step]()
                                                 : "no step " + std::to_string(step);
      ++step;
      const size_t size = result.size();
      if (!WriteAll(replies[1], &size, sizeof size) || !WriteAll(replies[1], result.data(), size)) break;
    }
    _exit(0);
  }
  close(commands[0]);
  close(replies[1]);
  if (child_ < 0) {
    close(commands[1]);
    close(replies[0]);
    return;
  }
  commands_ = commands[1];
  replies_ = replies[0];
}

NobodyProcess::~NobodyProcess() {
  // Closing the command pipe ends the child's loop. It has to come before waitpid, which would
  // otherwise wait until the alarm ends the child.
  if (commands_ >= 0) close(commands_);
  if (replies_ >= 0) close(replies_);
  if (child_ > 0) {
    while (waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string NobodyProcess::Next() {
  const char command = 'n';
  size_t size = 0;
  // The size comes first so that an empty result, meaning success, can be told from a child that
  // has ended.
  if (!WriteAll(commands_, &command, 1) || !ReadAll(replies_, &size, sizeof size)) return "the child is gone";
  std::string result(size, '\0');
  if (!ReadAll(replies_, &result[0], size)) return "the child is gone";
  return result;
}

}  // namespace tav_test
