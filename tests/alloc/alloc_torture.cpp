// Every export, with each allocation of a normal call failing in turn (the first, then the
// second, and so on up to the number a normal call makes): the call succeeds or returns
// code 2, nothing crashes, every block it allocated is freed again, and the same call works
// right afterwards.
//
// Only the Nth allocation fails, so that the error paths themselves run with memory. Then
// every allocation from the Nth on fails, as when memory has run out for good: the call
// must still return (any code: not even its record may be allocated), leak nothing, and
// work again once memory is back. Set
// TAV_ALLOC_TORTURE_ONLY to a case name to run that case alone, TAV_ALLOC_TORTURE_FROM to
// the first N to try; a breakpoint on alloc_torture::FailingNow stops at the failure.
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "api/error.h"
#include "failing_allocator.h"
#include "support/agent_sim.h"
#include "support/mgmt_sim.h"
#include "support/tav_test.h"
#include "tav.h"

namespace tav_test {
namespace {

// What the cases share: the stand-in, a client connected afresh for every run, and the
// inputs some exports need.
struct Context {
  AgentSim* sim = nullptr;
  MgmtSim* mgmt = nullptr;
  std::string mgmt_url;  // taken before the runs: a call must allocate nothing of the test's
  tav_client_t* client = nullptr;
  std::string home;
  std::string token_to_verify;
  tav_keypair_t* keypair = nullptr;
  tav_http_request_t* request = nullptr;
  tav_http_response_t* response = nullptr;
};

struct Case {
  const char* name;
  bool needs_client;  // connected before the call (a serverless client for direct_ cases)
  // The export call; it frees what the export handed out and returns the export's record.
  std::function<tav_error_t*(Context&)> call;
  // Run with memory before every call, for state the call depends on.
  std::function<void(Context&)> prepare = nullptr;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// The serverless client talks to the management stand-in directly (VEL_SERVERLESS).
bool Serverless(const Case& c) { return std::strncmp(c.name, "direct_", 7) == 0; }

// The registration a successful serverless registration leaves, with an OAuth2 client the
// stand-in knows.
void DirectRegistered(Context& context) {
  const std::string url = context.mgmt->HttpUrl();
  WriteFile(context.home + "/var/velnor/reg.yml",
            "version: 2\nid: 0f8fad5b-d9cb-469f-a165-70867728950e\nregistration:\n  iscloud: false\n  server: \"" +
                url + "\"\n");
  WriteFile(context.home + "/var/velnor/oauth.yml", "idp:\n  addr: \"" + url +
                                                        "\"\n  name: idp\nclient:\n  id: \"agent-client\"\n  secret: "
                                                        "\"agent-secret\"\n");
}

void IgnoreLine(const char*, void*) {}
void KeepBody(const void*, unsigned int, void*) {}
void KeepHeader(const char*, const char*, void*) {}
unsigned char AcceptScope(const char*, const char*, const char*, const char*, void*) { return 1; }

// A string-out export into a buffer that is large enough.
template <typename Export>
tav_error_t* CopyOut(Export copy) {
  char buffer[8192];
  unsigned int required = 0;
  return copy(buffer, sizeof buffer, &required);
}

tav_register_info RegisterInfo() {
  tav_register_info info{};
  info.server = "https://mgmt.example";
  info.tenant_id = "t1";
  info.cluster_id = "c1";
  return info;
}

void Registered(Context& context) { context.sim->SetRegistration(R"({"server":"s1","clusterId":"c1"})"); }

// Connects with one method and destroys the client it got. The handle is read only after
// the connect returned (as an argument beside the call it would be read before).
template <typename ConnectMethod>
tav_error_t* ConnectThenDestroy(ConnectMethod connect) {
  tav_client_t* client = nullptr;
  tav_error_t* error = connect(&client);
  if (error == nullptr) tav_error_free(tav_client_destroy(client));
  return error;
}

tav_error_t* RoundTrip(Context& context, const char* method, const char* body, bool report_errors) {
  tav_http_request_t* request = nullptr;
  tav_error_t* error = tav_http_request_alloc(method, "/echo/torture", body, body ? 4 : 0, &request);
  if (error != nullptr) return error;
  error = tav_http_request_set_header(request, "X-Torture", "yes");
  if (error == nullptr) {
    tav_http_response_t* response = nullptr;
    error = report_errors ? tav_client_http_roundtrip_ex(context.client, request, &response)
                          : tav_client_http_roundtrip(context.client, request, &response);
    tav_error_free(tav_http_response_free(response));
  }
  tav_error_free(tav_http_request_free(request));
  return error;
}

std::vector<Case> Cases() {
  std::vector<Case> cases = {
      // Settings, errors, requests and responses.
      {"set_home", false, [](Context& c) { return tav_set_home(c.home.c_str()); }},
      {"set_unit_name", false, [](Context&) { return tav_set_unit_name("unit-a"); }},
      {"get_home_path", false,
       [](Context&) { return CopyOut([](char* b, unsigned s, unsigned* r) { return tav_get_home_path(b, s, r); }); }},
      {"http_request", false,
       [](Context&) {
         tav_http_request_t* request = nullptr;
         tav_error_t* error = tav_http_request_alloc("POST", "/p?q=1", "body", 4, &request);
         if (error != nullptr) return error;
         error = tav_http_request_set_header(request, "X-A", "b");
         if (error == nullptr) error = tav_http_request_set_retry_policy(request, 10, nullptr, nullptr);
         if (error == nullptr) error = tav_http_request_set_timeout(request, 1000);
         tav_error_free(tav_http_request_free(request));
         return error;
       }},
      {"http_response", false,
       [](Context& c) {
         int status = 0;
         tav_error_t* error = tav_http_response_get_status_code(c.response, &status);
         if (error == nullptr) {
           error = CopyOut([&](char* b, unsigned s, unsigned* r) {
             return tav_http_response_get_status_line(c.response, b, s, r);
           });
         }
         if (error == nullptr) error = tav_http_response_enum_headers(c.response, &KeepHeader, nullptr);
         if (error == nullptr) error = tav_http_response_get_body(c.response, &KeepBody, nullptr);
         return error;
       }},
      // Key pairs.
      {"load_rsa_keypair", false,
       [](Context& c) {
         char private_pem[8192], public_pem[8192];
         unsigned int private_length = 0, public_length = 0;
         tav_error_t* error = tav_keypair_get_private_key(c.keypair, private_pem, sizeof private_pem, &private_length);
         if (error == nullptr)
           error = tav_keypair_get_public_key(c.keypair, public_pem, sizeof public_pem, &public_length);
         tav_keypair_t* copy = nullptr;
         if (error == nullptr) {
           error = tav_load_rsa_keypair(private_pem, private_length, public_pem, public_length, &copy);
         }
         if (error == nullptr) tav_error_free(tav_keypair_free(copy));
         return error;
       }},
      {"generate_rsa_keypair", false,
       [](Context&) {
         tav_keypair_t* keypair = nullptr;
         tav_error_t* error = tav_generate_rsa_keypair(&keypair);
         tav_error_free(tav_keypair_free(keypair));
         return error;
       }},
      // An abort handle bound to the calling thread, fired, and a call it ends.
      {"abort_handle", true,
       [](Context& c) {
         tav_abort_t* abort = nullptr;
         tav_error_t* error = tav_abort_new(&abort);
         if (error == nullptr) error = tav_abort_bind_thread(abort);
         if (error == nullptr) error = tav_abort_set(abort, 1);
         if (error == nullptr) {
           // Ended at once: code 12 is the call's success here, and nothing else is.
           error = tav_client_ping(c.client);
           if (error == nullptr) {
             error = tav::MakeError(TAV_ERROR_INTERNAL, "the fired abort did not end the call");
           } else if (error->code == TAV_ERROR_ABORTED) {
             tav_error_free(error);
             error = nullptr;
           }
         }
         tav_error_free(tav_abort_bind_thread(nullptr));
         if (abort != nullptr) tav_error_free(tav_abort_free(abort));
         return error;
       }},
      // Configuration files and the proxy settings kept in them.
      {"config_set_value", false, [](Context&) { return tav_config_set_value("velnor/torture/key", "value"); }},
      {"config_get_value", false,
       [](Context&) {
         return CopyOut(
             [](char* b, unsigned s, unsigned* r) { return tav_config_get_value("velnor/torture/key", b, s, r); });
       },
       [](Context&) { tav_error_free(tav_config_set_value("velnor/torture/key", "value")); }},
      {"config_delete_value", false, [](Context&) { return tav_config_delete_value("velnor/torture/key"); },
       [](Context&) { tav_error_free(tav_config_set_value("velnor/torture/key", "value")); }},
      {"proxy_config_in_files", false,
       [](Context&) {
         char http[] = "http://proxy:3128", none[] = "localhost";
         tav_http_proxy_t wanted{http, http, none};
         tav_error_t* error = tav_client_set_proxy_config(nullptr, &wanted);
         tav_http_proxy_t* proxy = nullptr;
         if (error == nullptr) error = tav_client_get_proxy_config(nullptr, &proxy);
         tav_proxy_free(proxy);
         return error;
       }},
      // Connecting.
      {"connect_sso", false,
       [](Context&) { return ConnectThenDestroy([](tav_client_t** out) { return tav_connect_sso(out); }); }},
      {"connect_basic", false,
       [](Context&) {
         return ConnectThenDestroy([](tav_client_t** out) { return tav_connect_basic("user", "secret", out); });
       }},
      {"connect_token", false,
       [](Context&) {
         return ConnectThenDestroy([](tav_client_t** out) { return tav_connect_token("outside-token", out); });
       }},
      {"connect_oauth2", false,
       [](Context&) {
         return ConnectThenDestroy([](tav_client_t** out) {
           return tav_connect_oauth2_client_credentials("torture-id", "torture-secret", out);
         });
       }},
      {"connect_keypair", false,
       [](Context& c) {
         return ConnectThenDestroy([&](tav_client_t** out) { return tav_connect_keypair(c.keypair, out); });
       }},
      {"connect_shared_keypair", false,
       [](Context&) {
         return ConnectThenDestroy([](tav_client_t** out) { return tav_connect_keypair(nullptr, out); });
       }},
      // Operations of a connected client.
      {"reconnect", true, [](Context& c) { return tav_client_reconnect(c.client); }},
      {"ping", true, [](Context& c) { return tav_client_ping(c.client); }},
      {"get_auth_token", true,
       [](Context& c) {
         return CopyOut([&](char* b, unsigned s, unsigned* r) {
           return tav_client_get_auth_token(c.client, "t1:agent", b, s, r);
         });
       }},
      {"get_global_auth_token", true,
       [](Context& c) {
         return CopyOut([&](char* b, unsigned s, unsigned* r) {
           return tav_client_get_global_auth_token(c.client, nullptr, b, s, r);
         });
       }},
      {"get_oauth2_credentials", true,
       [](Context& c) {
         tav_error_t* error = CopyOut(
             [&](char* b, unsigned s, unsigned* r) { return tav_client_get_oauth2_client_id(c.client, b, s, r); });
         if (error != nullptr) return error;
         return CopyOut(
             [&](char* b, unsigned s, unsigned* r) { return tav_client_get_oauth2_client_secret(c.client, b, s, r); });
       }},
      {"verify_auth_token", true,
       [](Context& c) {
         return tav_client_verify_auth_token(c.client, c.token_to_verify.data(),
                                             static_cast<unsigned>(c.token_to_verify.size()), &AcceptScope, nullptr);
       }},
      {"notify_unit_ready", true, [](Context& c) { return tav_client_notify_unit_ready(c.client, "host-a", 8080); }},
      {"notify_ready", true, [](Context& c) { return tav_client_notify_ready(c.client, 8081); }},
      {"get_server_location", true,
       [](Context& c) {
         return CopyOut(
             [&](char* b, unsigned s, unsigned* r) { return tav_client_get_server_location(c.client, b, s, r); });
       }},
      {"get_server_id", true,
       [](Context& c) {
         return CopyOut([&](char* b, unsigned s, unsigned* r) { return tav_client_get_server_id(c.client, b, s, r); });
       }},
      {"register_basic", true,
       [](Context& c) {
         const tav_register_info info = RegisterInfo();
         return tav_client_register_basic(c.client, "user", "secret", &info);
       }},
      {"register_totp", true,
       [](Context& c) {
         const tav_register_info info = RegisterInfo();
         return tav_client_register_totp(c.client, "user", "secret", "123456", &info);
       }},
      {"register_token", true,
       [](Context& c) {
         const tav_register_info info = RegisterInfo();
         return tav_client_register_token(c.client, "outside-token", &info);
       }},
      {"register_refresh_token", true,
       [](Context& c) {
         const tav_register_info info = RegisterInfo();
         return tav_client_register_refresh_token(c.client, "refresh", "client", "user-1", "https://idp.example",
                                                  &info);
       }},
      {"refresh_registration", true, [](Context& c) { return tav_client_refresh_registration(c.client); }, Registered},
      {"registration_records", true,
       [](Context& c) {
         unsigned char registered = 0;
         tav_error_t* error = tav_client_get_is_registered(c.client, &registered);
         tav_server_type type = TAV_SERVER_TYPE_CLOUD;
         if (error == nullptr) error = tav_client_registration_get_server_type(c.client, &type);
         using Getter = tav_error_t* (*)(const tav_client_t*, char*, unsigned int, unsigned int*);
         for (Getter get :
              {&tav_client_registration_get_server_address, &tav_client_registration_get_cluster_id,
               &tav_client_registration_get_tenant_id, &tav_client_registration_get_tenant_uuid,
               &tav_client_registration_get_zmq_gateway_address, &tav_client_registration_get_zmq_gateway_public_key}) {
           if (error == nullptr)
             error = CopyOut([&](char* b, unsigned s, unsigned* r) { return get(c.client, b, s, r); });
         }
         return error;
       },
       Registered},
      {"unregister_basic", true, [](Context& c) { return tav_client_unregister_basic(c.client, "user", "secret", 1); },
       Registered},
      {"unregister_totp", true,
       [](Context& c) { return tav_client_unregister_totp(c.client, "user", "secret", "123456", 1); }, Registered},
      {"unregister_token", true, [](Context& c) { return tav_client_unregister_token(c.client, "outside-token", 1); },
       Registered},
      {"unregister", true, [](Context& c) { return tav_client_unregister(c.client, 1); }, Registered},
      {"client_policies", true,
       [](Context& c) {
         tav_error_t* error = tav_client_set_retry_policy(c.client, 100, nullptr, nullptr);
         if (error == nullptr) error = tav_client_set_reconnection_policy(c.client, 100, nullptr, nullptr);
         return error;
       }},
      {"http_roundtrip_get", true, [](Context& c) { return RoundTrip(c, "GET", nullptr, false); }},
      {"http_roundtrip_post", true, [](Context& c) { return RoundTrip(c, "POST", "body", false); }},
      {"http_roundtrip_ex", true, [](Context& c) { return RoundTrip(c, "PUT", "body", true); }},
      {"abort_all", true, [](Context& c) { return tav_client_abort_all(c.client); }},
      {"get_env", true,
       [](Context& c) {
         tav_unit_env_t* env = nullptr;
         tav_error_t* error = tav_client_get_env(c.client, &env);
         tav_env_free(env);
         return error;
       }},
      {"get_upstream_status", true,
       [](Context& c) {
         tav_upstream_status_t status{};
         return tav_client_get_upstream_status(c.client, &status);
       },
       Registered},
      {"proxy_config_through_client", true,
       [](Context& c) {
         char http[] = "http://proxy:3128", none[] = "localhost";
         tav_http_proxy_t wanted{http, http, none};
         tav_error_t* error = tav_client_set_proxy_config(c.client, &wanted);
         tav_http_proxy_t* proxy = nullptr;
         if (error == nullptr) error = tav_client_get_proxy_config(c.client, &proxy);
         tav_proxy_free(proxy);
         return error;
       }},
      // The serverless client.
      {"direct_connect", false,
       [](Context&) { return ConnectThenDestroy([](tav_client_t** out) { return tav_connect_sso(out); }); },
       DirectRegistered},
      {"direct_register_basic", true,
       [](Context& c) {
         tav_register_info info{};
         info.server = c.mgmt_url.c_str();
         info.server_type = TAV_SERVER_TYPE_ON_PREMISES;
         return tav_client_register_basic(c.client, "user", "secret", &info);
       }},
      {"direct_get_auth_token", true,
       [](Context& c) {
         return CopyOut([&](char* b, unsigned s, unsigned* r) {
           return tav_client_get_auth_token(c.client, "read write", b, s, r);
         });
       },
       DirectRegistered},
      {"direct_http_roundtrip", true, [](Context& c) { return RoundTrip(c, "POST", "body", false); }, DirectRegistered},
      {"direct_upstream_status", true,
       [](Context& c) {
         tav_upstream_status_t status{};
         return tav_client_get_upstream_status(c.client, &status);
       },
       DirectRegistered},
      {"direct_get_server_id", true,
       [](Context& c) {
         return CopyOut([&](char* b, unsigned s, unsigned* r) { return tav_client_get_server_id(c.client, b, s, r); });
       },
       DirectRegistered},
  };
  return cases;
}

// Key generation makes some 3000 allocations, most of them in the search for primes, which
// runs the same steps over and over, and each run takes a tenth of a second or more: its
// first 150 fail in turn, then every 50th (every one with TAV_ALLOC_TORTURE_FULL set).
// Every other case tries each one.
long Step(const Case& c, long n) {
  if (std::string(c.name) != "generate_rsa_keypair" || std::getenv("TAV_ALLOC_TORTURE_FULL") != nullptr) return 1;
  return n < 150 ? 1 : 50;
}

// Failures that libcurl and OpenSSL report for a failed allocation of their own as some other
// failure, so that the library cannot tell them from the real one. Each is allowed only
// with its text, and only because the same call, with the same inputs, must work right
// afterwards (bad input would fail again).
struct Misreport {
  int code;
  const char* text;  // the start of the message, or a part of it
};
constexpr Misreport kMisreports[] = {
    // libcurl's resolver, also for an address literal.
    {TAV_ERROR_CONNECTION, "Could not resolve host"},
    // The same through the serverless client, its registration included.
    {TAV_ERROR_INTERNAL, "Couldn't resolve host name"},
    {TAV_ERROR_CONNECTION, "Couldn't resolve host name"},
    // libcurl sends the request without its query: the stand-in refuses the unregistration.
    {TAV_ERROR_CLIENT_REQUEST, "force must be true or false"},
    // OpenSSL's providers: "internal error", "initialization error", "unsupported", ...
    {TAV_ERROR_INTERNAL, "error:"},
    // OpenSSL's signature check answers "does not verify", with no reason queued.
    {TAV_ERROR_INTERNAL, "its signatures do not verify"},
    {TAV_ERROR_TOKEN_SIGNATURE, "Token signature is invalid"},
};

bool Misreported(const tav_error_t* error) {
  for (const Misreport& m : kMisreports) {
    if (error->code == m.code && error->message != nullptr && std::strstr(error->message, m.text) != nullptr) {
      return true;
    }
  }
  return false;
}

class AllocTortureTest : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    sim_ = new AgentSim;
    mgmt_ = new MgmtSim;
    home_ = new TempDir;
    tav_error_free(tav_generate_rsa_keypair(&keypair_));
    // OpenSSL builds a thread's error state and its error texts at the first error, once.
    ERR_raise(ERR_LIB_USER, 1);
    char text[256];
    ERR_error_string_n(ERR_peek_last_error(), text, sizeof text);
    ERR_clear_error();
  }
  static void TearDownTestSuite() {
    tav_error_free(tav_keypair_free(keypair_));
    delete sim_;
    delete mgmt_;
    delete home_;
  }

