/* minimal_unit: the smallest complete unit. It connects to the agent-core service with
 * single sign-on, asks whether the service is there and obtains an access token.
 *
 *   cc -std=c99 minimal_unit.c $(pkg-config --cflags --libs tav) -o minimal_unit
 *   ./minimal_unit [SCOPE]
 *
 * The service is found through its home directory: VELNOR_HOME, else /opt/pellmar. */
#include <stdio.h>

#include <tav.h>

/* Prints a failed call's record and releases it. */
static int report(const char* what, tav_error_t* error) {
  fprintf(stderr, "minimal_unit: %s: code %d: %s\n", what, error->code, error->message ? error->message : "");
  tav_error_free(error);
  return 1;
}

int main(int argc, char** argv) {
  const char* scope = argc > 1 ? argv[1] : NULL;
  tav_client_t* client = NULL;
  tav_error_t* error = tav_connect_sso(&client);
  if (error != NULL) return report("connect", error);
  printf("connected\n");

  int status = 0;
  error = tav_client_ping(client);
  if (error != NULL) {
    status = report("ping", error);
  } else {
    printf("the service answers\n");
    /* Every call for a token makes a request, so pass a buffer large enough for one
     * instead of asking for the size first. */
    char token[8192];
    unsigned int required = 0;
    error = tav_client_get_auth_token(client, scope, token, sizeof token, &required);
    if (error != NULL) {
      status = report("token", error);
    } else {
      /* A token is a secret: show its size, not the token. */
      printf("token of %u bytes%s%s\n", required - 1, scope ? " for scope " : "", scope ? scope : "");
    }
  }
  tav_error_free(tav_client_destroy(client));
  return status;
}
