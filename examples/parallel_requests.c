/* parallel_requests: one client shared by several threads. Each thread sends round trips
 * of its own through the client; then every thread sends one request that may take long,
 * and the main thread ends them all with tav_client_abort_all(), as a program does when it
 * shuts down.
 *
 *   cc -std=c99 -pthread parallel_requests.c $(pkg-config --cflags --libs tav) -o parallel_requests
 *   ./parallel_requests PATH [SLOW_PATH]
 *
 * PATH and SLOW_PATH are paths at the service's location, for example /echo/hello. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdio.h>
#include <time.h>

#include <tav.h>

enum { kThreads = 4, kRounds = 5 };

struct worker {
  const tav_client_t* client;
  const char* path;
  int rounds;
  int succeeded; /* round trips that got a reply */
  int aborted;   /* round trips that ended with code 12 */
  int failed;    /* other failures */
};

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static int running = 0;

static void* work(void* argument) {
  struct worker* worker = argument;
  for (int i = 0; i < worker->rounds; ++i) {
    tav_http_request_t* request = NULL;
    tav_http_response_t* response = NULL;
    tav_error_t* error = tav_http_request_alloc("GET", worker->path, NULL, 0, &request);
    if (error == NULL) error = tav_client_http_roundtrip(worker->client, request, &response);
    if (error == NULL) {
      ++worker->succeeded;
      tav_http_response_free(response);
    } else {
      if (error->code == TAV_ERROR_ABORTED) {
        ++worker->aborted;
      } else {
        ++worker->failed;
      }
      tav_error_free(error);
    }
    if (request != NULL) tav_http_request_free(request);
  }
  pthread_mutex_lock(&lock);
  --running;
  pthread_mutex_unlock(&lock);
  return NULL;
}

/* Runs one worker per thread on the path; with abort set, the main thread aborts until
 * every worker is done. Returns the number of workers that could not be started. */
static int run(const tav_client_t* client, const char* path, int rounds, int abort, struct worker* workers) {
  pthread_t threads[kThreads];
  int started = 0;
  running = kThreads;
  for (int i = 0; i < kThreads; ++i) {
    struct worker fresh = {client, path, rounds, 0, 0, 0};
    workers[i] = fresh;
    if (pthread_create(&threads[i], NULL, work, &workers[i]) != 0) break;
    ++started;
  }
  pthread_mutex_lock(&lock);
  running -= kThreads - started;
  pthread_mutex_unlock(&lock);
  if (abort) {
    /* An abort ends what is in flight at that moment; a request that starts just after it
     * is not affected. So a shutdown keeps aborting until every worker is out. */
    const struct timespec pause = {0, 20 * 1000 * 1000};
    for (;;) {
      pthread_mutex_lock(&lock);
      int left = running;
      pthread_mutex_unlock(&lock);
      if (left == 0) break;
      tav_error_free(tav_client_abort_all(client));
      nanosleep(&pause, NULL);
    }
  }
  for (int i = 0; i < started; ++i) pthread_join(threads[i], NULL);
  return kThreads - started;
}

static void print_totals(const char* what, const struct worker* workers) {
  int succeeded = 0, aborted = 0, failed = 0;
  for (int i = 0; i < kThreads; ++i) {
    succeeded += workers[i].succeeded;
    aborted += workers[i].aborted;
    failed += workers[i].failed;
  }
  printf("%s: %d replies, %d aborted, %d failed\n", what, succeeded, aborted, failed);
}

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: parallel_requests PATH [SLOW_PATH]\n");
    return 2;
  }
  tav_client_t* client = NULL;
  tav_error_t* error = tav_connect_sso(&client);
  if (error != NULL) {
    fprintf(stderr, "parallel_requests: connect: code %d: %s\n", error->code, error->message ? error->message : "");
    tav_error_free(error);
    return 1;
  }
  struct worker workers[kThreads];
  int status = 0;
  if (run(client, argv[1], kRounds, 0, workers) != 0) status = 1;
  print_totals("round trips", workers);
  if (argc == 3) {
    if (run(client, argv[2], 1, 1, workers) != 0) status = 1;
    print_totals("slow requests", workers);
  }
  /* Only destroy the client once no thread uses it any more. */
  tav_error_free(tav_client_destroy(client));
  return status;
}
