/*
 * Resolves a path name by name, keeping the directory reached so far open, so that a symbolic link
 * is followed only when root or the effective user owns it. Locate returns that directory with the
 * final name in it, which need not exist yet. OpenForReading first tries one openat2 call that
 * refuses every link, and walks the path only when that call cannot decide.
 */
#include "config/link_safe_path.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <stdexcept>
#include <system_error>

#include "api/paths.h"
#include "config/file_permissions.h"

namespace tav {

namespace {

// O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
// from becoming the controlling one.
const int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The names a walk of a path goes through: an empty one or "." stays where it is.
std::deque<std::string> Components(const std::string& path) {
  std::deque<std::string> components;
  for (std::string& name : SplitAt(path, '/', EmptyParts::kSkip)) {
    // ".." stays, since what it leads to is known only once the links before it are followed.
    if (name != ".") components.push_back(std::move(name));
  }
  return components;
}

std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// glibc has no wrapper for openat2.
int OpenWithoutLinks(const std::string& path) {
  // Zeroed because openat2 refuses a mode without O_CREAT.
  struct open_how how {};
  how.flags = kReadFlags;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
}

// What openat2 answers where the walk must decide instead: a link on the way (ELOOP), or
// no openat2 at all (an older kernel, a sandbox that filters it, a flag it does not know).
bool WalkDecides(int error) {
  return error == ELOOP || error == ENOSYS || error == EXDEV || error == EINVAL || error == EPERM || error == E2BIG ||
         error == EAGAIN;
}

}  // namespace

// A missing part is no error: for "a/b" without "b" the result is the open "a" and the name "b";
// without "a" it is the name "a" and no valid directory.
Location Locate(const std::string& path, const char* verb, bool create_directories) {
  auto fail = [&](int error) -> Location {
    throw std::system_error(error, std::generic_category(), std::string("can't ") + verb + " '" + path + "'");
  };
  const bool absolute = !path.empty() && path.front() == '/';
  Location where;
  where.directory = Descriptor(openat(AT_FDCWD, absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!where.directory.valid()) return fail(errno);
  where.directory_path = absolute ? "/" : ".";
  std::deque<std::string> pending = Components(path);
  if (pending.empty()) return fail(EISDIR);
  int links = 0;
  while (!pending.empty()) {
    std::string component = std::move(pending.front());
    pending.pop_front();
    const bool last = pending.empty();
    // O_PATH with O_NOFOLLOW opens a link itself, so the owner check and the reading of its target
    // below concern the same object, even if the name is replaced meanwhile.
    Descriptor next(openat(where.directory.get(), component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid() && errno == ENOENT && !last && create_directories) {
      // EEXIST means someone else made it first; the open below takes what is there, and it passes
      // the same checks.
      if (mkdirat(where.directory.get(), component.c_str(), 0755) != 0 && errno != EEXIST) {
        const int error = errno;
        struct stat parent {};
        if ((error == EACCES || error == EPERM) && fstat(where.directory.get(), &parent) == 0) {
          throw WriteRefused(path, parent, true);
        }
        return fail(error);
      }
      next.Reset(openat(where.directory.get(), component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!next.valid()) {
      if (errno != ENOENT) return fail(errno);
      if (!last) where.directory.Reset();  // nothing below it exists either
      where.name = std::move(component);
      return where;
    }
    struct stat info {};
    if (fstat(next.get(), &info) != 0) return fail(errno);
    if (S_ISLNK(info.st_mode)) {
      if (info.st_uid != geteuid() && info.st_uid != 0) {
        throw std::runtime_error(std::string("can't ") + verb + " '" + path +
                                 "': refusing to follow a link owned by uid " + std::to_string(info.st_uid));
      }
      // Ends a cycle of links; 40 is also the kernel's own limit.
      if (++links > 40) return fail(ELOOP);
      char target[PATH_MAX];
      const ssize_t length = readlinkat(next.get(), "", target, sizeof target);
      if (length < 0) return fail(errno);
      // readlinkat cuts a long target without an error, so a full buffer may hold only part of it.
      if (length == 0 || static_cast<size_t>(length) == sizeof target) return fail(ENAMETOOLONG);
      const std::string text(target, static_cast<size_t>(length));
      std::deque<std::string> spliced = Components(text);
      if (spliced.empty()) spliced.push_back(".");  // a link to "/" or "."
      // The target's names go before the rest: for "a/b" with "a" linking to "x/y", the walk goes
      // on with x, y, b. A relative target starts from the directory that holds the link, which is
      // still the current one.
      pending.insert(pending.begin(), spliced.begin(), spliced.end());
      if (text.front() == '/') {
        where.directory.Reset(openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!where.directory.valid()) return fail(errno);
        where.directory_path = "/";
      }
      continue;
    }
    if (last) {
      where.name = std::move(component);
      return where;
    }
    if (!S_ISDIR(info.st_mode)) return fail(ENOTDIR);
    where.directory = std::move(next);
    where.directory_path = component == ".." ? Parent(where.directory_path) : JoinPath(where.directory_path, component);
  }
  return fail(EISDIR);  // ends in "." only
}

int OpenForReading(const std::string& path) {
  const int fd = OpenWithoutLinks(path);
  // Other errors, such as ENOENT or EACCES, are final and stay in errno for the caller.
  if (fd >= 0 || !WalkDecides(errno)) return fd;
  const Location where = Locate(path, "read", false);
  if (!where.directory.valid()) {
    errno = ENOENT;
    return -1;
  }
  return openat(where.directory.get(), where.name.c_str(), kReadFlags);
}

}  // namespace tav