  void SetUp() override {
    serverless_.emplace("VEL_SERVERLESS", nullptr);
    tav_set_log_function(&IgnoreLine, nullptr);
    ASSERT_TAV_OK(tav_set_ipc_path(sim_->SocketPath().c_str()));
    ASSERT_TAV_OK(tav_set_home(home_->path().c_str()));
    ASSERT_TAV_OK(tav_set_unit_name("unit-a"));
    // A failed allocation inside libcurl is a failed transfer, which is retried: a short
    // budget keeps a run that ends in one from waiting long.
    tav_set_reconnection_policy(2000, nullptr, nullptr);
    sim_->AddUser("user", "secret");
    sim_->AcceptBearer("outside-token");
    sim_->AddClient("torture-id", "torture-secret");
    context_.sim = sim_;
    context_.mgmt = mgmt_;
    context_.mgmt_url = mgmt_->HttpUrl();
    mgmt_->AddUser("user", "secret");
    mgmt_->AddClient("agent-client", "agent-secret");
    context_.home = home_->path();
    context_.token_to_verify = sim_->SignToken(R"({"sub":"s","exp":4102444800,"scope":[{"tid":"t1","role":"agent"}]})");
    ASSERT_NE(keypair_, nullptr);
    context_.keypair = keypair_;
    char pem[8192];
    unsigned int length = 0;
    ASSERT_TAV_OK(tav_keypair_get_public_key(context_.keypair, pem, sizeof pem, &length));
    sim_->AcceptPublicKey(std::string(pem, length));
    ASSERT_TAV_OK(tav_http_request_alloc("GET", "/echo/response", nullptr, 0, &context_.request));
    tav_client_t* client = nullptr;
    ASSERT_TAV_OK(tav_connect_sso(&client));
    ASSERT_TAV_OK(tav_client_http_roundtrip(client, context_.request, &context_.response));
    tav_error_free(tav_client_destroy(client));
    if (Serverless(GetParam())) serverless_.emplace("VEL_SERVERLESS", "1");
  }

