/* Includes the public header as strict C99, touches every record type and a few exports. */
#include <string.h>

#include "tav.h"

static unsigned char accept_all(const char* tid, const char* rn, const char* rp, const char* role, void* user) {
  (void)tid;
  (void)rn;
  (void)rp;
  (void)role;
  (void)user;
  return 1;
}

int main(void) {
  tav_register_info info;
  tav_upstream_status_t status;
  /* Compiles without complaint only while accept_all matches the callback type; the function is
     never called. */
  tav_scope_callback_t scope = accept_all;
  char buffer[64];
  unsigned int required = 0;
  tav_error_t* error;

  memset(&info, 0, sizeof info);
  memset(&status, 0, sizeof status);
  info.server_type = TAV_SERVER_TYPE_ON_PREMISES;
  (void)scope;

  if (tav_error_free(NULL) != 0) return 1;
  /* A size of 0 must give the too-small error, even though the buffer pointer is valid. */
  error = tav_get_home_path(buffer, 0, &required);
  if (error == NULL || error->code != TAV_ERROR_BUFFER_TOO_SMALL) return 2;
  tav_error_free(error);
  error = tav_get_home_path(buffer, sizeof buffer, &required);
  if (error != NULL) return 3;
  /* Still 0 from the memset, so getting this far exits with success. */
  return status.online;
}
