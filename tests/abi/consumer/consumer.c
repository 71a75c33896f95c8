/*
 * Prints the home path, or frees the error and exits with 1.
 */
#include <stdio.h>
#include <tav.h>

int main(void) {
  char home[256];
  unsigned int required = 0;
  tav_error_t* error = tav_get_home_path(home, sizeof home, &required);
  if (error != NULL) {
    tav_error_free(error);
    return 1;
  }
  printf("home: %s\n", home);
  return 0;
}