  void TearDown() override {
    serverless_.reset();
    tav_error_free(tav_http_response_free(context_.response));
    tav_error_free(tav_http_request_free(context_.request));
    ResetSettings();
  }

  // What one run saw, kept in fixed buffers: the run is judged after its blocks were
  // counted, and a message allocated before then would count as a leak.
  struct Run {
    int code = 0;              // of the call with the allocation failing
    bool misreported = false;  // its failure is one of kMisreports
    long made = 0;             // allocations the call made
    char failure[512] = {};    // what went wrong, "" for nothing
  };

  static void Note(Run& run, const char* what, const tav_error_t* error) {
    if (run.failure[0] != '\0') return;
    std::snprintf(run.failure, sizeof run.failure, "%s: code %d '%s'", what, error ? error->code : 0,
                  error && error->message ? error->message : "");
  }

  // One run of the case with allocation `fail_at` failing (0: none): the client is
  // connected before and destroyed after, both with memory, and after a failure the same
  // call must work at once.
  Run RunOnce(const Case& c, long fail_at, bool from_then_on = false) {
    Run run;
    if (c.prepare) c.prepare(context_);
    if (c.needs_client) {
      tav_error_t* error = tav_connect_sso(&context_.client);
      if (error != nullptr) {
        Note(run, "connect", error);
        tav_error_free(error);
        return run;
      }
    }
    alloc_torture::Arm(fail_at, from_then_on);
    tav_error_t* error = c.call(context_);
    run.made = alloc_torture::Disarm();
    run.code = error ? error->code : 0;
    run.misreported = run.code != 0 && run.code != TAV_ERROR_NO_MEMORY && Misreported(error);
    const bool judged = !from_then_on;  // without memory, any failure may stand for it
    if (judged && run.code != 0 && run.code != TAV_ERROR_NO_MEMORY && !run.misreported) Note(run, "the call", error);
    tav_error_free(error);
    if (fail_at != 0) {
      if (c.prepare) c.prepare(context_);
      tav_error_t* again = c.call(context_);
      if (again != nullptr) Note(run, "the call made again", again);
      tav_error_free(again);
    }
    if (c.needs_client) {
      tav_error_free(tav_client_destroy(context_.client));
      context_.client = nullptr;
    }
    return run;
  }

