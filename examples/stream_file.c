/* stream_file: moves a file of any size through the agent-core service without holding it
 * in memory. "put" sends the file as the body of a PUT, read through a body source; "get"
 * saves the body of a GET into the file, through a response sink.
 *
 *   cc -std=c99 stream_file.c $(pkg-config --cflags --libs tav) -o stream_file
 *   ./stream_file put PATH FILE
 *   ./stream_file get PATH FILE
 *
 * The library may send a request more than once (a retry, a reconnection, a refreshed
 * token), so the source reads the file at the offset it is asked for, with pread(2), and
 * the sink starts the file over when it is told that an attempt begins. "get" writes to a
 * temporary file beside FILE and renames it only once a 2xx reply has arrived whole, so
 * that a failed download never replaces what FILE held. */
#define _XOPEN_SOURCE 700

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tav.h>

/* Prints a failed call's record and releases it. */
static int report(const char* what, tav_error_t* error) {
  fprintf(stderr, "stream_file: %s: code %d: %s\n", what, error->code, error->message ? error->message : "");
  tav_error_free(error);
  return 1;
}

/* The body source: pread, again from offset 0 on every attempt. -1 aborts the round trip. */
static long long read_file(void* user_data, long long offset, void* buffer, size_t size) {
  const int fd = *(const int*)user_data;
  for (;;) {
    const ssize_t got = pread(fd, buffer, size, (off_t)offset);
    if (got >= 0) return got;
    if (errno != EINTR) return -1;
  }
}

/* The response sink: data NULL and size 0 announce a new attempt, which starts the file
 * over; non-zero aborts the round trip. */
static int write_file(void* user_data, long long offset, const void* data, size_t size) {
  const int fd = *(const int*)user_data;
  if (data == NULL) return ftruncate(fd, 0) == 0 ? 0 : 1;
  const char* bytes = data;
  while (size > 0) {
    const ssize_t put = pwrite(fd, bytes, size, (off_t)offset);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return 1;
    bytes += put;
    offset += put;
    size -= (size_t)put;
  }
  return 0;
}

static void print_body(const void* body, unsigned int length, void* user_data) {
  (void)user_data;
  fwrite(body, 1, length, stderr);
  fputc('\n', stderr);
}

/* Runs the round trip; the status of the reply, or -1 when none came. */
static int roundtrip(tav_client_t* client, tav_http_request_t* request) {
  tav_http_response_t* response = NULL;
  tav_error_t* error = tav_client_http_roundtrip(client, request, &response);
  if (error != NULL) {
    report("round trip", error);
    return -1;
  }
  int status = 0;
  tav_error_free(tav_http_response_get_status_code(response, &status));
  if (status < 200 || status > 299) {
    /* Replies of other statuses keep their bodies in the response. */
    fprintf(stderr, "stream_file: status %d: ", status);
    tav_error_free(tav_http_response_get_body(response, print_body, NULL));
  }
  tav_error_free(tav_http_response_free(response));
  return status;
}

static int put(tav_client_t* client, const char* path, const char* file) {
  int fd = open(file, O_RDONLY | O_CLOEXEC);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0) {
    fprintf(stderr, "stream_file: %s: %s\n", file, strerror(errno));
    if (fd >= 0) close(fd);
    return 1;
  }
  tav_http_request_t* request = NULL;
  tav_error_t* error = tav_http_request_alloc("PUT", path, NULL, 0, &request);
  if (error == NULL) error = tav_http_request_set_body_source(request, (long long)info.st_size, read_file, &fd);
  int status = -1;
  if (error != NULL) {
    report("request", error);
  } else {
    status = roundtrip(client, request);
  }
  if (status >= 200 && status <= 299) printf("sent %lld bytes, status %d\n", (long long)info.st_size, status);
  tav_error_free(tav_http_request_free(request));
  close(fd);
  return status >= 200 && status <= 299 ? 0 : 1;
}

static int get(tav_client_t* client, const char* path, const char* file) {
  const size_t length = strlen(file);
  char* temporary = malloc(length + sizeof ".XXXXXX");
  if (temporary == NULL) return 1;
  memcpy(temporary, file, length);
  memcpy(temporary + length, ".XXXXXX", sizeof ".XXXXXX");
  int fd = mkstemp(temporary);
  if (fd < 0) {
    fprintf(stderr, "stream_file: %s: %s\n", temporary, strerror(errno));
    free(temporary);
    return 1;
  }
  tav_http_request_t* request = NULL;
  tav_error_t* error = tav_http_request_alloc("GET", path, NULL, 0, &request);
  if (error == NULL) error = tav_http_request_set_response_sink(request, write_file, &fd);
  int status = -1;
  if (error != NULL) {
    report("request", error);
  } else {
    status = roundtrip(client, request);
  }
  tav_error_free(tav_http_request_free(request));
  struct stat info;
  int saved = status >= 200 && status <= 299 && fsync(fd) == 0 && fstat(fd, &info) == 0;
  saved = close(fd) == 0 && saved && rename(temporary, file) == 0;
  if (saved) {
    printf("saved %lld bytes to %s, status %d\n", (long long)info.st_size, file, status);
  } else {
    if (status >= 200 && status <= 299) fprintf(stderr, "stream_file: %s: %s\n", file, strerror(errno));
    unlink(temporary);
  }
  free(temporary);
  return saved ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc != 4 || (strcmp(argv[1], "put") != 0 && strcmp(argv[1], "get") != 0)) {
    fprintf(stderr, "usage: stream_file put|get PATH FILE\n");
    return 2;
  }
  tav_client_t* client = NULL;
  tav_error_t* error = tav_connect_sso(&client);
  if (error != NULL) return report("connect", error);
  const int status = strcmp(argv[1], "put") == 0 ? put(client, argv[2], argv[3]) : get(client, argv[2], argv[3]);
  tav_error_free(tav_client_destroy(client));
  return status;
}
