// The sockets a pooled handle tracks for an abort, on transfers that need no server.
#include "transport/pooled_handle.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/tav_test.h"

using namespace tav;

namespace {

// Keeps the number of every socket libcurl opens for the transfer.
int RecordSocket(void* numbers, curl_socket_t socket, curlsocktype /*purpose*/) {
  static_cast<std::vector<curl_socket_t>*>(numbers)->push_back(socket);
  return CURL_SOCKOPT_OK;
}

// A number libcurl closed goes to the next file the program opens; an abort afterwards
// must leave that file alone.
TEST(PooledHandle, ADescriptorNumberReusedByAnotherFileSurvivesAnAbort) {
  tav_test::TempDir dir;
  const std::string missing_socket = dir.File("no-such.sock");
  PooledHandle handle;
  handle.TrackSockets();
  std::vector<curl_socket_t> opened;
  curl_easy_setopt(handle.curl(), CURLOPT_SOCKOPTFUNCTION, RecordSocket);
  curl_easy_setopt(handle.curl(), CURLOPT_SOCKOPTDATA, &opened);
  curl_easy_setopt(handle.curl(), CURLOPT_URL, "http://localhost/x");
  curl_easy_setopt(handle.curl(), CURLOPT_UNIX_SOCKET_PATH, missing_socket.c_str());
  EXPECT_EQ(curl_easy_perform(handle.curl()), CURLE_COULDNT_CONNECT);
  ASSERT_EQ(opened.size(), 1u);

  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // The lowest free number is the one libcurl closed, so the test reaches the case it guards.
  ASSERT_EQ(pair[0], opened[0]);
  handle.CutOff();
  EXPECT_EQ(send(pair[0], "x", 1, MSG_NOSIGNAL), 1);
  char received = 0;
  EXPECT_EQ(recv(pair[1], &received, 1, MSG_DONTWAIT), 1);
  EXPECT_EQ(received, 'x');
  close(pair[0]);
  close(pair[1]);
}

}  // namespace
