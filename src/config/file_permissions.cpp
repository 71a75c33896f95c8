/*
 * Builds the owner, mode and refusal texts for error messages; the refusal embeds the
 * owner-and-mode text, which looks the owner up by uid.
 */
#include "config/file_permissions.h"

#include <pwd.h>

#include <cstdio>
#include <vector>

namespace tav {

namespace {

std::string UserName(uid_t uid) {
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // An unknown uid can give 0 with a null result, so both are checked.
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) return found->pw_name;
  return "uid " + std::to_string(uid);
}

}  // namespace

std::string OwnerAndMode(const struct stat& info) {
  char mode[8];
  // The mask drops the file type: 0100644 prints as "0644".
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  return "owner " + UserName(info.st_uid) + ", mode " + mode;
}

std::runtime_error WriteRefused(const std::string& path, const struct stat& info, bool directory) {
  return std::runtime_error("can't write '" + path + "': permission denied (" + (directory ? "its directory: " : "") +
                            OwnerAndMode(info) + ")");
}

}  // namespace tav
