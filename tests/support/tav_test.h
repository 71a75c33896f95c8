// Small helpers shared by the tests: record checks, log capture, scratch folders,
// environment variables and a clean settings block.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tav.h"

// Fails the test with the record's code and message when the call returns an error, and
// frees the record.
#define EXPECT_TAV_OK(call)                                                     \
  do {                                                                          \
    tav_error_t* tav_test_error_ = (call);                                      \
    EXPECT_EQ(tav_test_error_, nullptr) << tav_test::Describe(tav_test_error_); \
    tav_error_free(tav_test_error_);                                            \
  } while (0)

#define ASSERT_TAV_OK(call)                                                     \
  do {                                                                          \
    tav_error_t* tav_test_error_ = (call);                                      \
    ASSERT_EQ(tav_test_error_, nullptr) << tav_test::Describe(tav_test_error_); \
  } while (0)

namespace tav_test {

std::string Describe(const tav_error_t* error);

// Polls until the condition holds or a minute has passed, which only a hung library takes.
bool Eventually(const std::function<bool()>& condition);

// Owns an error record for the length of a test.
struct Error {
  tav_error_t* record;
  explicit Error(tav_error_t* error) : record(error) {}
  ~Error() { tav_error_free(record); }
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  bool ok() const { return record == nullptr; }
  int code() const { return record ? record->code : 0; }
  int http_status() const { return record ? record->http_status : 0; }
  std::string message() const { return record && record->message ? record->message : ""; }
  const char* raw_message() const { return record ? record->message : nullptr; }
};

// Collects every log line while it lives, at the given level (default: debug).
class LogCapture {
 public:
  explicit LogCapture(int level = 3);
  ~LogCapture();
  std::vector<std::string> Lines() const;
  // Lines that contain the text.
  std::vector<std::string> Matching(const std::string& text) const;
  size_t Count(const std::string& text) const { return Matching(text).size(); }
  // Waits until that many lines contain the text; false when they have not come within a
  // minute, which only a hung library takes.
  bool Await(const std::string& text, size_t count = 1);
  void Clear();

 private:
  static void Receive(const char* line, void* self);
  size_t CountLocked(const std::string& text) const;
  mutable std::mutex lock_;  // guards lines_
  std::condition_variable arrived_;
  std::vector<std::string> lines_;
};

// A fresh folder under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Sets (or, with nullptr, unsets) an environment variable and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const char* value);
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_value_;
  std::string old_value_;
};

// Puts the settings block back to its defaults before and after a test.
class SettingsReset {
 public:
  SettingsReset();
  ~SettingsReset();
};
void ResetSettings();

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

}  // namespace tav_test
