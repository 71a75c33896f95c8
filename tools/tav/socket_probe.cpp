// Why the service's socket cannot be reached, and what to do about it.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tav_cli.h"

namespace tav_cli {

std::string UserName(uid_t uid) {
  passwd* entry = getpwuid(uid);
  return entry != nullptr ? entry->pw_name : std::to_string(uid);
}

namespace {

std::string GroupName(gid_t gid) {
  group* entry = getgrgid(gid);
  return entry != nullptr ? entry->gr_name : std::to_string(gid);
}

std::string Octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string Owners(const struct stat& info) {
  return "owner " + UserName(info.st_uid) + ", group " + GroupName(info.st_gid) + ", mode " + Octal(info.st_mode);
}

// What lets this user through: the group when it has the permission, else the owner.
std::string PermissionFix(const struct stat& info, mode_t group_bit) {
  std::string owner = UserName(info.st_uid), group = GroupName(info.st_gid);
  std::string run_as = "run tav as the service's user (sudo -u " + owner + " tav ...)";
  if ((info.st_mode & group_bit) != 0)
    return "join the group " + group + " (sudo usermod -aG " + group + " " + UserName(geteuid()) +
           ", then log in again), or " + run_as;
  return run_as + "; the group " + group + " has no access either";
}

// The first directory on the way to @p path that this user may not search.
bool FindBlockingDirectory(const std::string& path, std::string* directory, struct stat* info) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    if (access(prefix.c_str(), X_OK) != 0 && errno == EACCES && stat(prefix.c_str(), info) == 0) {
      *directory = prefix;
      return true;
    }
  }
  return false;
}

}  // namespace

SocketDiagnosis DiagnoseSocket(const std::string& path) {
  const std::string you = " (tav runs as " + UserName(geteuid()) + ")";
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) {
    int saved = errno;
    std::string directory;
    struct stat blocking {};
    if (saved == EACCES && FindBlockingDirectory(path, &directory, &blocking))
      return {"permission denied: the directory " + directory + " (" + Owners(blocking) + ") keeps this user from " +
                  path + you,
              PermissionFix(blocking, S_IXGRP)};
    if (saved == ENOENT || saved == ENOTDIR)
      return {"socket " + path + " cannot be found (" + ErrnoText(saved) + ")",
              "start the velnor service, or pass --socket PATH where it listens"};
    return {"socket " + path + " cannot be examined (" + ErrnoText(saved) + ")", "pass --socket PATH where it listens"};
  }
  if (!S_ISSOCK(info.st_mode))
    return {path + " exists but is not a socket", "pass --socket PATH with the service's socket"};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path)
    return {"socket path " + path + " is too long for a UNIX socket", "give a shorter path, e.g. through a link"};
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {"cannot make a socket: " + ErrnoText(errno), "see the system's limits (ulimit -n)"};
  int result = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int saved = errno;
  close(fd);
  if (result == 0) return {};
  if (saved == EACCES || saved == EPERM)
    return {"permission denied: socket " + path + " (" + Owners(info) + ") is not writable for this user" + you,
            PermissionFix(info, S_IWGRP)};
  if (saved == ECONNREFUSED)
    return {"socket " + path + " refuses connections (" + ErrnoText(saved) + ")",
            "restart the velnor service (the socket is left from one that ended)"};
  return {"cannot connect to socket " + path + " (" + ErrnoText(saved) + ")", "see the velnor service's log"};
}

bool SocketDeniesThisUser(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return errno == EACCES;
  // Judged without connecting, by the effective ids as connect(2) judges them: the service
  // sees no connection that sends nothing.
  return S_ISSOCK(info.st_mode) && faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 && errno == EACCES;
}

}  // namespace tav_cli
