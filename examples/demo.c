/* demo: walks through libtav against the stand-in agent-core service and management server
 * that scripts/demo.sh starts. It prints what it does; secrets are shown by length only.
 *
 * Environment (set by scripts/demo.sh):
 *   TAV_DEMO_SOCKET          the agent-core service's UNIX socket
 *   TAV_DEMO_HOME            a scratch home directory for the configuration files
 *   TAV_DEMO_MANAGEMENT_URL  the management server's base URL (serverless part)
 *   TAV_DEMO_USER, TAV_DEMO_PASSWORD  a user both stand-ins know
 */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tav.h"

/* Shared tally of failed calls across the whole run. Only check() raises it, so a call made
   without check() never affects the result, and main() turns a non-zero count into exit status 1. */
static int failures = 0;

/* Prints the outcome of one call; returns 1 when it succeeded. */
static int check(const char* what, tav_error_t* error) {
  if (error == NULL) {
    /* A null error is the library's success result, so there is nothing to free on this path. */
    printf("  ok    %s\n", what);
    return 1;
  }
  /* The message may be null, and passing a null pointer to %s is undefined, hence the empty
     fallback. */
  printf("  FAIL  %s: code %d, %s\n", what, error->code, error->message ? error->message : "");
  /* check() takes over the error record. Callers see only 1 or 0 and must not touch the error
     afterwards. */
  tav_error_free(error);
  ++failures;
  return 0;
}

/* Indented and tagged so that library log lines stand apart from the demo's own results in the
   same output. */
static void print_log_line(const char* line, void* user_data) {
  (void)user_data;
  printf("        [log] %s\n", line);
}

/* Treats an empty variable like an unset one: TAV_DEMO_USER set to "" still gives "demo". The
   result points either into the environment or at the fallback, so the caller must not free it. */
static const char* env_or(const char* name, const char* fallback) {
  const char* value = getenv(name);
  return value != NULL && value[0] != '\0' ? value : fallback;
}

/* Returns 1 for whatever entry it is given, so the walk prints the scope without putting any
   tenant or role condition on the token. */
static unsigned char show_scope(const char* tid, const char* rn, const char* rp, const char* role, void* user) {
  (void)user;
  printf("        scope entry: tid=%s role=%s rn=%s rp=%s\n", tid, role, rn, rp);
  return 1;
}

/* The echo quotes the request's header lines, the bearer token among them, so only its size
 * is shown. */
static void show_body(const void* body, unsigned int length, void* user) {
  (void)body;
  (void)user;
  printf("        echoed body of %u bytes\n", length);
}

static void foundation(void) {
  char home[512];
  unsigned int required = 0;
  tav_http_request_t* request = NULL;
  tav_keypair_t* keypair = NULL;
  tav_error_t* refused = NULL;
  char value[256];

  printf("library settings, records and key pairs\n");
  /* Comes first because the configuration value written and read further down belongs in this
     scratch home, not in the default one. */
  check("set home", tav_set_home(env_or("TAV_DEMO_HOME", "/tmp")));
  if (check("get home path", tav_get_home_path(home, sizeof home, &required))) printf("        home: %s\n", home);
  /* The body is passed with an explicit length: "{}" is 2 bytes, without the terminating zero. */
  if (check("build a request", tav_http_request_alloc("POST", "/echo/demo", "{}", 2, &request))) {
    check("add a header", tav_http_request_set_header(request, "X-Demo", "1"));
    /* The value carries CR and LF, which would start a second header line if it were sent as it
       stands. An error is the expected outcome here, so it bypasses check(), which would count it
       as a failure. */
    refused = tav_http_request_set_header(request, "X-Demo", "1\r\nX-Injected: 1");
    printf("  ok    a header with a line break is refused with code %d\n", refused ? refused->code : 0);
    tav_error_free(refused);
    check("free the request", tav_http_request_free(request));
  }
  if (check("generate an RSA key pair", tav_generate_rsa_keypair(&keypair))) {
    tav_keypair_get_public_key(keypair, value, 0, &required);
    printf("        public key PEM: %u bytes\n", required);
    check("free the key pair", tav_keypair_free(keypair));
  }
  check("write a configuration value", tav_config_set_value("velnor/agent/display-name", "demo agent"));
  if (check("read it back", tav_config_get_value("velnor/agent/display-name", value, sizeof value, &required)))
    printf("        velnor/agent/display-name = %s\n", value);
}

/* Opens one client per login method, reusing a single handle variable, so each client is destroyed
   before the next connect overwrites it. The order matters: the single sign-on client supplies the
   id, secret and token that later connects log in with. */
