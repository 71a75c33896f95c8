// The one read and seek pair every request body goes through, here over a body in memory.
#include "transport/body_streams.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using namespace tav;

namespace {

TEST(StreamedBodies, ABodyInMemoryIsReadInPiecesFromWhereLibcurlSeeks) {
  const std::string body("abcdefg", 7);
  StreamedBodies bodies(BodyStreams(), body);
  char buffer[8] = {};
  EXPECT_EQ(StreamedBodies::ReadSource(buffer, 1, 3, &bodies), 3u);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  EXPECT_EQ(StreamedBodies::ReadSource(buffer, 2, 4, &bodies), 4u);
  EXPECT_EQ(std::string(buffer, 4), "defg");
  EXPECT_EQ(StreamedBodies::ReadSource(buffer, 1, 8, &bodies), 0u);

  // A resent request starts again where libcurl seeks to, and never past the end.
  EXPECT_EQ(StreamedBodies::SeekSource(&bodies, 0, SEEK_SET), CURL_SEEKFUNC_OK);
  EXPECT_EQ(StreamedBodies::ReadSource(buffer, 1, 8, &bodies), 7u);
  EXPECT_EQ(std::string(buffer, 7), body);
  EXPECT_EQ(StreamedBodies::SeekSource(&bodies, 5, SEEK_SET), CURL_SEEKFUNC_OK);
  EXPECT_EQ(StreamedBodies::ReadSource(buffer, 1, 8, &bodies), 2u);
  EXPECT_EQ(std::string(buffer, 2), "fg");
  EXPECT_EQ(StreamedBodies::SeekSource(&bodies, 8, SEEK_SET), CURL_SEEKFUNC_FAIL);
  EXPECT_EQ(StreamedBodies::SeekSource(&bodies, -1, SEEK_SET), CURL_SEEKFUNC_FAIL);
  EXPECT_EQ(StreamedBodies::SeekSource(&bodies, 0, SEEK_END), CURL_SEEKFUNC_CANTSEEK);
  bodies.RethrowFailure();

  const std::string empty;
  StreamedBodies nothing(BodyStreams(), empty);
  EXPECT_EQ(StreamedBodies::ReadSource(buffer, 1, 8, &nothing), 0u);
  nothing.RethrowFailure();
}

}  // namespace
