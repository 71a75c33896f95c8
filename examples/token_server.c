/* token_server: the part of a server that checks the tokens its clients present. It reads
 * one token per line from standard input, as a server takes them from the Authorization
 * lines of incoming requests, and verifies each against the service's published keys.
 * A token is accepted only when one entry of its scope names TENANT with ROLE.
 *
 *   cc -std=c99 token_server.c $(pkg-config --cflags --libs tav) -o token_server
 *   ./token_server TENANT ROLE < tokens
 *
 * It prints "accepted" or "rejected: ..." for each line. */
#include <stdio.h>
#include <string.h>

#include <tav.h>

struct wanted {
  const char* tenant;
  const char* role;
};

/* Called once per scope entry of a token whose signature and times are valid; non-zero
 * accepts the entry. */
static unsigned char scope_fits(const char* tid, const char* rn, const char* rp, const char* role, void* user_data) {
  const struct wanted* wanted = user_data;
  (void)rn;
  (void)rp;
  return strcmp(tid, wanted->tenant) == 0 && strcmp(role, wanted->role) == 0;
}

/* Library log lines belong in the server's own log, here standard error; by default they
 * would go to standard output. */
static void log_line(const char* line, void* user_data) {
  (void)user_data;
  fprintf(stderr, "%s\n", line);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: token_server TENANT ROLE < tokens\n");
    return 2;
  }
  struct wanted wanted = {argv[1], argv[2]};
  tav_set_log_function(log_line, NULL);

  tav_client_t* client = NULL;
  tav_error_t* error = tav_connect_sso(&client);
  if (error != NULL) {
    fprintf(stderr, "token_server: connect: code %d: %s\n", error->code, error->message ? error->message : "");
    tav_error_free(error);
    return 1;
  }

  static char line[16384];
  while (fgets(line, sizeof line, stdin) != NULL) {
    size_t length = strcspn(line, "\r\n");
    if (length == 0) continue;
    error = tav_client_verify_auth_token(client, line, (unsigned int)length, scope_fits, &wanted);
    if (error == NULL) {
      printf("accepted\n");
    } else {
      /* The reason goes to the server's log, never back to the client that sent the token. */
      printf("rejected: code %d: %s\n", error->code, error->message ? error->message : "");
      tav_error_free(error);
    }
    fflush(stdout);
  }
  tav_error_free(tav_client_destroy(client));
  return 0;
}