static void connect_each_way(const char* user, const char* password) {
  tav_client_t* client = NULL;
  char id[256], secret[256], token[4096];
  unsigned int required = 0;

  printf("connecting to the agent-core service in each way\n");
  if (!check("connect with single sign-on", tav_connect_sso(&client))) return;
  check("ping", tav_client_ping(client));
  check("client id", tav_client_get_oauth2_client_id(client, id, sizeof id, &required));
  check("client secret", tav_client_get_oauth2_client_secret(client, secret, sizeof secret, &required));
  /* The required size includes the terminating zero, so 1 is taken off: a required size of 41 is
     shown as 40 bytes. The same holds for the token sizes below. */
  printf("        client id %s, secret of %u bytes\n", id, required - 1);
  if (check("token for scope t1:agent", tav_client_get_auth_token(client, "t1:agent", token, sizeof token, &required)))
    printf("        token of %u bytes\n", required - 1);
  /* Writes into the same buffer as the scoped token, so the verification and the later connect
     with a token both use the global one. */
  if (check("global token", tav_client_get_global_auth_token(client, NULL, token, sizeof token, &required)))
    printf("        global token of %u bytes\n", required - 1);
  check("verify the global token and walk its scope",
        tav_client_verify_auth_token(client, token, (unsigned int)strlen(token), show_scope, NULL));
  check("destroy", tav_client_destroy(client));

  if (check("connect with user and password", tav_connect_basic(user, password, &client)))
    check("destroy", tav_client_destroy(client));
  /* The token was copied into a local buffer, so it can still be presented after the client that
     obtained it is gone. */
  if (check("connect with a token", tav_connect_token(token, &client))) check("destroy", tav_client_destroy(client));
  if (check("connect with OAuth2 client credentials", tav_connect_oauth2_client_credentials(id, secret, &client)))
    check("destroy", tav_client_destroy(client));
  if (check("connect with the unit's shared key pair", tav_connect_keypair(NULL, &client)))
    check("destroy", tav_client_destroy(client));
}

/* Takes one client through a full registration cycle: register, read back what the registration
   holds, use the service, unregister. The registration getters depend on the register call before
   them. */
static void service_operations(const char* user, const char* password) {
  tav_client_t* client = NULL;
  tav_register_info info;
  tav_http_request_t* request = NULL;
  tav_http_response_t* response = NULL;
  tav_unit_env_t* env = NULL;
  tav_http_proxy_t* proxy = NULL;
  tav_http_proxy_t new_proxy = {"http://proxy.test:8080", "", "localhost,127.0.0.1"};
  tav_upstream_status_t upstream;
  unsigned char registered = 0;
  char text[512];
  unsigned int required = 0;
  int status = 0;

  printf("service operations\n");
  if (!check("connect with single sign-on", tav_connect_sso(&client))) return;
  check("server location", tav_client_get_server_location(client, text, sizeof text, &required));
  printf("        location: %s\n", text);
  check("agent id", tav_client_get_server_id(client, text, sizeof text, &required));
  printf("        agent id: %s\n", text);

  /* Clears the whole record first, so that any field not assigned below is zero rather than stack
     garbage. */
  memset(&info, 0, sizeof info);
  info.server = "https://management.test";
  info.server_type = TAV_SERVER_TYPE_ON_PREMISES;
  info.tenant_id = "tenant-1";
  check("register with user credentials", tav_client_register_basic(client, user, password, &info));
  check("is registered", tav_client_get_is_registered(client, &registered));
  printf("        registered: %d\n", registered);
  check("registration server", tav_client_registration_get_server_address(client, text, sizeof text, &required));
  printf("        server: %s\n", text);
  check("gateway address", tav_client_registration_get_zmq_gateway_address(client, text, sizeof text, &required));
  printf("        gateway: %s\n", text);
  check("upstream status", tav_client_get_upstream_status(client, &upstream));
  printf("        online %d, connected %d\n", upstream.online, upstream.connected);

  if (check("build GET /echo/hello", tav_http_request_alloc("GET", "/echo/hello", NULL, 0, &request))) {
    /* The response is freed only when the round trip succeeded, while the request is freed either
       way because it was built before. */
    if (check("round trip", tav_client_http_roundtrip(client, request, &response))) {
      tav_http_response_get_status_code(response, &status);
      printf("        status %d\n", status);
      tav_http_response_get_body(response, show_body, NULL);
      tav_http_response_free(response);
    }
    tav_http_request_free(request);
  }

  /* Success alone does not promise a record, so the pointer is tested too. The && makes check()
     run first and fill env before the test reads it. */
  if (check("unit environment", tav_client_get_env(client, &env)) && env != NULL) {
    printf("        temp directory: %s\n", env->temp_directory);
    tav_env_free(env);
  }
  check("change proxy settings", tav_client_set_proxy_config(client, &new_proxy));
  /* Reads the settings back into a separate record, so the printed values come from the library
     and not from new_proxy. */
  if (check("read proxy settings", tav_client_get_proxy_config(client, &proxy))) {
    printf("        http %s, https '%s', no proxy %s\n", proxy->http_proxy, proxy->https_proxy, proxy->no_proxy);
    tav_proxy_free(proxy);
  }
  check("report the unit ready on port 8080", tav_client_notify_ready(client, 8080));
  check("unregister", tav_client_unregister(client, 0));
  /* Asked a second time so that the output shows the registration state on both sides of the
     unregister call. */
  check("is registered", tav_client_get_is_registered(client, &registered));
  printf("        registered: %d\n", registered);
  check("destroy", tav_client_destroy(client));
}

