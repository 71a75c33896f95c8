/* tav_config: reads, writes and deletes values in the agent-core service's configuration
 * files, e.g.
 *   tav_config get velnor/tls/insecure-skip-verify
 *   tav_config set reg/registration/server https://example.test
 *   tav_config delete http-proxy/no-proxy
 * The home directory is $VELNOR_HOME or /opt/pellmar, or the one given with --home. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tav.h"

static int usage(void) {
  fprintf(stderr, "usage: tav_config [--home DIR] get KEY | set KEY VALUE | delete KEY\n");
  return 2;
}

static int report(tav_error_t* error) {
  if (error == NULL) return 0;
  fprintf(stderr, "tav_config: error %d: %s\n", error->code, error->message ? error->message : "");
  tav_error_free(error);
  return 1;
}

static int get_value(const char* key) {
  char probe[1];
  unsigned int required = 0;
  tav_error_t* error = tav_config_get_value(key, probe, 0, &required);
  char* value;
  if (error == NULL || error->code != TAV_ERROR_BUFFER_TOO_SMALL) return report(error);
  tav_error_free(error);
  value = malloc(required);
  if (value == NULL) {
    fprintf(stderr, "tav_config: out of memory\n");
    return 1;
  }
  error = tav_config_get_value(key, value, required, &required);
  if (error == NULL) printf("%s\n", value);
  free(value);
  return report(error);
}

int main(int argc, char** argv) {
  int first = 1;
  if (argc > 2 && strcmp(argv[1], "--home") == 0) {
    if (report(tav_set_home(argv[2])) != 0) return 1;
    first = 3;
  }
  if (argc - first == 2 && strcmp(argv[first], "get") == 0) return get_value(argv[first + 1]);
  if (argc - first == 3 && strcmp(argv[first], "set") == 0)
    return report(tav_config_set_value(argv[first + 1], argv[first + 2]));
  if (argc - first == 2 && strcmp(argv[first], "delete") == 0) return report(tav_config_delete_value(argv[first + 1]));
  return usage();
}
