// The names of the temporary files a save makes beside a file ("<name>.<pid>.<n>.tmp"), and
// the removal of those that savers killed part way left behind.
#pragma once

#include <sys/types.h>

#include <string>

namespace tav {

// The process id and a counter keep concurrent savers apart.
std::string NextTemporaryName(const std::string& target);

// The process id in a temporary file's name of target ("<target>.<pid>.<counter>.tmp"); 0
// for any other name.
pid_t TemporaryOwner(const std::string& name, const std::string& target);

// Removes the temporary files of target in the directory whose process no longer runs. One
// whose process still runs is kept: it may be saving right now, or the id was reused, and a
// later save removes it once that process is gone.
void RemoveStaleTemporaries(int directory, const std::string& target);

}  // namespace tav
