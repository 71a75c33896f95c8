#include "api/client_handle.h"

#include <gtest/gtest.h>

#include <atomic>

#include "client/tav_client.h"
#include "codecs/base64.h"
#include "keys/keypair.h"
#include "support/agent_sim.h"
#include "support/failure_of.h"
#include "support/fake_connection.h"
#include "support/fake_retry_clock.h"
#include "support/tav_test.h"
#include "support/test_keys.h"

using namespace tav;

namespace {

using tav_test::FakeConnection;
using tav_test::MakeReply;

// One call of an export with valid arguments apart from the handle.
struct ExportCall {
  // Printed with a failed expectation, as the loops would otherwise not show which entry broke.
  const char* name;
  std::function<tav_error_t*(const tav_client_t*)> call;
};

// Arguments shared by both call tables. They have static storage, so the lambdas can use them
// without a capture, and they stay valid after the functions that build the tables return. The
// literal 64 in the tables must not exceed this size.
char buffer[64];
unsigned required;
// Besides being an output, its address serves the tests below as a recognisable pointer that is
// compared and never followed.
unsigned char flag;
tav_server_type server_type;
tav_unit_env_t* env;
tav_upstream_status_t upstream;
tav_http_response_t* response;
TavRequest request;
const tav_register_info info{"https://server", TAV_SERVER_TYPE_CLOUD, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                             nullptr};
// Value-initialised, so its server address is null. The "server" entries of NullArgumentCalls
// expect that to be refused like a null argument, although the pointer to the struct itself is
// valid.
const tav_register_info info_without_server{};

std::vector<ExportCall> ClientExports() {
  return {
      {"reconnect", [](const tav_client_t* c) { return tav_client_reconnect(c); }},
      {"get_auth_token",
       [](const tav_client_t* c) { return tav_client_get_auth_token(c, nullptr, buffer, 64, &required); }},
      {"get_global_auth_token",
       [](const tav_client_t* c) { return tav_client_get_global_auth_token(c, nullptr, buffer, 64, &required); }},
      {"get_oauth2_client_id",
       [](const tav_client_t* c) { return tav_client_get_oauth2_client_id(c, buffer, 64, &required); }},
      {"get_oauth2_client_secret",
       [](const tav_client_t* c) { return tav_client_get_oauth2_client_secret(c, buffer, 64, &required); }},
      {"verify_auth_token",
       [](const tav_client_t* c) { return tav_client_verify_auth_token(c, "a.b.c", 5, nullptr, nullptr); }},
      {"set_key_cache", [](const tav_client_t* c) { return tav_client_set_key_cache(c, 1000); }},
      {"set_key_cache_grace", [](const tav_client_t* c) { return tav_client_set_key_cache_grace(c, 1000); }},
      {"set_token_cache", [](const tav_client_t* c) { return tav_client_set_token_cache(c, 1000); }},
      {"set_token_callback", [](const tav_client_t* c) { return tav_client_set_token_callback(c, nullptr, nullptr); }},
      {"ping", [](const tav_client_t* c) { return tav_client_ping(c); }},
      {"notify_unit_ready", [](const tav_client_t* c) { return tav_client_notify_unit_ready(c, "host", 80); }},
      {"notify_ready", [](const tav_client_t* c) { return tav_client_notify_ready(c, 80); }},
      {"get_server_location",
       [](const tav_client_t* c) { return tav_client_get_server_location(c, buffer, 64, &required); }},
      {"get_server_id", [](const tav_client_t* c) { return tav_client_get_server_id(c, buffer, 64, &required); }},
      {"register_basic", [](const tav_client_t* c) { return tav_client_register_basic(c, "u", "p", &info); }},
      {"register_totp", [](const tav_client_t* c) { return tav_client_register_totp(c, "u", "p", "123456", &info); }},
      {"register_token", [](const tav_client_t* c) { return tav_client_register_token(c, "t", &info); }},
      {"register_refresh_token",
       [](const tav_client_t* c) {
         return tav_client_register_refresh_token(c, "r", "id", nullptr, "https://s", &info);
       }},
      {"refresh_registration", [](const tav_client_t* c) { return tav_client_refresh_registration(c); }},
      {"get_is_registered", [](const tav_client_t* c) { return tav_client_get_is_registered(c, &flag); }},
      {"registration_get_server_type",
       [](const tav_client_t* c) { return tav_client_registration_get_server_type(c, &server_type); }},
      {"registration_get_server_address",
       [](const tav_client_t* c) { return tav_client_registration_get_server_address(c, buffer, 64, &required); }},
      {"registration_get_cluster_id",
       [](const tav_client_t* c) { return tav_client_registration_get_cluster_id(c, buffer, 64, &required); }},
      {"registration_get_tenant_id",
       [](const tav_client_t* c) { return tav_client_registration_get_tenant_id(c, buffer, 64, &required); }},
      {"registration_get_tenant_uuid",
       [](const tav_client_t* c) { return tav_client_registration_get_tenant_uuid(c, buffer, 64, &required); }},
      {"registration_get_zmq_gateway_address",
       [](const tav_client_t* c) { return tav_client_registration_get_zmq_gateway_address(c, buffer, 64, &required); }},
      {"registration_get_zmq_gateway_public_key",
       [](const tav_client_t* c) {
         return tav_client_registration_get_zmq_gateway_public_key(c, buffer, 64, &required);
       }},
      {"unregister_basic", [](const tav_client_t* c) { return tav_client_unregister_basic(c, "u", "p", 0); }},
      {"unregister_totp", [](const tav_client_t* c) { return tav_client_unregister_totp(c, "u", "p", "1", 0); }},
      {"unregister_token", [](const tav_client_t* c) { return tav_client_unregister_token(c, "t", 0); }},
      {"unregister", [](const tav_client_t* c) { return tav_client_unregister(c, 1); }},
      {"set_retry_policy", [](const tav_client_t* c) { return tav_client_set_retry_policy(c, 1, nullptr, nullptr); }},
      {"set_reconnection_policy",
       [](const tav_client_t* c) { return tav_client_set_reconnection_policy(c, 1, nullptr, nullptr); }},
      {"http_roundtrip", [](const tav_client_t* c) { return tav_client_http_roundtrip(c, &request, &response); }},
      {"http_roundtrip_ex", [](const tav_client_t* c) { return tav_client_http_roundtrip_ex(c, &request, &response); }},
      {"abort_all", [](const tav_client_t* c) { return tav_client_abort_all(c); }},
      {"get_env", [](const tav_client_t* c) { return tav_client_get_env(c, &env); }},
      {"get_upstream_status", [](const tav_client_t* c) { return tav_client_get_upstream_status(c, &upstream); }},
  };
}

// Calls with one NULL pointer that the export does not allow.
std::vector<ExportCall> NullArgumentCalls() {
  using C = const tav_client_t*;
  // The lambdas capture this by copy, so they stay usable after this function returns.
  tav_client_t** no_out = nullptr;
  return {
      {"connect_sso out", [=](C) { return tav_connect_sso(no_out); }},
      {"connect_basic user",
       [](C) {
         // Connect exports take no handle, so these entries ignore theirs. A real output pointer
         // leaves the named argument as the only null one.
         tav_client_t* out = nullptr;
         return tav_connect_basic(nullptr, "p", &out);
       }},
      {"connect_basic password",
       [](C) {
         tav_client_t* out = nullptr;
         return tav_connect_basic("u", nullptr, &out);
       }},
      {"connect_basic out", [=](C) { return tav_connect_basic("u", "p", no_out); }},
      {"connect_token token",
       [](C) {
         tav_client_t* out = nullptr;
         return tav_connect_token(nullptr, &out);
       }},
      {"connect_token out", [=](C) { return tav_connect_token("t", no_out); }},
      {"connect_oauth2 id",
       [](C) {
         tav_client_t* out = nullptr;
         return tav_connect_oauth2_client_credentials(nullptr, "s", &out);
       }},
      {"connect_oauth2 secret",
       [](C) {
         tav_client_t* out = nullptr;
         return tav_connect_oauth2_client_credentials("i", nullptr, &out);
       }},
      {"connect_oauth2 out", [=](C) { return tav_connect_oauth2_client_credentials("i", "s", no_out); }},
      {"connect_keypair out", [=](C) { return tav_connect_keypair(nullptr, no_out); }},
      {"get_auth_token buffer", [](C c) { return tav_client_get_auth_token(c, "s", nullptr, 64, &required); }},
      {"get_auth_token required", [](C c) { return tav_client_get_auth_token(c, "s", buffer, 64, nullptr); }},
      {"get_global_auth_token buffer",
       [](C c) { return tav_client_get_global_auth_token(c, "s", nullptr, 64, &required); }},
      {"get_global_auth_token required",
       [](C c) { return tav_client_get_global_auth_token(c, "s", buffer, 64, nullptr); }},
      {"get_oauth2_client_id buffer", [](C c) { return tav_client_get_oauth2_client_id(c, nullptr, 64, &required); }},
      {"get_oauth2_client_id required", [](C c) { return tav_client_get_oauth2_client_id(c, buffer, 64, nullptr); }},
      {"get_oauth2_client_secret buffer",
       [](C c) { return tav_client_get_oauth2_client_secret(c, nullptr, 64, &required); }},
      {"get_oauth2_client_secret required",
       [](C c) { return tav_client_get_oauth2_client_secret(c, buffer, 64, nullptr); }},
      {"verify_auth_token token", [](C c) { return tav_client_verify_auth_token(c, nullptr, 5, nullptr, nullptr); }},
      {"get_server_location buffer", [](C c) { return tav_client_get_server_location(c, nullptr, 64, &required); }},
      {"get_server_location required", [](C c) { return tav_client_get_server_location(c, buffer, 64, nullptr); }},
      {"get_server_id buffer", [](C c) { return tav_client_get_server_id(c, nullptr, 64, &required); }},
      {"get_server_id required", [](C c) { return tav_client_get_server_id(c, buffer, 64, nullptr); }},
      {"register_basic user", [](C c) { return tav_client_register_basic(c, nullptr, "p", &info); }},
      {"register_basic password", [](C c) { return tav_client_register_basic(c, "u", nullptr, &info); }},
      {"register_basic info", [](C c) { return tav_client_register_basic(c, "u", "p", nullptr); }},
      {"register_basic server", [](C c) { return tav_client_register_basic(c, "u", "p", &info_without_server); }},
      {"register_totp user", [](C c) { return tav_client_register_totp(c, nullptr, "p", "1", &info); }},
      {"register_totp password", [](C c) { return tav_client_register_totp(c, "u", nullptr, "1", &info); }},
      {"register_totp code", [](C c) { return tav_client_register_totp(c, "u", "p", nullptr, &info); }},
      {"register_totp info", [](C c) { return tav_client_register_totp(c, "u", "p", "1", nullptr); }},
      {"register_totp server", [](C c) { return tav_client_register_totp(c, "u", "p", "1", &info_without_server); }},
      {"register_token token", [](C c) { return tav_client_register_token(c, nullptr, &info); }},
      {"register_token info", [](C c) { return tav_client_register_token(c, "t", nullptr); }},
      {"register_token server", [](C c) { return tav_client_register_token(c, "t", &info_without_server); }},
      {"register_refresh_token refresh",
       [](C c) { return tav_client_register_refresh_token(c, nullptr, "id", "u", "https://s", &info); }},
      {"register_refresh_token client id",
       [](C c) { return tav_client_register_refresh_token(c, "r", nullptr, "u", "https://s", &info); }},
      {"register_refresh_token url",
       [](C c) { return tav_client_register_refresh_token(c, "r", "id", "u", nullptr, &info); }},
      {"register_refresh_token info",
       [](C c) { return tav_client_register_refresh_token(c, "r", "id", "u", "https://s", nullptr); }},
      {"register_refresh_token server",
       [](C c) { return tav_client_register_refresh_token(c, "r", "id", "u", "https://s", &info_without_server); }},
      {"get_is_registered", [](C c) { return tav_client_get_is_registered(c, nullptr); }},
      {"registration_get_server_type", [](C c) { return tav_client_registration_get_server_type(c, nullptr); }},
      {"registration_get_server_address buffer",
       [](C c) { return tav_client_registration_get_server_address(c, nullptr, 64, &required); }},
      {"registration_get_server_address required",
       [](C c) { return tav_client_registration_get_server_address(c, buffer, 64, nullptr); }},
      {"registration_get_cluster_id buffer",
       [](C c) { return tav_client_registration_get_cluster_id(c, nullptr, 64, &required); }},
      {"registration_get_cluster_id required",
       [](C c) { return tav_client_registration_get_cluster_id(c, buffer, 64, nullptr); }},
      {"registration_get_tenant_id buffer",
       [](C c) { return tav_client_registration_get_tenant_id(c, nullptr, 64, &required); }},
      {"registration_get_tenant_id required",
       [](C c) { return tav_client_registration_get_tenant_id(c, buffer, 64, nullptr); }},
      {"registration_get_tenant_uuid buffer",
       [](C c) { return tav_client_registration_get_tenant_uuid(c, nullptr, 64, &required); }},
      {"registration_get_tenant_uuid required",
       [](C c) { return tav_client_registration_get_tenant_uuid(c, buffer, 64, nullptr); }},
      {"registration_get_zmq_gateway_address buffer",
       [](C c) { return tav_client_registration_get_zmq_gateway_address(c, nullptr, 64, &required); }},
      {"registration_get_zmq_gateway_address required",
       [](C c) { return tav_client_registration_get_zmq_gateway_address(c, buffer, 64, nullptr); }},
      {"registration_get_zmq_gateway_public_key buffer",
       [](C c) { return tav_client_registration_get_zmq_gateway_public_key(c, nullptr, 64, &required); }},
      {"registration_get_zmq_gateway_public_key required",
       [](C c) { return tav_client_registration_get_zmq_gateway_public_key(c, buffer, 64, nullptr); }},
      {"unregister_basic user", [](C c) { return tav_client_unregister_basic(c, nullptr, "p", 0); }},
      {"unregister_basic password", [](C c) { return tav_client_unregister_basic(c, "u", nullptr, 0); }},
      {"unregister_totp user", [](C c) { return tav_client_unregister_totp(c, nullptr, "p", "1", 0); }},
      {"unregister_totp password", [](C c) { return tav_client_unregister_totp(c, "u", nullptr, "1", 0); }},
      {"unregister_totp code", [](C c) { return tav_client_unregister_totp(c, "u", "p", nullptr, 0); }},
      {"unregister_token token", [](C c) { return tav_client_unregister_token(c, nullptr, 0); }},
      {"http_roundtrip request", [](C c) { return tav_client_http_roundtrip(c, nullptr, &response); }},
      {"http_roundtrip response", [](C c) { return tav_client_http_roundtrip(c, &request, nullptr); }},
      {"http_roundtrip_ex request", [](C c) { return tav_client_http_roundtrip_ex(c, nullptr, &response); }},
      {"http_roundtrip_ex response", [](C c) { return tav_client_http_roundtrip_ex(c, &request, nullptr); }},
      {"get_env", [](C c) { return tav_client_get_env(c, nullptr); }},
      {"get_upstream_status", [](C c) { return tav_client_get_upstream_status(c, nullptr); }},
  };
}

// A handle over a fake service that counts what reaches it.
class ClientHandleTest : public ::testing::Test {
 protected:
  // Members are initialised before this body runs, so connection_ already exists when the factory
  // is called. The factory captures this, which is sound because the handle is destroyed in the
  // destructor, before the members go.
  ClientHandleTest() {
    tav_set_reconnection_policy(100, nullptr, nullptr);
    handle_ = CreateTavClient([this] { return connection_; });
    // Token requests get a fixed token, which ExportsReachTheClient later reads back as "tok";
    // anything else gets an empty JSON object. A test can install another handler over this one,
    // as the handle keeps using the same connection.
    connection_->SetHandler([](const TavRequest& request) {
      if (request.path == "/idp/token") return MakeReply(200, R"({"access_token":"tok"})");
      return MakeReply(200, "{}");
    });
  }
  // The result goes straight to tav_error_free, which is also given null elsewhere in these tests,
  // so no check is needed for a destroy that succeeds.
  ~ClientHandleTest() override { tav_error_free(tav_client_destroy(handle_)); }