static void serverless(const char* management_url, const char* user, const char* password) {
  tav_client_t* client = NULL;
  tav_register_info info;
  tav_http_request_t* request = NULL;
  tav_http_response_t* response = NULL;
  char text[4096];
  unsigned int required = 0;
  int status = 0;

  printf("serverless mode against the management server at %s\n", management_url);
  /* Must precede the connect, because the mode is chosen when a client is created and stays with
     its handle. */
  setenv("VEL_SERVERLESS", "1", 1);
  if (!check("create the serverless client", tav_connect_sso(&client))) return;
  check("agent id (generated and saved)", tav_client_get_server_id(client, text, sizeof text, &required));
  printf("        agent id: %s\n", text);
  /* Reads the id through the configuration functions rather than the client, so the output can be
     compared with the agent id printed just above. */
  if (check("the id in the registration file", tav_config_get_value("reg/id", text, sizeof text, &required)))
    printf("        reg/id = %s\n", text);

  memset(&info, 0, sizeof info);
  info.server = management_url;
  info.server_type = TAV_SERVER_TYPE_ON_PREMISES;
  check("register with the management server", tav_client_register_basic(client, user, password, &info));
  if (check("registration server", tav_client_registration_get_server_address(client, text, sizeof text, &required)))
    printf("        server: %s\n", text);
  if (check("saved registration", tav_config_get_value("reg/registration/server", text, sizeof text, &required)))
    printf("        reg/registration/server = %s\n", text);
  /* The token lands in the general text buffer, so only its size is printed. The buffer's 4096
     bytes must hold it whole. */
  if (check("token from the identity provider", tav_client_get_auth_token(client, NULL, text, sizeof text, &required)))
    printf("        token of %u bytes\n", required - 1);
  if (check("build GET /.ping", tav_http_request_alloc("GET", "/.ping", NULL, 0, &request))) {
    if (check("round trip to the management server", tav_client_http_roundtrip(client, request, &response))) {
      tav_http_response_get_status_code(response, &status);
      printf("        status %d\n", status);
      tav_http_response_free(response);
    }
    tav_http_request_free(request);
  }
  check("unregister", tav_client_unregister_basic(client, user, password, 0));
  check("destroy", tav_client_destroy(client));
  /* Clients created after this point no longer get the serverless mode from this variable. */
  unsetenv("VEL_SERVERLESS");
}

int main(void) {
  const char* socket_path = getenv("TAV_DEMO_SOCKET");
  const char* management_url = getenv("TAV_DEMO_MANAGEMENT_URL");
  const char* user = env_or("TAV_DEMO_USER", "demo");
  const char* password = env_or("TAV_DEMO_PASSWORD", "demo-password");

  /* Installed before anything else so that log lines from all later phases go through
     print_log_line(). */
  tav_set_log_function(print_log_line, NULL);
  tav_set_unit_name("demo-unit");
  foundation();
  if (socket_path != NULL) {
    /* The socket path has to be in place before connect_each_way() creates the first client. */
    tav_set_ipc_path(socket_path);
    tav_set_reconnection_policy(3000, NULL, NULL);
    connect_each_way(user, password);
    service_operations(user, password);
  }
  if (management_url != NULL) serverless(management_url, user, password);
  printf("%s: %d failure(s)\n", failures == 0 ? "done" : "FAILED", failures);
  return failures == 0 ? 0 : 1;
}
