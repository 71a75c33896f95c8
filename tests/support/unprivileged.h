// Runs a check as an unprivileged user. Permission faults do not show for root, which the
// tests run as in CI, so the check runs in a forked child that drops to nobody.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace tav_test {

constexpr unsigned kNobody = 65534;  // user and group id

// True when the process may switch to nobody; tests that need it skip otherwise.
bool CanRunAsNobody();

// How the child becomes nobody: for good, or in its effective ids only (seteuid), as a
// root program that acts for a user for a while does; its real ids stay root's.
enum class AsNobody { kFully, kEffectiveOnly };

// Makes this process nobody, without supplementary groups; false when it cannot.
bool BecomeNobody(AsNobody how = AsNobody::kFully);

// Runs check in a forked child under the user and group nobody, without supplementary
// groups, and returns what the check returned: empty when it passed, otherwise a
// description of what failed. A child that cannot switch or does not end normally is
// described too. Whatever the child must reach has to be accessible to nobody: programs
// and files of the checkout go through a NobodyStage first.
std::string RunAsNobody(const std::function<std::string()>& check, AsNobody how = AsNobody::kFully);

// Empty when nobody may reach the path (every folder on the way searchable by others);
// otherwise the first folder that keeps nobody out, with its mode.
std::string WhyNobodyCannotReach(const std::string& path);

// A scratch folder under /tmp that nobody may enter, removed at the end, for copies of what
// a child running as nobody executes or reads. The checkout and its build may sit in a
// folder that only root may enter (root's home and whatever mktemp -d makes are 0700), so
// the child must not be handed their paths.
class NobodyStage {
 public:
  NobodyStage();
  ~NobodyStage();
  NobodyStage(const NobodyStage&) = delete;
  NobodyStage& operator=(const NobodyStage&) = delete;

  // Empty when the folder is usable; otherwise why nobody cannot reach it, for the skip.
  const std::string& Unusable() const { return unusable_; }
  const std::string& path() const { return path_; }
  // Copies the file to RELATIVE inside the folder (making the folders on the way), readable
  // by everyone and executable by everyone where its owner may execute it; the copy's path.
  std::string Copy(const std::string& from, const std::string& relative);
  // Copies a program and the libtav it loads: bin/NAME and lib/SONAME. Run the program with
  // LibraryPathEntry() in its environment, since the run path the build gave it leads into
  // the build folder.
  std::string CopyProgram(const std::string& program, const std::string& library, const std::string& soname);
  std::string LibraryPathEntry() const { return "LD_LIBRARY_PATH=" + path_ + "/lib"; }

 private:
  std::string path_;
  std::string unusable_;
};

// A process of nobody's that lives until it is destroyed, as another user's program would
// beside the test, and runs the steps it was given one at a time when asked: each one runs
// in the child (what it opens stays open there) and returns empty when it did what it
// should, otherwise what went wrong.
class NobodyProcess {
 public:
  explicit NobodyProcess(std::vector<std::function<std::string()>> steps);
  ~NobodyProcess();  // the child ends, and all it holds with it
  NobodyProcess(const NobodyProcess&) = delete;
  NobodyProcess& operator=(const NobodyProcess&) = delete;

  // Runs the next step and returns its result.
  std::string Next();

 private:
  pid_t child_ = -1;
  int commands_ = -1;
  int replies_ = -1;
};

}  // namespace tav_test
