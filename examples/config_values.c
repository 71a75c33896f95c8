/* config_values: reads, writes and deletes values in the service's configuration files
 * under the home directory (VELNOR_HOME, else /opt/pellmar). A key is a file name
 * ("velnor", "info", "reg", "http-proxy", "oauth"), "/" and a path of map keys, for
 * example velnor/agent/display-name.
 *
 *   cc -std=c99 config_values.c $(pkg-config --cflags --libs tav) -o config_values
 *   ./config_values get KEY | set KEY VALUE | delete KEY */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <tav.h>

/* Reads a value of any length: a first call with size 0 learns the size. Reading a value
 * makes no request, so asking for the size first costs little. */
static tav_error_t* get_value(const char* key, char** value) {
  unsigned int required = 0;
  char none[1];
  tav_error_t* error = tav_config_get_value(key, none, 0, &required);
  if (error == NULL || error->code != TAV_ERROR_BUFFER_TOO_SMALL) return error;
  tav_error_free(error);
  *value = malloc(required);
  if (*value == NULL) {
    fprintf(stderr, "config_values: out of memory\n");
    exit(1);
  }
  error = tav_config_get_value(key, *value, required, &required);
  if (error != NULL) {
    free(*value);
    *value = NULL;
  }
  return error;
}

int main(int argc, char** argv) {
  tav_error_t* error = NULL;
  if (argc == 3 && strcmp(argv[1], "get") == 0) {
    char* value = NULL;
    error = get_value(argv[2], &value);
    if (error == NULL) printf("%s\n", value);
    free(value);
  } else if (argc == 4 && strcmp(argv[1], "set") == 0) {
    error = tav_config_set_value(argv[2], argv[3]);
  } else if (argc == 3 && strcmp(argv[1], "delete") == 0) {
    error = tav_config_delete_value(argv[2]);
  } else {
    fprintf(stderr, "usage: config_values get KEY | set KEY VALUE | delete KEY\n");
    return 2;
  }
  if (error != NULL) {
    fprintf(stderr, "config_values: code %d: %s\n", error->code, error->message ? error->message : "");
    tav_error_free(error);
    return 1;
  }
  return 0;
}
