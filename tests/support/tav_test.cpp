/*
 * Implements the shared test helpers for error text, log capture, polling, scratch folders and
 * temporary changes to the environment and settings. The library calls a static function for a log
 * line; it finds its LogCapture through the context pointer and stores the line under the lock
 * that readers and waiters take too. The scoped classes change state of the whole process in the
 * constructor and put it back in the destructor. There is one log function and one settings block,
 * so a LogCapture that ends leaves no log function set, even if another capture is still alive.
 */
#include "support/tav_test.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "api/settings.h"

using namespace tav;

namespace tav_test {

std::string Describe(const tav_error_t* error) {
  if (error == nullptr) return "no error";
  std::ostringstream text;
  text << "code " << error->code << ", http status " << error->http_status << ", message '"
       << (error->message ? error->message : "(null)") << "'";
  if (error->domain) text << ", domain " << error->domain;
  if (error->server_code) text << ", server code " << error->server_code;
  return text.str();
}

LogCapture::LogCapture(int level) {
  tav_set_log_function(&LogCapture::Receive, this);
  tav_error_free(tav_set_log_level(level));
}

LogCapture::~LogCapture() {
  tav_set_log_function(nullptr, nullptr);
  tav_error_free(tav_set_log_level(0));
}

void LogCapture::Receive(const char* line, void* self) {
  auto* capture = static_cast<LogCapture*>(self);
  std::lock_guard<std::mutex> guard(capture->lock_);
  capture->lines_.emplace_back(line);
  capture->arrived_.notify_all();
}

// The caller must hold lock_, which is not recursive, so this cannot go through Lines(). A line
// that holds the text twice still counts once.
size_t LogCapture::CountLocked(const std::string& text) const {
  size_t count = 0;
  for (const std::string& line : lines_) count += line.find(text) != std::string::npos;
  return count;
}

bool Eventually(const std::function<bool()>& condition) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condition() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Asks once more, so a condition that came true during the last sleep still counts. After
  // success the condition therefore runs a second time and must still hold.
  return condition();
}

bool LogCapture::Await(const std::string& text, size_t count) {
  std::unique_lock<std::mutex> guard(lock_);
  // The wait releases the lock while it sleeps, so Receive can add lines. The count is checked
  // first, so lines that came before the call count too.
  return arrived_.wait_for(guard, std::chrono::seconds(60), [&] { return CountLocked(text) >= count; });
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard<std::mutex> guard(lock_);
  return lines_;
}

std::vector<std::string> LogCapture::Matching(const std::string& text) const {
  std::vector<std::string> found;
  // Searches a copy, so the lock is free again before the comparison starts.
  for (const std::string& line : Lines()) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  lines_.clear();
}

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
  char pattern[] = "/tmp/tav-test-XXXXXX";
  char* made = mkdtemp(pattern);
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(const std::string& name, const char* value) : name_(name) {
  const char* old = getenv(name.c_str());
  // Keeps an unset variable apart from one set to an empty text, which are restored differently.
  had_value_ = old != nullptr;
  if (had_value_) old_value_ = old;
  if (value != nullptr) {
    setenv(name.c_str(), value, 1);
  } else {
    unsetenv(name.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_value_) {
    setenv(name_.c_str(), old_value_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

void ResetSettings() { Settings() = LibrarySettings(); }
SettingsReset::SettingsReset() { ResetSettings(); }
SettingsReset::~SettingsReset() { ResetSettings(); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace tav_test
