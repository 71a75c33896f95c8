// How messages name a file's owner and mode, and the refusal of a file the caller may not
// write.
#pragma once

#include <sys/stat.h>

#include <stdexcept>
#include <string>

namespace tav {

// "owner root, mode 0644"; the uid where the user has no name.
std::string OwnerAndMode(const struct stat& info);

// "can't write '<path>': permission denied (owner root, mode 0644)": a save refused by the
// permissions of info, the file's, or "(its directory: owner root, mode 0755)" for a file
// not there yet.
std::runtime_error WriteRefused(const std::string& path, const struct stat& info, bool directory = false);

}  // namespace tav