  static AgentSim* sim_;
  static MgmtSim* mgmt_;
  static TempDir* home_;
  static tav_keypair_t* keypair_;
  Context context_;
  std::optional<ScopedEnv> serverless_;
};

AgentSim* AllocTortureTest::sim_ = nullptr;
MgmtSim* AllocTortureTest::mgmt_ = nullptr;
TempDir* AllocTortureTest::home_ = nullptr;
tav_keypair_t* AllocTortureTest::keypair_ = nullptr;

TEST_P(AllocTortureTest, EveryAllocationFailingInTurn) {
  const Case& c = GetParam();
  // Twice with memory first: lazily built state (libcurl's and OpenSSL's tables, the key
  // cache, pooled connections of the stand-in) is in place before blocks are counted.
  ASSERT_STREQ(RunOnce(c, 0).failure, "");
  const Run normal = RunOnce(c, 0);
  ASSERT_STREQ(normal.failure, "");
  long runs_with_code_2 = 0, misreported_runs = 0;
  const char* from = std::getenv("TAV_ALLOC_TORTURE_FROM");
  for (long n = from ? std::atol(from) : 1; n <= normal.made; n += Step(c, n)) {
    long live_before = alloc_torture::LiveBlocks();
    const Run run = RunOnce(c, n);
    long leaked = alloc_torture::LiveBlocks() - live_before;
    if (leaked > 0) {
      // A failure path taken for the first time may build state that then stays for the
      // whole process (the C++ unwinder's table of a code object an exception first passes
      // through): the same run once more must leave nothing, as a leak would not.
      live_before = alloc_torture::LiveBlocks();
      RunOnce(c, n);
      leaked = alloc_torture::LiveBlocks() - live_before;
    }
    runs_with_code_2 += run.code == TAV_ERROR_NO_MEMORY;
    misreported_runs += run.misreported;
    EXPECT_STREQ(run.failure, "") << c.name << " with allocation " << n << " of " << normal.made << " failing";
    EXPECT_EQ(leaked, 0) << c.name << " with allocation " << n << " of " << normal.made << " failing, run twice";
    if (HasFailure()) break;  // the first fault is the one to look at
  }
  std::printf("%-28s %6ld allocations, %6ld runs ended with code 2, %ld with a misreported failure\n", c.name,
              normal.made, runs_with_code_2, misreported_runs);
}

TEST_P(AllocTortureTest, EveryAllocationFailingFromTheNthOn) {
  const Case& c = GetParam();
  // Retried failures would otherwise wait out the whole budget at every step.
  tav_set_reconnection_policy(1, nullptr, nullptr);
  tav_set_retry_policy(1, nullptr, nullptr);
  ASSERT_STREQ(RunOnce(c, 0).failure, "");
  const Run normal = RunOnce(c, 0);
  ASSERT_STREQ(normal.failure, "");
  long runs_with_code_2 = 0;
  const char* from = std::getenv("TAV_ALLOC_TORTURE_FROM");
  for (long n = from ? std::atol(from) : 1; n <= normal.made; n += Step(c, n)) {
    long live_before = alloc_torture::LiveBlocks();
    const Run run = RunOnce(c, n, true);
    long leaked = alloc_torture::LiveBlocks() - live_before;
    if (leaked > 0) {
      live_before = alloc_torture::LiveBlocks();
      RunOnce(c, n, true);
      leaked = alloc_torture::LiveBlocks() - live_before;
    }
    runs_with_code_2 += run.code == TAV_ERROR_NO_MEMORY;
    EXPECT_STREQ(run.failure, "") << c.name << " with allocations from " << n << " of " << normal.made << " failing";
    EXPECT_EQ(leaked, 0) << c.name << " with allocations from " << n << " of " << normal.made << " failing, run twice";
    if (HasFailure()) break;
  }
  std::printf("%-28s %6ld allocations, %6ld runs out of memory for good ended with code 2\n", c.name, normal.made,
              runs_with_code_2);
}

std::vector<Case> SelectedCases() {
  std::vector<Case> all = Cases();
  const char* only = std::getenv("TAV_ALLOC_TORTURE_ONLY");
  if (only == nullptr) return all;
  std::vector<Case> selected;
  for (const Case& c : all) {
    if (std::string(c.name) == only) selected.push_back(c);
  }
  return selected;
}

INSTANTIATE_TEST_SUITE_P(Exports, AllocTortureTest, ::testing::ValuesIn(SelectedCases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tav_test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