  // Declared first and therefore destroyed last, after the handle and the connection are gone.
  tav_test::SettingsReset settings_;
  std::shared_ptr<FakeConnection> connection_ = std::make_shared<FakeConnection>();
  tav_client_t* handle_ = nullptr;
};

TEST_F(ClientHandleTest, NullHandleAndEmptyHandleAreRefusedWithoutALogLine) {
  // Without a unit name, get_env and the notify calls could fail with the same
  // TAV_ERROR_INVALID_ARGUMENT for that reason, and the code alone would not show that the handle
  // was refused.
  tav_set_unit_name("unit");
  // A handle that exists but holds no client. It must be told apart from a null one: the first
  // gives TAV_ERROR_INVALID_ARGUMENT, the second TAV_ERROR_NULL_POINTER.
  tav_client_t empty;
  // Starts after the setting is changed, so that only the calls in the loop can add lines.
  tav_test::LogCapture log;
  for (const ExportCall& e : ClientExports()) {
    tav_test::Error null_handle(e.call(nullptr));
    EXPECT_EQ(null_handle.code(), TAV_ERROR_NULL_POINTER) << e.name;
    tav_test::Error no_client(e.call(&empty));
    EXPECT_EQ(no_client.code(), TAV_ERROR_INVALID_ARGUMENT) << e.name;
    EXPECT_EQ(no_client.message(), "Invalid argument is provided") << e.name;
  }
  // One check after the loop is enough, since a line from any entry would still be there.
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(ClientHandleTest, NullArgumentsAreRefusedBeforeAnythingHappens) {
  tav_set_unit_name("unit");
  tav_test::LogCapture log;
  for (const ExportCall& e : NullArgumentCalls()) {
    // This handle is fully working, so an export that missed its null argument could go on to send
    // a request, which the check after the loop would find.
    tav_test::Error error(e.call(handle_));
    EXPECT_EQ(error.code(), TAV_ERROR_NULL_POINTER) << e.name;
  }
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_TRUE(connection_->Requests().empty());
  // tav_client_destroy is in neither table, so its null handle is covered here.
  EXPECT_EQ(tav_test::Error(tav_client_destroy(nullptr)).code(), TAV_ERROR_NULL_POINTER);
}

TEST_F(ClientHandleTest, NotifyChecksThePortThenTheHostThenTheUnitName) {
  // No unit name is set in this test, so the earlier cases have several faults at once and the
  // message shows which check runs first. A null host with port 0 has all three and must report
  // the port; a null host with port 8080 has two left and must report the host; "host" with 8080
  // lacks only the unit name.
  struct Case {
    const char* host;
    unsigned short port;
    const char* message;
  } cases[] = {
      {nullptr, 0, "port can't be 0"},   {"host", 0, "port can't be 0"},         {nullptr, 8080, "host can't be empty"},
      {"", 8080, "host can't be empty"}, {"host", 8080, "unit name is not set"},
  };
  tav_test::LogCapture log;
  for (const Case& c : cases) {
    tav_test::Error error(tav_client_notify_unit_ready(handle_, c.host, c.port));
    EXPECT_EQ(error.code(), TAV_ERROR_INVALID_ARGUMENT) << c.message;
    EXPECT_EQ(error.message(), c.message);
  }
  // notify_ready takes no host, so once the port is accepted the unit name is the next thing to be
  // refused. Port 1 shows that only 0 is rejected.
  EXPECT_EQ(tav_test::Error(tav_client_notify_ready(handle_, 0)).message(), "port can't be 0");
  EXPECT_EQ(tav_test::Error(tav_client_notify_ready(handle_, 1)).message(), "unit name is not set");
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_TRUE(connection_->Requests().empty());
}

// Every registration export refuses a server address of another scheme (code 13) or
// without a host (code 6) before anything is sent, and never quotes the address back.
TEST_F(ClientHandleTest, RegistrationRefusesServerAddressesItCannotSpeak) {
  const struct {
    const char* server;
    int code;  // 0: accepted and sent
    const char* message;
  } cases[] = {
      {"ftp://127.0.0.1:21", TAV_ERROR_UNSUPPORTED_PROTOCOL, "server address has the scheme 'ftp'"},
      {"HTTPS://m.example", TAV_ERROR_UNSUPPORTED_PROTOCOL, "server address has the scheme 'HTTPS'"},
      {"://m.example", TAV_ERROR_UNSUPPORTED_PROTOCOL, "server address has no valid scheme"},
      {"https://", TAV_ERROR_INVALID_ARGUMENT, "server address names no host"},
      {"https://:443/x", TAV_ERROR_INVALID_ARGUMENT, "server address names no host"},
      {"", TAV_ERROR_INVALID_ARGUMENT, "server address names no host"},
      {"https://m.example/a b", TAV_ERROR_INVALID_ARGUMENT, "server address holds a blank"},
      {"https://m.example\n", TAV_ERROR_INVALID_ARGUMENT, "server address holds a blank or a control character"},
      {"https://user:pw@m.example:8443/base", 0, ""},
      {"http://m.example", 0, ""},
      {"m.example:8443", 0, ""},
      {"m.example/p?next=ftp://x", 0, ""},
  };
  using Register = std::function<tav_error_t*(const tav_register_info*)>;
  const Register exports[] = {
      [&](const tav_register_info* i) { return tav_client_register_basic(handle_, "u", "p", i); },
      [&](const tav_register_info* i) { return tav_client_register_totp(handle_, "u", "p", "1", i); },
      [&](const tav_register_info* i) { return tav_client_register_token(handle_, "t", i); },
      [&](const tav_register_info* i) { return tav_client_register_refresh_token(handle_, "r", "c", nullptr, "s", i); },
  };
  for (const auto& c : cases) {
    tav_register_info with_server = info;
    with_server.server = c.server;
    for (const Register& call : exports) {
      const size_t sent_before = connection_->Requests().size();
      tav_test::LogCapture log;
      tav_test::Error error(call(&with_server));
      const size_t sent = connection_->Requests().size() - sent_before;
      if (c.code == 0) {
        EXPECT_GT(sent, 0u) << c.server;
        continue;
      }
      EXPECT_EQ(error.code(), c.code) << c.server;
      EXPECT_EQ(error.message().rfind(c.message, 0), 0u) << c.server << ": " << error.message();
      EXPECT_EQ(error.message().find("m.example"), std::string::npos) << error.message();
      EXPECT_EQ(sent, 0u) << c.server;
      EXPECT_TRUE(log.Lines().empty()) << c.server;
    }
  }
}

TEST_F(ClientHandleTest, GetEnvNeedsAUnitNameAndLeavesTheOutputAlone) {
  // A non-null marker: if the export cleared or replaced the output on failure, the comparison
  // below would notice, which a null start value would not allow for clearing.
  tav_unit_env_t* out = reinterpret_cast<tav_unit_env_t*>(&flag);
  tav_test::Error error(tav_client_get_env(handle_, &out));
  EXPECT_EQ(error.code(), TAV_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(error.message(), "unit name is not set");
  EXPECT_EQ(out, reinterpret_cast<tav_unit_env_t*>(&flag));
  EXPECT_TRUE(connection_->Requests().empty());
}

TEST_F(ClientHandleTest, ExportsReachTheClient) {
  tav_client_t* handle = handle_;
  EXPECT_TAV_OK(tav_client_ping(handle));
  // Exactly one request also shows that creating the handle sent nothing and that ping did not
  // fetch a token first.
  ASSERT_EQ(connection_->Requests().size(), 1u);
  EXPECT_EQ(connection_->Requests()[0].path, "/api/agent/v1/status");

  // While only the reconnection policy has been set on the client, it is the one selected, with
  // 1234. After the retry policy is set as well, that one is selected, with 4321. The order of the
  // two calls is what makes the fallback visible.
  EXPECT_TAV_OK(tav_client_set_reconnection_policy(handle, 1234, nullptr, nullptr));
  EXPECT_EQ(handle->client->SelectRetryPolicy()->time_budget_ms, 1234u);
  EXPECT_TAV_OK(tav_client_set_retry_policy(handle, 4321, nullptr, nullptr));
  EXPECT_EQ(handle->client->SelectRetryPolicy()->time_budget_ms, 4321u);

  // The cast relies on CreateTavClient having built a TavClient; with another kind of client
  // behind the handle it would be undefined behaviour. The credentials give the calls below an id
  // to return and something to request a token with.
  static_cast<TavClient&>(*handle->client).SetOAuth2Credentials("the-id", "the-secret");
  // Filled to its last byte, so that a partial copy would show. "the-id" needs 7 bytes with its
  // terminator, which is what sizeof of the literal gives, and only 4 are available: the size is
  // reported and the buffer keeps "abc".
  char small[4] = "abc";
  unsigned needed = 0;
  tav_test::Error too_small(tav_client_get_oauth2_client_id(handle, small, sizeof small, &needed));
  EXPECT_EQ(too_small.code(), TAV_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, sizeof "the-id");
  EXPECT_STREQ(small, "abc");
  EXPECT_TAV_OK(tav_client_get_auth_token(handle, nullptr, buffer, sizeof buffer, &needed));
  EXPECT_STREQ(buffer, "tok");
}

TEST_F(ClientHandleTest, FailedOperationLeavesTheOutputAlone) {
  connection_->SetHandler([](const TavRequest&) { return MakeReply(404, R"({"domain":"AGENT_CORE"})", true); });
  // 7 is neither 0 nor 1, so a written answer of either kind would be noticed.
  unsigned char registered = 7;
  tav_test::LogCapture log;
  tav_test::Error error(tav_client_get_is_registered(handle_, &registered));
  EXPECT_EQ(error.code(), TAV_ERROR_CLIENT_REQUEST);
  EXPECT_EQ(registered, 7);
  // Refused arguments leave no log line, but an operation that fails at the service is logged as
  // an error, and only once.
  EXPECT_EQ(log.Count("level=err; message=tav error: "), 1u);
}

TEST(CreateTavClientTest, FactoryIsRetriedUnderTheReconnectionPolicy) {
  tav_test::SettingsReset settings;
  tav_set_reconnection_policy(100, nullptr, nullptr);
  // Shared by both creations below, so its list of waits covers the two together.
  tav_test::FakeRetryClock clock;
  std::atomic<int> calls{0};
  auto connection = std::make_shared<FakeConnection>();
  tav_client_t* handle = CreateTavClient(
      [&]() -> std::shared_ptr<TavConnection> {
        // The old value is compared, so only the first attempt throws; the second returns the
        // connection and calls ends at 2.
        if (calls++ == 0) throw TavErrorException(TAV_ERROR_CONNECTION, "no service yet");
        return connection;
      },
      clock);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(calls, 2);
  EXPECT_TAV_OK(tav_client_destroy(handle));

  calls = 0;
  // Creation ends in an exception here, so there is no handle to destroy.
  const TavErrorException failure = tav_test::FailureOf([&] {
    CreateTavClient(
        [&]() -> std::shared_ptr<TavConnection> {
          ++calls;
          throw TavErrorException(TAV_ERROR_CONNECTION, "no service");
        },
        clock);
  });
  EXPECT_EQ(failure.code, TAV_ERROR_CONNECTION);
  EXPECT_EQ(calls, 2);
  // One wait of 100 comes from each creation. In the failing one the factory is called, 100 is
  // waited, it is called again, and the policy's 100 is used up, so the second exception reaches
  // the caller.
  EXPECT_EQ(clock.Waits(), (std::vector<int64_t>{100, 100}));
}

// Connect exports against a service socket that does not exist, found at once.
class UnreachableServiceTest : public ::testing::Test {
 protected:
  UnreachableServiceTest() {
    // The name lies in a fresh temporary directory where nothing creates it, so no real service
    // can be found by accident.
    tav_set_ipc_path(dir_.File("missing.sock").c_str());
    tav_set_home(dir_.path().c_str());
    // With 0 there is no time for retries, so each connect fails on its first attempt and the
    // tests do not wait.
    tav_set_reconnection_policy(0, nullptr, nullptr);
  }

  tav_test::SettingsReset settings_;
  tav_test::TempDir dir_;
  // Keeps a value from the surrounding environment from switching these connects to the serverless
  // client, which would never look for the socket.
  tav_test::ScopedEnv serverless_{"VEL_SERVERLESS", nullptr};
};

TEST_F(UnreachableServiceTest, FailedConnectLeavesTheOutputAndLogsNoSecret) {
  struct Case {
    // Compared as the whole message, so nothing may follow it. The user name is expected in it,
    // while the password, token and client secret are not.
    const char* first_log_text;
    std::function<tav_error_t*(tav_client_t**)> connect;
  } cases[] = {
      {"trying to connect using Single Sign On authorization", [](tav_client_t** out) { return tav_connect_sso(out); }},
      {"trying to connect using username 'bob'",
       [](tav_client_t** out) { return tav_connect_basic("bob", "pass-word-1", out); }},
      {"trying to connect using token", [](tav_client_t** out) { return tav_connect_token("tok-en-1", out); }},
      {"trying to connect using oauth2 client credentials grant",
       [](tav_client_t** out) { return tav_connect_oauth2_client_credentials("id", "sec-ret-1", out); }},
      {"trying to connect using rsa key pair", [](tav_client_t** out) { return tav_connect_keypair(nullptr, out); }},
  };
  for (const Case& c : cases) {
    tav_test::LogCapture log;
    // A marker again: a failed connect must leave the caller's pointer as it was, without storing
    // null or a half-built client.
    tav_client_t* out = reinterpret_cast<tav_client_t*>(&flag);
    tav_test::Error error(c.connect(&out));
    EXPECT_EQ(error.code(), TAV_ERROR_CONNECTION) << c.first_log_text;
    EXPECT_EQ(out, reinterpret_cast<tav_client_t*>(&flag)) << c.first_log_text;
    // Stops the test before Lines()[0] could read from an empty list.
    ASSERT_FALSE(log.Lines().empty());
    EXPECT_EQ(log.Lines()[0], std::string("level=inf; message=") + c.first_log_text);
    EXPECT_EQ(log.Count("connection succeeded"), 0u);
    // The secrets are spelled with hyphens so that they differ from ordinary log words: "tok-en"
    // is not found in "trying to connect using token", where a plain "token" would be. Only a part
    // of each is searched for, so a cut-off secret counts too.
    EXPECT_EQ(log.Count("pass-word") + log.Count("tok-en") + log.Count("sec-ret"), 0u) << c.first_log_text;
  }
}

TEST_F(UnreachableServiceTest, ServerlessModeIsChosenByANonZeroNumber) {
  // The leading number decides, as atoi would read it: "1abc" gives 1, " 2" gives 2 after the
  // space, and "-1" is non-zero, so all three choose serverless. "abc" has no number and counts as
  // 0.
  struct Case {
    const char* value;
    bool serverless;
  } cases[] = {
      {"0", false}, {"abc", false}, {"", false}, {"1", true}, {"-1", true}, {"1abc", true}, {" 2", true},
  };
  for (const Case& c : cases) {
    // Created anew for each case, and takes the place of the fixture's setting while it lives.
    tav_test::ScopedEnv serverless("VEL_SERVERLESS", c.value);
    tav_client_t* out = nullptr;
    tav_test::Error error(tav_connect_sso(&out));
    if (c.serverless) {
      // The serverless client makes no connection to the service.
      EXPECT_NE(error.code(), TAV_ERROR_CONNECTION) << c.value << ": " << error.message();
    } else {
      // The ordinary client is recognised by its failure on the missing socket.
      EXPECT_EQ(error.code(), TAV_ERROR_CONNECTION) << c.value;
    }
    // A serverless connect may succeed or fail here, so a client is destroyed only if there is
    // one; otherwise tav_error_free gets null.
    tav_error_free(out ? tav_client_destroy(out) : nullptr);
  }
}

// Connect exports and token exports against the stand-in service.
class StandInTest : public ::testing::Test {
 protected:
  // Applied before any test body runs, because the connect exports read the socket path and policy
  // from global settings. The unit name also appears in the key pair credentials checked below.
  StandInTest() {
    tav_set_ipc_path(sim_.SocketPath().c_str());
    tav_set_unit_name("unit-x");
    tav_set_reconnection_policy(2000, nullptr, nullptr);
  }
  // A test that never sets client_ destroys null here; that yields an error object, which is freed
  // like any other.
  ~StandInTest() override { tav_error_free(tav_client_destroy(client_)); }

  tav_test::SettingsReset settings_;
  tav_test::ScopedEnv serverless_{"VEL_SERVERLESS", nullptr};
  // Outlives the client, since the destructor body runs before members are destroyed, so the
  // service is still there while the client shuts down.
  tav_test::AgentSim sim_;
  tav_client_t* client_ = nullptr;
};

TEST_F(StandInTest, EachConnectExportProvesItsIdentityAndGetsAToken) {
  // Owned by the test for its whole length. The connect call is only lent the raw pointer, and
  // each client is destroyed inside the loop, before the pair goes.
  const KeyPairPtr own_pair = tav_test::FixedKeyPair("unit");
  sim_.AddUser("bob", "pw");
  sim_.AcceptBearer("user-token");
  // The service gets just the public half, so the connect must prove that it holds the private
  // one.
  sim_.AcceptPublicKey(tav_test::PublicPem(own_pair.get()));
  sim_.AddClient("app-id", "app-secret");
  struct Case {
    const char* name;
    std::function<tav_error_t*(tav_client_t**)> connect;
    const char* listener;       // of the "/idp/clients" request; "" when there is none
    // The "pki." prefix stops after 8 base64 characters because these encode exactly the 6 bytes
    // "unit-x". The next character would mix the colon with the byte after it, which this table
    // does not know.
    std::string authorization;  // its Authorization value, or the prefix of a "pki." one
  } cases[] = {
      {"sso", [](tav_client_t** out) { return tav_connect_sso(out); }, "unix", ""},
      {"basic", [](tav_client_t** out) { return tav_connect_basic("bob", "pw", out); }, "tcp",
       "Basic " + Base64Encode("bob:pw")},
      {"token", [](tav_client_t** out) { return tav_connect_token("user-token", out); }, "tcp", "Bearer user-token"},
      {"oauth2", [](tav_client_t** out) { return tav_connect_oauth2_client_credentials("app-id", "app-secret", out); },
       "", ""},
      {"own key pair", [&](tav_client_t** out) { return tav_connect_keypair(own_pair.get(), out); }, "tcp",
       "Bearer pki." + Base64Encode("unit-x:").substr(0, 8)},
      {"shared key pair", [](tav_client_t** out) { return tav_connect_keypair(nullptr, out); }, "tcp",
       "Bearer pki." + Base64Encode("unit-x:").substr(0, 8)},
  };
  for (const Case& c : cases) {
    // Drops the requests of the previous case, so the counts below belong to a single export.
    sim_.ClearRequests();
    tav_test::LogCapture log(2);
    tav_client_t* client = nullptr;
    ASSERT_TAV_OK(c.connect(&client));
    ASSERT_NE(client, nullptr) << c.name;
    EXPECT_EQ(log.Count("level=inf; message=connection succeeded"), 1u) << c.name;

    const std::vector<tav_test::SimRequest> registrations = sim_.RequestsTo("/idp/clients");
    // The OAuth2 case brings its own client id and secret, so it must not register a new client.
    if (*c.listener == '\0') {
      EXPECT_TRUE(registrations.empty()) << c.name;
    } else {
      ASSERT_EQ(registrations.size(), 1u) << c.name;
      EXPECT_EQ(registrations[0].listener, c.listener) << c.name;
      // rfind with position 0 matches only at the start, so 0 means the value begins with the
      // expected text. The basic and token cases have their whole value there, the key pair cases
      // only a prefix.
      EXPECT_EQ(registrations[0].Header("Authorization").rfind(c.authorization, 0), 0u)
          << c.name << ": " << registrations[0].Header("Authorization");
      // Needed for the sso case: its expected text is empty and would match whatever value was
      // sent, so this checks that no header was sent at all.
      EXPECT_EQ(registrations[0].HasHeader("Authorization"), !c.authorization.empty()) << c.name;
    }
    const std::vector<tav_test::SimRequest> grants = sim_.RequestsTo("/idp/token");
    // Exactly one grant, already made when connect returns, because the ping comes later.
    ASSERT_EQ(grants.size(), 1u) << c.name;
    EXPECT_EQ(grants[0].body.rfind("grant_type=client_credentials&client_id=", 0), 0u) << c.name;

    EXPECT_TAV_OK(tav_client_ping(client));
    EXPECT_TAV_OK(tav_client_destroy(client));
  }
}

TEST_F(StandInTest, TokensFromTheIdentityProviderAuthoriseLaterRequests) {
  // Kept in the fixture, so that the destructor destroys it even if an ASSERT ends the test early.
  ASSERT_TAV_OK(tav_connect_sso(&client_));
  char scoped[4096];
  char global[4096];
  unsigned required = 0;
  EXPECT_TAV_OK(tav_client_get_auth_token(client_, "t2:admin", scoped, sizeof scoped, &required));
  // The required size includes the terminator and is reported on success too, not only when the
  // buffer is too small.
  EXPECT_EQ(required, strlen(scoped) + 1);
  EXPECT_TAV_OK(tav_client_get_global_auth_token(client_, nullptr, global, sizeof global, &required));
  EXPECT_STRNE(global, scoped);
  // The global token is obtained by an exchange: the last grant must carry the scoped token,
  // unchanged, as its assertion.
  EXPECT_EQ(sim_.RequestsTo("/idp/token").back().body,
            "grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=" + std::string(scoped));

  // Revoked tokens are replaced once, and the repeated request carries the new one.
  sim_.RevokeTokens();
  // Clearing here makes the indexes below start with the call that meets the revoked token.
  sim_.ClearRequests();
  char id[256];
  EXPECT_TAV_OK(tav_client_get_server_id(client_, id, sizeof id, &required));
  EXPECT_EQ(id, sim_.AgentId());
  const std::vector<tav_test::SimRequest> sent = sim_.Requests();
  // The id request is refused for its revoked token, a new token is fetched, and the id request is
  // sent again. A fourth request would mean another renewal or repeat. The assertion also guards
  // the indexing that follows.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].target, "/api/agent/v1/id");
  EXPECT_EQ(sent[1].target, "/idp/token");
  EXPECT_EQ(sent[2].target, "/api/agent/v1/id");
  EXPECT_NE(sent[2].Header("Authorization"), sent[0].Header("Authorization"));
}

}  // namespace
