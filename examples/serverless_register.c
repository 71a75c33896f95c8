/* serverless_register: registers the agent with its management server without the
 * agent-core service. Setting VEL_SERVERLESS to a non-zero number before connecting gives
 * the serverless client, which keeps the registration in the service's configuration
 * files under the home directory (VELNOR_HOME, else /opt/pellmar).
 *
 *   cc -std=c99 serverless_register.c $(pkg-config --cflags --libs tav) -o serverless_register
 *   ./serverless_register SERVER_URL USER < password-file
 *
 * The password is read from standard input: a password on the command line would show in
 * the process list. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <tav.h>

static int report(const char* what, tav_error_t* error) {
  fprintf(stderr, "serverless_register: %s: code %d: %s\n", what, error->code, error->message ? error->message : "");
  tav_error_free(error);
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: serverless_register SERVER_URL USER < password-file\n");
    return 2;
  }
  char password[512];
  if (fgets(password, sizeof password, stdin) == NULL) {
    fprintf(stderr, "serverless_register: no password on standard input\n");
    return 2;
  }
  password[strcspn(password, "\r\n")] = '\0';

  /* The mode is chosen when a client is created and stays with the handle. */
  setenv("VEL_SERVERLESS", "1", 1);
  tav_client_t* client = NULL;
  tav_error_t* error = tav_connect_sso(&client);
  if (error != NULL) return report("create the serverless client", error);

  int status = 0;
  char text[4096];
  unsigned int required = 0;
  error = tav_client_get_server_id(client, text, sizeof text, &required);
  if (error != NULL) {
    status = report("agent id", error);
    goto done;
  }
  printf("agent id %s\n", text);

  tav_register_info info;
  memset(&info, 0, sizeof info);
  info.server = argv[1];
  /* TAV_SERVER_TYPE_CLOUD first looks the account up to find the user's server. */
  info.server_type = TAV_SERVER_TYPE_ON_PREMISES;
  error = tav_client_register_basic(client, argv[2], password, &info);
  memset(password, 0, sizeof password);
  if (error != NULL) {
    status = report("register", error);
    goto done;
  }
  error = tav_client_registration_get_server_address(client, text, sizeof text, &required);
  if (error != NULL) {
    status = report("registration", error);
    goto done;
  }
  printf("registered with %s\n", text);
  error = tav_client_get_auth_token(client, NULL, text, sizeof text, &required);
  if (error != NULL) {
    status = report("token", error);
    goto done;
  }
  printf("token of %u bytes from the identity provider\n", required - 1);

done:
  tav_error_free(tav_client_destroy(client));
  return status;
}
