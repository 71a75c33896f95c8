// Helpers shared by the fuzz targets: splitting an input into fields, property checks that
// stop the run, log capture, and a connection that answers with the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "transport/connection.h"

using namespace tav;

// A property that does not hold stops the run like a crash, so that libFuzzer keeps the
// input and the replay fails on it.
#define FUZZ_CHECK(condition, what)                                                     \
  do {                                                                                  \
    if (!(condition)) {                                                                 \
      std::fprintf(stderr, "property failed at %s:%d: %s\n", __FILE__, __LINE__, what); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)

namespace tav_fuzz {

// The fields of an input, separated by a line holding "%%"; missing fields are empty, and
// the last field keeps every separator after it.
std::vector<std::string> SplitFields(const uint8_t* data, size_t size, size_t count);

// Every log line of the library, at every level, from SetUp on.
void CaptureLog();
std::vector<std::string>& LogLines();

// Standard base64 or base64url of bytes, written here rather than taken from the library so
// that checks against the library's codecs are independent of them.
std::string EncodeBase64(const std::string& bytes, bool url);
// The bytes of text when it is the one canonical base64url form of them, with or without the
// padding that completes its last group; false for any other text. Independent of the
// library's decoder, as EncodeBase64 is of its encoder.
bool DecodeCanonicalBase64Url(const std::string& text, std::string& bytes);

// The member names whose values never appear in a quoted reply.
bool IsSecretName(const std::string& name);

// Every reply is the one set last, whatever the request; every request is counted.
class ReplyConnection : public TavConnection {
 public:
  std::string Perform(const TavRequest& request) override;
  HttpReply PerformRaw(const TavRequest& request) override;
  std::string GetLocation() override { return "http://127.0.0.1:1"; }
  void RefreshLocation() override {}
  void AbortAll() override {}

  HttpReply reply;
  int requests = 0;
};

}  // namespace tav_fuzz
