/*
 * Gives a fuzz process one private home directory and lets a target empty, fill and read back the
 * files in it. The first call of FuzzHome builds the directory tree and passes its path to
 * tav_set_home. The other functions take their paths through FuzzHome, so whichever runs first
 * sets the home up.
 */
#include "fuzz_home.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "tav.h"

namespace tav_fuzz {

namespace {

const char* const kFiles[] = {"etc/velnor.yaml", "var/run/velnor/velnor.info", "var/velnor/reg.yml",
                              "var/velnor/http-proxy.yaml", "var/velnor/oauth.yml"};

void MakeDirs(const std::string& path) {
  // The search starts at 1 to pass over the root slash: "/tmp/a/etc" makes "/tmp", then "/tmp/a",
  // and the call after the loop makes the whole path.
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    mkdir(path.substr(0, at).c_str(), 0700);
  }
  mkdir(path.c_str(), 0700);
}

}  // namespace

const std::string& FuzzHome() {
  static const std::string home = [] {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string path = std::string(base) + "/tav-fuzz-" + std::to_string(getpid());
    MakeDirs(path + "/etc");
    MakeDirs(path + "/var/run/velnor");
    MakeDirs(path + "/var/velnor");
    tav_set_home(path.c_str());
    // The directory goes with the process.
    static std::string removal = path;
    // atexit takes a plain function pointer, so the lambda can't capture and reads the path from a
    // static instead.
    std::atexit([] { std::system(("rm -rf '" + removal + "'").c_str()); });
    return path;
  }();
  return home;
}

void ResetHome() {
  for (const char* file : kFiles) std::remove((FuzzHome() + "/" + file).c_str());
}

void WriteHomeFile(const std::string& relative_path, const std::string& text) {
  std::ofstream file(FuzzHome() + "/" + relative_path, std::ios::binary | std::ios::trunc);
  file << text;
}

bool ReadHomeFile(const std::string& relative_path, std::string& text) {
  std::ifstream file(FuzzHome() + "/" + relative_path, std::ios::binary);
  if (!file) return false;
  text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace tav_fuzz
