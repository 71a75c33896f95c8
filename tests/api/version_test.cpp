/*
 * Checks three small parts of the C API: the version string, the names of error codes, and the
 * query for the mode a client handle runs in. The first two need no client. The mode test builds
 * one handle under an environment variable and another over a fake connection, and destroys both
 * itself because they are raw pointers.
 */
#include <cstring>
#include <string>

#include "api/client_handle.h"
#include "support/fake_connection.h"
#include "support/tav_test.h"
#include "tav.h"

using namespace tav;

namespace {

using tav_test::Error;

TEST(Version, RunTimeVersionIsTheHeaderVersion) {
  EXPECT_STREQ(tav_version(), TAV_VERSION);
  EXPECT_EQ(std::string(TAV_VERSION), std::to_string(TAV_VERSION_MAJOR) + "." + std::to_string(TAV_VERSION_MINOR) +
                                          "." + std::to_string(TAV_VERSION_PATCH));
}

TEST(ErrorCodeName, NamesEveryCodeOfTheTableAndNothingElse) {
  const struct {
    int code;
    const char* name;
  } cases[] = {{0, "TAV_OK"},
               {3, "TAV_ERROR_CONNECTION"},
               {13, "TAV_ERROR_UNSUPPORTED_PROTOCOL"},
               {14, "TAV_ERROR_NOT_REGISTERED"},
               {16, "TAV_ERROR_CLIENT_REQUEST"},
               {-1, nullptr},
               {17, nullptr}};
  // A null name in the table means that no name is expected, as for -1 and 17, which lie on either
  // side of the listed codes.
  for (const auto& c : cases) {
    const char* name = tav_error_code_name(c.code);
    if (c.name == nullptr) {
      EXPECT_EQ(name, nullptr) << c.code;
    } else {
      ASSERT_NE(name, nullptr) << c.code;
      EXPECT_STREQ(name, c.name);
    }
  }
}

TEST(ClientIsServerless, TellsTheModeTheHandleWasBuiltIn) {
  tav_test::SettingsReset settings;
  tav_test::TempDir home;
  ASSERT_TAV_OK(tav_set_home(home.path().c_str()));
  // 7 is neither answer, so a call that reports success without writing the flag fails the first
  // check for 1.
  unsigned char serverless = 7;
  {
    tav_test::ScopedEnv mode("VEL_SERVERLESS", "1");
    tav_client_t* client = nullptr;
    ASSERT_TAV_OK(tav_connect_sso(&client));
    EXPECT_TAV_OK(tav_client_is_serverless(client, &serverless));
    EXPECT_EQ(serverless, 1);
    // Asked later, the handle keeps the mode it was built in.
    tav_test::ScopedEnv off("VEL_SERVERLESS", "0");
    EXPECT_TAV_OK(tav_client_is_serverless(client, &serverless));
    EXPECT_EQ(serverless, 1);
    EXPECT_EQ(Error(tav_client_is_serverless(client, nullptr)).code(), TAV_ERROR_NULL_POINTER);
    tav_error_free(tav_client_destroy(client));
  }
  EXPECT_EQ(Error(tav_client_is_serverless(nullptr, &serverless)).code(), TAV_ERROR_NULL_POINTER);

  // A handle made straight from a connection factory is not serverless, and the query must
  // overwrite the 1 left by the earlier calls.
  tav_client_t* service = CreateTavClient([] { return std::make_shared<tav_test::FakeConnection>(); });
  EXPECT_TAV_OK(tav_client_is_serverless(service, &serverless));
  EXPECT_EQ(serverless, 0);
  tav_error_free(tav_client_destroy(service));
}

}  // namespace
