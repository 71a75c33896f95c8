/*
 * libtav: client library for units running beside the velnor agent-core service.
 *
 * Rules that hold for every export below unless its comment says otherwise:
 *
 *  - Every export returns a tav_error_t*, NULL on success. A non-NULL record belongs
 *    to the caller, who releases it with tav_error_free().
 *  - A NULL pointer where one is not allowed gives TAV_ERROR_NULL_POINTER (1) and a bad
 *    value TAV_ERROR_INVALID_ARGUMENT (6), before anything else happens and without a log
 *    line.
 *  - Output pointers are left untouched when a call fails.
 *  - Strings come back by the buffer/size/required convention: the caller passes a
 *    buffer, its size and a pointer that receives the required size (length + 1). A
 *    buffer that is too small gives TAV_ERROR_BUFFER_TOO_SMALL (11) after the required
 *    size was written; pass size 0 to learn the size. The buffer must still not be NULL:
 *    a NULL buffer gives TAV_ERROR_NULL_POINTER (1), whatever the size.
 *  - Every record the library hands out is owned by the caller and released with its
 *    matching export.
 *  - The library starts no threads and needs no initialisation or clean-up call: nothing
 *    runs when it is loaded except setting up the defaults of the settings, and every
 *    export runs to completion on the caller's thread. Settings are meant to be set
 *    before clients are created; the client exports may be called from several threads
 *    on one handle.
 *  - No export keeps a pointer to a caller's string or record: what it needs later
 *    (settings, credentials of a connect export, request fields, key pairs) it copies, so
 *    the caller may free or reuse its own once the call returned. user_data pointers are
 *    kept as given and must stay valid for as long as their callback can be called.
 *  - A time-out limits one attempt, that is one HTTP exchange; none is set by default. The
 *    time budget of the retry policy in force bounds the whole call: the request's own
 *    policy, else the client's, else the global retry policy, each only when its budget is
 *    not 0, and finally the global reconnection policy (15000 ms by default). No retry
 *    starts once the budget is spent and the waits between attempts are cut to what
 *    remains of it; only the first delay a server asks for with Retry-After is honoured in
 *    full. A call queued at the concurrency limit waits no longer than the budget's rest
 *    either: it then fails with code 3, a time-out (tav_error_timed_out()), and is not
 *    retried. An exchange the library makes on its own behalf (location, client registration,
 *    tokens, the key set) is also cut off when the budget's rest runs out (at least 1000 ms);
 *    a round trip of the caller's own runs until its time-out, so without one a server
 *    that never answers holds it until tav_client_abort_all() ends it. In serverless mode a
 *    failed attempt is not retried, except once after a 401 with a fresh token, and
 *    tav_client_abort_all() is not offered: give such requests a time-out.
 *  - Secrets (passwords, client secrets, tokens, private keys) never reach a log line or
 *    an error message.
 *
 * Error codes are append-only: they are never renumbered or removed.
 *
 * Operating contract:
 *
 *  - Threads. On one handle, every tav_client_* export may run on several threads at once,
 *    except tav_client_destroy(), tav_client_set_retry_policy() and
 *    tav_client_set_reconnection_policy(), which must run alone. The tav_set_* settings
 *    must not race with any other call. Request and response handles are not shared while
 *    one thread changes or frees them; key pairs may be read by many threads at once.
 *  - A client must not be destroyed while a call on it runs, nor used once destroy began.
 *  - fork(): create clients after fork, in the process that uses them. A handle made before
 *    a fork belongs to the parent: the child neither uses nor destroys it. The
 *    configuration exports (tav_config_*, and the proxy exports without a client) need no
 *    handle and may be called in the child, even when another thread of the parent was
 *    saving at the fork: the child inherits none of the parent's file locks, and the
 *    parent's saves never wait for a child. Every descriptor the library opens is
 *    close-on-exec.
 *  - Callbacks (log, retry, progress, header, body, body source, response sink, scope,
 *    token) must return normally: no C++
 *    exception and no longjmp may leave them, since either would cross C frames of the
 *    library and of libcurl. They must not call back into the same handle: they may run
 *    while that call holds one of its locks or a request slot. The token callback
 *    (tav_client_set_token_callback()) is the exception: it runs outside every lock.
 *  - tav_client_abort_all() ends the requests in flight and the waits between attempts of
 *    the client's calls, which fail with code 12. Calls queued at the concurrency limit are
 *    not ended and go on; should their attempt fail, they end with code 12 instead of
 *    waiting to retry.
 *  - The library never changes signal dispositions, the umask, the environment, the
 *    working directory or the C library's random state (rand/srand).
 *  - Running out of memory. When an allocation fails, in the library or inside libcurl,
 *    OpenSSL or yaml-cpp, the export returns code 2 (TAV_ERROR_NO_MEMORY) or, where
 *    the step could finish without it, succeeds; it does not crash, frees what it
 *    allocated, writes no configuration file cut short, and the handle works afterwards.
 *    Exceptions: libcurl and OpenSSL report some of their own failed allocations as other
 *    failures, which the library cannot tell apart: a host that "could not be resolved"
 *    (code 3, or 7 in serverless mode), a request sent without its query (the service's
 *    refusal), an OpenSSL failure or a signature that "does not verify" (codes 7 and 9).
 *    A failed allocation inside libcurl's transfer is code 2 and not retried.
 *    The library's cryptography (key pairs, token verification) runs in an OpenSSL context
 *    of its own, built and checked at its first use: when that first use runs out of
 *    memory, the next call builds it again. Only what OpenSSL sets up once for the whole
 *    process it never repeats: should that fail, the call returns code 2 and every later
 *    one code 7, saying so.
 */
#ifndef TAV_H
#define TAV_H

#include <stddef.h>

/* Version of this header. tav_version() gives the version of the library actually linked,
 * so that a program can check it runs against what it was built for. */
#define TAV_VERSION_MAJOR 0
#define TAV_VERSION_MINOR 1
#define TAV_VERSION_PATCH 0
#define TAV_VERSION "0.1.0"

#if defined(TAV_BUILDING_LIBRARY)
#define TAV_API __attribute__((visibility("default")))
#else
#define TAV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------------------
 * Errors
 * ------------------------------------------------------------------------------------ */

/* X(code, name, default text). The single table behind the enum and the default texts. */
#define TAV_ERROR_CODES(X)                                                 \
  X(0, TAV_OK, "No error")                                                 \
  X(1, TAV_ERROR_NULL_POINTER, "A null pointer was passed as an argument") \
  X(2, TAV_ERROR_NO_MEMORY, "Not enough memory")                           \
  X(3, TAV_ERROR_CONNECTION, "Connection error")                           \
  X(4, TAV_ERROR_BAD_RESPONSE, "Server returned an incorrect response")    \
  X(5, TAV_ERROR_CREDENTIALS, "Incorrect credentials")                     \
  X(6, TAV_ERROR_INVALID_ARGUMENT, "Invalid argument is provided")         \
  X(7, TAV_ERROR_INTERNAL, "Internal error has occured")                   \
  X(8, TAV_ERROR_NOT_IMPLEMENTED, "Method is not implemented yet")         \
  X(9, TAV_ERROR_TOKEN_SIGNATURE, "Token signature is invalid")            \
  X(10, TAV_ERROR_TOKEN_VERIFICATION, "Token's verification failed")       \
  X(11, TAV_ERROR_BUFFER_TOO_SMALL, "Passed buffer is too small")          \
  X(12, TAV_ERROR_ABORTED, "Operation was aborted by from client's side")  \
  X(13, TAV_ERROR_UNSUPPORTED_PROTOCOL, "")                                \
  X(14, TAV_ERROR_NOT_REGISTERED, "")                                      \
  X(15, TAV_ERROR_SERVER, "Internal server error has occured")             \
  X(16, TAV_ERROR_CLIENT_REQUEST, "")

#define TAV_ERROR_ENUM_ENTRY(code, name, text) name = code,
typedef enum tav_error_code { TAV_ERROR_CODES(TAV_ERROR_ENUM_ENTRY) } tav_error_code;
#undef TAV_ERROR_ENUM_ENTRY

/* The record every fallible export returns. All strings are owned by the record and may
 * be NULL. */
typedef struct tav_error_t {
  int code;            /* one of tav_error_code */
  int http_status;     /* status of the failed HTTP reply, 0 when none */
  char* message;       /* what went wrong */
  char* domain;        /* error domain reported by the server */
  char* server_code;   /* error code string reported by the server */
  char* debug_message; /* server's debug text */
} tav_error_t;

/**
 * Frees an error record and its strings. When memory ran out so far that not even a record
 * could be built, exports return one shared, static record with code 2; it is released
 * here like any other (and kept), and must not be changed.
 * @param error record to free; may be NULL.
 * @return 1 when a record was freed, 0 for NULL.
 */
TAV_API unsigned char tav_error_free(tav_error_t* error);

/**
 * Names an error code as it is spelled in tav_error_code, e.g. "TAV_ERROR_CONNECTION" for 3
 * (useful where the default text is empty, as for codes 13, 14 and 16).
 * @return a static string; NULL for a code outside the table. Never fails otherwise.
 */
TAV_API const char* tav_error_code_name(int code);

/**
 * Tells whether a failure was a time-out: an attempt that ran out of its time-out
 * (tav_set_timeout(), tav_http_request_set_timeout()), or an exchange of the library's own
 * cut off when what its retry budget left ran out, or a call whose budget ended while it
 * was queued at the concurrency limit. Such records carry code 3 (7 for some
 * exchanges of the serverless client), like any other failed connection; this tells them
 * apart without a change of the record's layout. Also for the record a retry callback
 * receives.
 * @param error a record returned by the library; may be NULL.
 * @return 1 for a time-out; 0 otherwise, and for NULL. Never fails.
 */
TAV_API unsigned char tav_error_timed_out(const tav_error_t* error);

/** The run-time version "MAJOR.MINOR.PATCH" of the linked library (a static string, the
 *  TAV_VERSION it was built with). Never fails. */
TAV_API const char* tav_version(void);

/* ------------------------------------------------------------------------------------
 * Settings, logging and home path
 *
 * Process-wide; meant to be set once at start-up, before clients are created. The
 * setters take no lock and must not race with client operations.
 * ------------------------------------------------------------------------------------ */

/** Receives every delivered log line (NUL-terminated, valid during the call only). May be
 *  called from any thread that calls into the library. */
typedef void (*tav_log_callback_t)(const char* line, void* user_data);

/** Asked after a failed attempt that is not retried automatically. @p error is valid only
 *  during the call; @p elapsed_ms counts from the first attempt. Non-zero asks for another
 *  attempt. */
typedef unsigned char (*tav_retry_callback_t)(const tav_error_t* error, unsigned int elapsed_ms, void* user_data);

/** Sets the home directory (default: $VELNOR_HOME, else "/opt/pellmar"). The string is
 *  copied. @return NULL, or code 1 when @p path is NULL. */
TAV_API tav_error_t* tav_set_home(const char* path);

/** Sets the path of the service's UNIX socket (default: home + "/var/run/velnor/velnor.sock").
 *  The string is copied. Read when a connection is created.
 *  @return NULL, or code 1 when @p path is NULL. */
TAV_API tav_error_t* tav_set_ipc_path(const char* path);

/** Sets the unit name sent to the service and used for unit operations. The string is
 *  copied. The environment variable VELNOR_CONNECT_UNIT_NAME, when set, takes its place in
 *  what is sent to the service. @return NULL, or code 1 when @p name is NULL. */
TAV_API tav_error_t* tav_set_unit_name(const char* name);

/** Sets the log sink. A NULL @p callback restores standard output. @p user_data is kept as
 *  given and passed to every call. Never fails. */
TAV_API tav_error_t* tav_set_log_function(tav_log_callback_t callback, void* user_data);

/** Sets the log level: 0 error (default), 1 warning, 2 information, 3 debug.
 *  @return NULL, or code 6 for a value outside 0..3 (the level is kept). */
TAV_API tav_error_t* tav_set_log_level(int level);

/** Turns TLS peer verification of the agent transport on (non-zero, default) or off.
 *  Never fails. */
TAV_API tav_error_t* tav_set_tls_verify_peer(unsigned char verify);

/** Sets the limit of concurrent requests per connection (default 32), read when a
 *  connection is created. A limit of 0 is treated as 1. A call queued at the limit waits
 *  for its turn no longer than its retry budget. Never fails. */
TAV_API tav_error_t* tav_set_max_concurrent_requests(unsigned short count);

/** Sets the global retry policy (default budget 0: not set). @p callback and
 *  @p user_data may be NULL. Never fails. */
TAV_API tav_error_t* tav_set_retry_policy(unsigned int time_budget_ms, tav_retry_callback_t callback, void* user_data);

/** Sets the global reconnection policy (default budget 15000 ms), used when a client is
 *  created and as the last fallback of every operation. @p callback and @p user_data may
 *  be NULL. Never fails. */
TAV_API tav_error_t* tav_set_reconnection_policy(unsigned int time_budget_ms, tav_retry_callback_t callback,
                                                 void* user_data);

/** Sets the time-out of one attempt of requests that carry none of their own (0: no
 *  limit, default). Retries within the policy's budget may make a call last longer. The
 *  requests the library makes on its own behalf (location discovery, client registration,
 *  token requests, the key set, ...) are in any case bounded by what remains of the retry
 *  budget they run under, though never by less than 1000 ms, and by this time-out when it
 *  is shorter; the caller's own round trips get this time-out alone. Never fails. */
TAV_API tav_error_t* tav_set_timeout(unsigned int time_out_ms);

/** Copies the resolved home directory out (string-out convention).
 *  @return NULL; code 1 for a NULL @p buffer or @p required; code 11 when too small. */
TAV_API tav_error_t* tav_get_home_path(char* buffer, unsigned int size, unsigned int* required);

/* ------------------------------------------------------------------------------------
 * Aborting the calls of one thread
 *
 * tav_client_abort_all() ends every call on one client. An abort handle ends the calls of
 * one thread instead, whatever they are: connects (also while they wait between attempts),
 * requests, key-set fetches, registrations, and configuration calls waiting for a file's
 * lock. A program that runs a call on a worker thread binds a handle to that thread and
 * fires it from another one; a language binding does so to end a call at once when the user
 * presses Ctrl-C.
 *
 * Once fired, the handle ends every call of the thread it is bound to that is exchanging or
 * waiting (for a reply, at the concurrency limit, between attempts, for a reconnection of
 * another thread, for a configuration file's lock), at once and with code 12, without a
 * retry; a call of that thread that would begin such an exchange or wait ends so too, until
 * the handle is reset. Calls of other threads go on. Not ended: a call of the serverless
 * client that waits for another thread's exchange on the same client (it ends when that
 * exchange does), and key generation.
 * ------------------------------------------------------------------------------------ */

typedef struct tav_abort tav_abort_t;

/** Makes an abort handle, not fired and bound to no thread.
 *  @param[out] out the new handle, freed with tav_abort_free().
 *  @return NULL; code 1 for NULL; code 2 when out of memory. */
TAV_API tav_error_t* tav_abort_new(tav_abort_t** out);

/** Frees an abort handle. One still bound to a thread stays in force there until the
 *  thread binds another one or ends. @return NULL, or code 1 for NULL. */
TAV_API tav_error_t* tav_abort_free(tav_abort_t* handle);

/** Binds @p handle to the calling thread, in place of the one bound before; NULL unbinds.
 *  A handle may be bound to several threads; a thread has at most one. Bind it while the
 *  thread runs no call of the library. @return NULL; code 2 when out of memory (the
 *  binding is as it was). */
TAV_API tav_error_t* tav_abort_bind_thread(tav_abort_t* handle);

/** Fires the handle (@p fired non-zero) or resets it (0). May be called from any thread,
 *  at any time, but not from a signal handler; firing a fired handle again does nothing.
 *  @return NULL, or code 1 for NULL. */
TAV_API tav_error_t* tav_abort_set(tav_abort_t* handle, unsigned char fired);

/* ------------------------------------------------------------------------------------
 * HTTP request and response handles
 *
 * A request may be passed to several round trips in turn. Requests and responses carry no
 * lock: do not use one from two threads while one of them changes or frees it. A request
 * that runs in several round trips at once has its callbacks (progress, body source,
 * response sink) called on each of their threads at once, with the same user_data.
 *
 * Streamed bodies. A body source (tav_http_request_set_body_source) sends a request body
 * read through a callback instead of one held in memory, and a response sink
 * (tav_http_request_set_response_sink) receives the body of a 2xx reply as it arrives
 * instead of in the response record, so that a body of any size costs no more memory than
 * libcurl's buffers. Since a round trip may take several attempts (retries, a
 * reconnection, a refreshed token), the source is read at an offset, as pread(2) reads a
 * file, and every attempt reads it again from offset 0; the sink is told when an attempt
 * begins, so that it can start over. Either callback ends the round trip at once with
 * code 12, without a retry, when it asks to abort.
 * ------------------------------------------------------------------------------------ */

typedef struct tav_http_request tav_http_request_t;
typedef struct tav_http_response tav_http_response_t;

/** Called during transfers with the low 32 bits of the transfer counters. Setting *abort
 *  to non-zero stops the transfer and ends the round trip at once with code 12, without a
 *  retry. Runs on the thread performing the round trip. */
typedef void (*tav_progress_callback_t)(unsigned int download_total, unsigned int downloaded, unsigned int upload_total,
                                        unsigned int uploaded, unsigned char* abort, void* user_data);

/** Receives one response header (both strings valid during the call only). */
typedef void (*tav_header_callback_t)(const char* name, const char* value, void* user_data);

/** Receives the response body; the bytes stay valid until the response is freed. */
typedef void (*tav_body_callback_t)(const void* body, unsigned int length, void* user_data);

/**
 * Reads the request body of a round trip, as pread(2) reads a file: stores up to @p size
 * bytes of the body, from byte @p offset on, in @p buffer and returns how many it stored.
 * Runs on the thread performing the round trip, during the round trip only.
 *  - Fewer bytes than asked for are fine: it is asked again for the rest.
 *  - 0 ends the body. With a known length it is never asked for bytes past the length, and
 *    a body that ends before its length fails the round trip with code 6.
 *  - A negative value aborts: the round trip ends at once with code 12, without a retry.
 *  - More than @p size fails the round trip with code 6.
 * Every attempt reads the body again from offset 0 (a retry, a reconnection, the attempt
 * after a token refresh, or libcurl sending the request again on a fresh connection), so
 * the same offset must give the same bytes every time.
 */
typedef long long (*tav_body_source_callback_t)(void* user_data, long long offset, void* buffer, size_t size);

/**
 * Receives the body of a round trip's 2xx reply as it arrives: @p size bytes at @p data
 * (valid during the call only), which are the body's from byte @p offset on. Returns 0 to
 * go on; any other value aborts: the round trip ends at once with code 12, without a
 * retry. Runs on the thread performing the round trip, during the round trip only.
 *  - Before every attempt it is called once with @p offset 0, @p data NULL and @p size 0:
 *    an attempt begins, and whatever an earlier one delivered is to be dropped (a file
 *    truncated, say). A non-zero return then aborts before anything is sent.
 *  - The body of a reply of any other status does not reach it: that body stays in the
 *    response record, where the library judges it (retries, token refresh, error records)
 *    and tav_http_response_get_body() gives it.
 */
typedef int (*tav_response_sink_callback_t)(void* user_data, long long offset, const void* data, size_t size);

/**
 * Builds a request.
 * @param method HTTP method, sent unchanged ("GET", "POST", "PUT", "HEAD", "DELETE", "PATCH").
 * @param path path with query, relative to the service's base address.
 * @param body @p body_length bytes (may contain NUL); may be NULL when @p body_length is 0.
 * @param[out] out the new request, freed with tav_http_request_free().
 * @return NULL; code 1 for NULL pointers; code 2 when out of memory; code 6 when a value
 *         holds CR or LF, or the path a blank or another control character ("path holds
 *         a blank or a control character at offset N"): no URL can carry it.
 */
TAV_API tav_error_t* tav_http_request_alloc(const char* method, const char* path, const char* body,
                                            unsigned int body_length, tav_http_request_t** out);

/** Frees a request. @return NULL, or code 1 for NULL. */
TAV_API tav_error_t* tav_http_request_free(tav_http_request_t* request);

/** Appends the header line name + ": " + value; a repeated name adds another line.
 *  @return NULL; code 1 for NULL pointers; code 6 when name or value holds CR or LF, or
 *  the name is empty or holds a colon. */
TAV_API tav_error_t* tav_http_request_set_header(tav_http_request_t* request, const char* name, const char* value);

/** Sets the request's own retry policy (budget 0: not set). @p callback and @p user_data
 *  may be NULL. @return NULL, or code 1 for a NULL @p request. */
TAV_API tav_error_t* tav_http_request_set_retry_policy(tav_http_request_t* request, unsigned int time_budget_ms,
                                                       tav_retry_callback_t callback, void* user_data);

/** Same as tav_http_request_set_retry_policy(). */
TAV_API tav_error_t* tav_http_request_set_reconnection_policy(tav_http_request_t* request, unsigned int time_budget_ms,
                                                              tav_retry_callback_t callback, void* user_data);

/** Sets the time-out of each attempt of the request; 0 follows the global time-out.
 *  @return NULL, or code 1 for a NULL @p request. */
TAV_API tav_error_t* tav_http_request_set_timeout(tav_http_request_t* request, unsigned int timeout_ms);

/** Sets (or, with NULL, clears) the progress callback.
 *  @return NULL, or code 1 for a NULL @p request. */
TAV_API tav_error_t* tav_http_request_set_progress_callback(tav_http_request_t* request,
                                                            tav_progress_callback_t callback, void* user_data);

/**
 * Sets the source the request body is read from, in place of a body in memory; a NULL
 * @p callback clears it (and @p length is not looked at). The body is sent with
 * "Content-Length: <length>", or with "Transfer-Encoding: chunked" when @p length is -1.
 * The source is read wherever a body given to tav_http_request_alloc() would be sent: not
 * for HEAD, nor for GET through the service.
 * @param length the body's length in bytes, or -1 when it is not known in advance.
 * @param user_data kept as given, handed to every call; may be NULL.
 * @return NULL; code 1 for a NULL @p request; code 6 for a @p length below -1, or for a
 *         request that holds a body from tav_http_request_alloc() (it would be ambiguous
 *         which one to send).
 */
TAV_API tav_error_t* tav_http_request_set_body_source(tav_http_request_t* request, long long length,
                                                      tav_body_source_callback_t callback, void* user_data);

/** Sets (or, with NULL, clears) the sink that receives the body of a 2xx reply as it
 *  arrives; the response record's body stays empty then. @p user_data is kept as given and
 *  may be NULL. @return NULL, or code 1 for a NULL @p request. */
TAV_API tav_error_t* tav_http_request_set_response_sink(tav_http_request_t* request,
                                                        tav_response_sink_callback_t callback, void* user_data);

/** Frees a response. @return NULL, or code 1 for NULL. */
TAV_API tav_error_t* tav_http_response_free(tav_http_response_t* response);

/** Stores the HTTP status. @return NULL, or code 1 for NULL pointers. */
TAV_API tav_error_t* tav_http_response_get_status_code(const tav_http_response_t* response, int* status);

/** Copies the reason phrase of the status line (the whole first line when it is not an
 *  HTTP/1.x status line). The buffer is filled as strncpy does.
 *  @return NULL; code 1 for NULL pointers; code 4 "status line is empty"; code 11. */
TAV_API tav_error_t* tav_http_response_get_status_line(const tav_http_response_t* response, char* buffer,
                                                       unsigned int size, unsigned int* required);

/** Calls @p callback for each header line of the form "name: value" with a non-empty
 *  value, in order. @p user_data may be NULL. @return NULL, or code 1 for NULL pointers. */
TAV_API tav_error_t* tav_http_response_enum_headers(const tav_http_response_t* response, tav_header_callback_t callback,
                                                    void* user_data);

/** Calls @p callback once with the body, also when it is empty. @p user_data may be NULL.
 *  @return NULL, or code 1 for NULL pointers. */
TAV_API tav_error_t* tav_http_response_get_body(const tav_http_response_t* response, tav_body_callback_t callback,
                                                void* user_data);

/* ------------------------------------------------------------------------------------
 * Key pairs
 *
 * A key pair is read-only once built: it may be used by several threads at once, but not
 * freed while another thread uses it.
 * ------------------------------------------------------------------------------------ */

typedef struct tav_keypair tav_keypair_t;

/** Generates a 2048-bit RSA key pair (exponent 65537) as PKCS#1 PEM texts.
 *  @param[out] out the new key pair, freed with tav_keypair_free().
 *  @return NULL; code 1 for NULL; code 7 when generation fails. */
TAV_API tav_error_t* tav_generate_rsa_keypair(tav_keypair_t** out);

/** Builds a key pair from two PEM texts, which are copied and not parsed here: a text
 *  that is no usable key fails only when the key pair is used. Lengths may be 0.
 *  @return NULL; code 1 for NULL pointers; code 7 when the copy fails. */
TAV_API tav_error_t* tav_load_rsa_keypair(const char* private_pem, unsigned int private_length, const char* public_pem,
                                          unsigned int public_length, tav_keypair_t** out);

/** Frees a key pair. @return NULL, or code 1 for NULL. */
TAV_API tav_error_t* tav_keypair_free(tav_keypair_t* keypair);

/** Copies the private PEM text out. Unlike other strings: *required is the exact text
 *  length and no NUL terminator is written; a caller that wants a C string allocates one
 *  byte more and terminates it.
 *  @return NULL; code 1 for NULL pointers; code 11 when too small, after *required was
 *  written. */
TAV_API tav_error_t* tav_keypair_get_private_key(const tav_keypair_t* keypair, char* buffer, unsigned int size,
                                                 unsigned int* required);

/** Copies the public PEM text out, as tav_keypair_get_private_key() does. */
TAV_API tav_error_t* tav_keypair_get_public_key(const tav_keypair_t* keypair, char* buffer, unsigned int size,
                                                unsigned int* required);

/* ------------------------------------------------------------------------------------
 * Client
 *
 * A handle is returned connected by a connect export and released with
 * tav_client_destroy(). One handle may be used from several threads at once; destroying it
 * while another thread uses it is not supported. Every client export returns code 1 for a
 * NULL handle or a NULL pointer argument not listed as allowed. Failures inside an
 * operation come back as the record of the failure (codes 3, 4, 5, 12, 14, 15, 16 and so
 * on), with one error-level log line.
 * ------------------------------------------------------------------------------------ */

typedef struct tav_client tav_client_t;

typedef enum tav_server_type { TAV_SERVER_TYPE_CLOUD = 0, TAV_SERVER_TYPE_ON_PREMISES = 1 } tav_server_type;

/** What to register; filled by the caller. */
typedef struct tav_register_info {
  const char* server;              /* management server address; must not be NULL */
  tav_server_type server_type;     /* TAV_SERVER_TYPE_CLOUD for the cloud */
  const char* zmq_public_key;      /* may be NULL */
  const char* tenant_id;           /* may be NULL */
  const char* cluster_id;          /* may be NULL */
  const char* deployment_tag;      /* may be NULL */
  const char* oauth_client_secret; /* may be NULL */
  unsigned char clean;
  const char* origin; /* may be NULL */
} tav_register_info;

/** A unit's environment; strings are never NULL. Freed with tav_env_free(). */
typedef struct tav_unit_env_t {
  char* working_directory;
  char* library_directory;
  char* log_directory;
  char* temp_directory;
  char* config_directory;
} tav_unit_env_t;

/** The agent's link to the management server; caller's storage. */
typedef struct tav_upstream_status_t {
  unsigned char online;
  unsigned char connected;
} tav_upstream_status_t;

/** The agent's registration, read whole by tav_client_get_registration(); freed with
 *  tav_registration_free(). Strings are never NULL. When @c registered is 0, every other
 *  field is 0 or "". */
typedef struct tav_registration_t {
  unsigned char registered;
  tav_server_type server_type;
  char* server_address;
  char* cluster_id;
  char* tenant_id;
  char* tenant_uuid;
  char* zmq_gateway_address; /* the messaging gateway's first address */
  char* zmq_gateway_public_key;
} tav_registration_t;

/** Proxy settings. A record returned by the library owns its strings (never NULL) and is
 *  freed with tav_proxy_free(); in a record passed in, NULL fields mean "". */
typedef struct tav_http_proxy_t {
  char* http_proxy;
  char* https_proxy;
  char* no_proxy; /* hosts separated by "," */
} tav_http_proxy_t;

/** Receives one scope entry of a verified token; strings are valid during the call only
 *  and never NULL. Non-zero accepts the entry. */
typedef unsigned char (*tav_scope_callback_t)(const char* tid, const char* rn, const char* rp, const char* role,
                                              void* user_data);

/** Told that a token the client keeps has changed (tav_client_set_token_cache()).
 *  @p scope is the scope it was obtained for, "" for the client's own token (the one it
 *  sends on its requests, also handed out for the scope NULL or ""). @p token is the new
 *  token: a secret, to be kept out of logs, messages and command lines. @p expires_at_ms
 *  is its "exp" in milliseconds since the epoch. The strings are valid during the call
 *  only and never NULL. */
typedef void (*tav_token_callback_t)(void* user_data, const char* scope, const char* token, long long expires_at_ms);

/* Connect exports. Each reads the environment variable VEL_SERVERLESS when it creates the
 * client: a value that strtol() reads as a non-zero number gives the serverless client,
 * which talks to the management server directly from the service's configuration files;
 * anything else, or no variable, gives the client of the agent-core service. The mode of a
 * handle never changes (tav_client_is_serverless tells which one a handle holds); set or
 * clear the variable before connecting. Each connect export of the service-backed client
 * blocks while the service cannot be reached, up to the reconnection policy's budget
 * (15000 ms by default); a service that accepts a request but never answers holds each
 * exchange no longer than the budget's rest (at least 1000 ms), even with no time-out set.
 * When the service's UNIX socket cannot be reached, code 3's message ends with
 * " (UNIX socket <path>: <the system's reason>)". Credentials are copied. On success
 * *out receives a new handle; on failure *out is untouched and nothing is left
 * allocated. */

/** Connects with single sign-on over the service's UNIX socket. */
TAV_API tav_error_t* tav_connect_sso(tav_client_t** out);

/** Connects with a user name and password (HTTP authentication). */
TAV_API tav_error_t* tav_connect_basic(const char* user_name, const char* password, tav_client_t** out);

/** Connects with a bearer token. */
TAV_API tav_error_t* tav_connect_token(const char* token, tav_client_t** out);

/** Connects with OAuth2 client credentials. */
TAV_API tav_error_t* tav_connect_oauth2_client_credentials(const char* client_id, const char* client_secret,
                                                           tav_client_t** out);

/** Connects with an RSA key pair. @p keypair may be NULL: the service's shared key pair of
 *  the unit is used then. The key pair is copied; the caller keeps ownership. The private
 *  text is read as OpenSSL's PEM private-key reader reads it, so other blocks such as a
 *  certificate may come before the key. Code 7 when it holds no usable private key, or one
 *  whose signatures do not verify with its own public half (a damaged key). */
TAV_API tav_error_t* tav_connect_keypair(const tav_keypair_t* keypair, tav_client_t** out);

/** Destroys a handle and its client. No operation may be running on it.
 *  @return NULL, or code 1 for NULL. */
TAV_API tav_error_t* tav_client_destroy(tav_client_t* client);

/** Stores 1 in @p serverless when the handle holds the serverless client, else 0. The mode
 *  is chosen once, when a connect export builds the client: serverless when the environment
 *  variable VEL_SERVERLESS holds a non-zero number (parsed as strtol does), otherwise the
 *  client works through the service. No request is made.
 *  @return NULL; code 1 for NULL pointers; code 6 for a handle without a client. */
TAV_API tav_error_t* tav_client_is_serverless(const tav_client_t* client, unsigned char* serverless);

/** Rediscovers the service and runs the connect method again. While another thread
 *  reconnects the same client, waits for it to finish first. Operations that fail with a
 *  connection error reconnect the same way: one that fails while another thread's
 *  reconnection runs waits for it and then retries within its own budget; only the
 *  thread that ran a failed reconnection receives its failure. Code 7 "reentrant
 *  reconnection attempt" only when a reconnection is started again from within itself. */
TAV_API tav_error_t* tav_client_reconnect(const tav_client_t* client);

/** Obtains an access token for @p scope (may be NULL: no scope). Through the service it
 *  also becomes the token the client sends from now on; the serverless client hands it out
 *  only and keeps sending the token it holds. String-out convention, but every call
 *  requests a new token, also one that only probes the size with a small buffer; a token
 *  that does not fit is dropped and the client keeps sending its previous one. Pass a
 *  buffer large enough for a token (8192 bytes, say) instead of probing first. With
 *  tav_client_set_token_cache() the token is kept instead, and calls, size probes too, hand
 *  it out without a request. */
TAV_API tav_error_t* tav_client_get_auth_token(const tav_client_t* client, const char* scope, char* buffer,
                                               unsigned int size, unsigned int* required);

/** Obtains a global token by exchanging the client's token. @p scope may be NULL.
 *  String-out convention; as with tav_client_get_auth_token(), every call, a size probe
 *  too, makes a request, unless tav_client_set_token_cache() keeps the token. */
TAV_API tav_error_t* tav_client_get_global_auth_token(const tav_client_t* client, const char* scope, char* buffer,
                                                      unsigned int size, unsigned int* required);

/**
 * Lets the client keep the tokens it obtains until @p refresh_before_ms milliseconds
 * before they expire. 0, the default, keeps nothing: every token call makes a request, as
 * described above. Otherwise:
 * - the client keeps the last token it obtained for each scope (NULL and "" are one scope:
 *   the client's own token), and for each scope of tav_client_get_global_auth_token(),
 *   with the expiry its "exp" claim gives (the payload is read, not verified: it came
 *   from the service). tav_client_get_auth_token() and
 *   tav_client_get_global_auth_token() hand out the kept token, a size probe too, without
 *   a request, while more of its life is left than @p refresh_before_ms plus a random
 *   part of up to a tenth of its lifetime (so that processes started together do not all
 *   refresh at once);
 * - after that one caller refreshes it while the others keep getting the kept token; only
 *   in its last second do they wait for the new one, no longer than the budget of the
 *   policy in force and until tav_client_abort_all() (code 12). A call that finds no
 *   token kept waits the same way when another is already obtaining one;
 * - the client's own token, the one sent on its requests, is refreshed the same way
 *   before it expires, so a request no longer needs a 401 to learn of an expiry (the
 *   refresh after a 401 stays). While the cache is on, a token obtained for a scope is
 *   handed out only: the client goes on sending its own;
 * - a token without a readable "exp" is not kept: it is handed out and the next call
 *   asks again;
 * - when a refresh fails, the kept token is handed out until its "exp", and one warning
 *   line is logged; the next attempt comes a second later at the earliest. After "exp" the
 *   call fails as it would without the cache;
 * - at most 64 tokens are kept, the client's own among them; the one used longest ago
 *   makes room. Tokens for scopes are dropped when the client obtains new OAuth2
 *   credentials (a reconnection, a registration in serverless mode).
 * Turning the cache on keeps the client's current token as its own; its first request
 * for the scope "" in tav_client_get_auth_token() asks for a new one. The serverless
 * client keeps its management-server tokens the same way (its tav_client_abort_all()
 * ends nothing: its waits end with the budget). May be called at any time, from any
 * thread; 0 drops what is kept.
 * @return NULL on success; code 1 for a NULL client; code 6 for a handle without a client.
 */
TAV_API tav_error_t* tav_client_set_token_cache(const tav_client_t* client, unsigned int refresh_before_ms);

/**
 * Calls @p callback after each token the client keeps has changed (see
 * tav_client_set_token_cache(); without the cache nothing is kept and nothing reported).
 * Global tokens of the service-backed client are kept but not reported. The callback runs
 * on the thread whose call obtained the token, once that call has left every lock of the
 * library, before it returns; changes come in the order they were made. It may call the
 * library, on this client too, but must not destroy the client. The token it receives is
 * a secret. NULL clears the callback.
 * @param user_data passed to the callback as it is; may be NULL.
 * @return NULL on success; code 1 for a NULL client; code 6 for a handle without a client.
 */
TAV_API tav_error_t* tav_client_set_token_callback(const tav_client_t* client, tav_token_callback_t callback,
                                                   void* user_data);

/** Copies the client's OAuth2 client id out. String-out convention. */
TAV_API tav_error_t* tav_client_get_oauth2_client_id(const tav_client_t* client, char* buffer, unsigned int size,
                                                     unsigned int* required);

/** Copies the client's OAuth2 client secret out. String-out convention. */
TAV_API tav_error_t* tav_client_get_oauth2_client_secret(const tav_client_t* client, char* buffer, unsigned int size,
                                                         unsigned int* required);

/**
 * Verifies a token against the service's published keys (RS256), its time claims and,
 * when @p callback is not NULL, its scope.
 * @param token the first @p token_length bytes are the token (no NUL needed).
 * @param callback may be NULL; @param user_data may be NULL.
 * @return NULL for a valid token; code 6 for a malformed token or scope; code 7 for a
 *         wrong algorithm, an expired token or a bad encoding; code 9 for a bad signature;
 *         code 10 when no key or scope entry fits; code 8 in serverless mode.
 */
TAV_API tav_error_t* tav_client_verify_auth_token(const tav_client_t* client, const char* token,
                                                  unsigned int token_length, tav_scope_callback_t callback,
                                                  void* user_data);

/**
 * Lets tav_client_verify_auth_token() keep the service's key set ("/idp/keys") for up to
 * @p max_age_ms milliseconds instead of fetching it for every token. 0, the default, keeps
 * nothing: every verification fetches the keys first. While a set is kept:
 * - the token is decoded before any fetch, so a malformed token costs no request;
 * - a token whose "kid" is not in the kept set fetches the set again at once, but at most
 *   once per second; until then such a token fails with code 10 (no key fits);
 * - a set older than @p max_age_ms is fetched again before it is used; a failed fetch
 *   fails the verification and leaves the kept set as it was.
 * What is kept are the built public keys, shared by all threads using the client. May be
 * called at any time, from any thread; 0 drops the kept set.
 * @return NULL on success; code 1 for a NULL client; code 6 for a handle without a client;
 *         code 8 in serverless mode, which does not verify tokens.
 */
TAV_API tav_error_t* tav_client_set_key_cache(const tav_client_t* client, unsigned int max_age_ms);

/**
 * Lets a kept key set (tav_client_set_key_cache()) outlive a failed refetch: a set older
 * than its maximum age whose refetch fails keeps verifying for up to @p grace_ms
 * milliseconds more, with one warning line per failed refetch. Meanwhile the set is
 * fetched again at most once a second, a verification never waits for another's fetch,
 * and a refetch that succeeds replaces the set. 0, the default: the failed refetch fails
 * the verification. A token whose "kid" is not in the set still refetches it at most once
 * a second. May be called at any time, from any thread.
 * @return NULL on success; code 1 for a NULL client; code 6 for a handle without a client;
 *         code 8 in serverless mode, which does not verify tokens.
 */
TAV_API tav_error_t* tav_client_set_key_cache_grace(const tav_client_t* client, unsigned int grace_ms);

/** Asks the service whether it is there. Code 8 in serverless mode. */
TAV_API tav_error_t* tav_client_ping(const tav_client_t* client);

/** Tells the service that the unit (the unit name setting) listens at host:port.
 *  @return code 6 "port can't be 0", "host can't be empty" or "unit name is not set";
 *  code 8 in serverless mode. */
TAV_API tav_error_t* tav_client_notify_unit_ready(const tav_client_t* client, const char* host, unsigned short port);

/** tav_client_notify_unit_ready() with host "localhost". */
TAV_API tav_error_t* tav_client_notify_ready(const tav_client_t* client, unsigned short port);

/** Copies the service's base address out (no request is made). String-out convention. */
TAV_API tav_error_t* tav_client_get_server_location(const tav_client_t* client, char* buffer, unsigned int size,
                                                    unsigned int* required);

/** Copies the agent's id out. String-out convention. */
TAV_API tav_error_t* tav_client_get_server_id(const tav_client_t* client, char* buffer, unsigned int size,
                                              unsigned int* required);

/** Registers the agent with a user name and password. @p info and info->server must not
 *  be NULL. The four registration exports refuse, before anything is sent, a server
 *  address with a scheme other than "http://" or "https://" (code 13), and one without a
 *  host or with a blank or control character (code 6); a host alone is taken as https. */
TAV_API tav_error_t* tav_client_register_basic(const tav_client_t* client, const char* user_name, const char* password,
                                               const tav_register_info* info);

/** Registers the agent with a user name, password and one-time code. */
TAV_API tav_error_t* tav_client_register_totp(const tav_client_t* client, const char* user_name, const char* password,
                                              const char* one_time_code, const tav_register_info* info);

/** Registers the agent with a user's bearer token. */
TAV_API tav_error_t* tav_client_register_token(const tav_client_t* client, const char* token,
                                               const tav_register_info* info);

/** Registers the agent with a refresh token. @p user_id may be NULL. Code 8 in serverless
 *  mode. */
TAV_API tav_error_t* tav_client_register_refresh_token(const tav_client_t* client, const char* refresh_token,
                                                       const char* client_id, const char* user_id,
                                                       const char* server_url, const tav_register_info* info);

/** Asks the service to refresh the registration. */
TAV_API tav_error_t* tav_client_refresh_registration(const tav_client_t* client);

/** Stores 1 when the agent is registered, else 0. */
TAV_API tav_error_t* tav_client_get_is_registered(const tav_client_t* client, unsigned char* registered);

/** Stores the kind of server the agent is registered with. */
TAV_API tav_error_t* tav_client_registration_get_server_type(const tav_client_t* client, tav_server_type* type);

/** Copies the registration's server address out. String-out convention. */
TAV_API tav_error_t* tav_client_registration_get_server_address(const tav_client_t* client, char* buffer,
                                                                unsigned int size, unsigned int* required);

/** Copies the registration's cluster id out. String-out convention. */
TAV_API tav_error_t* tav_client_registration_get_cluster_id(const tav_client_t* client, char* buffer, unsigned int size,
                                                            unsigned int* required);

/** Copies the registration's tenant id out. String-out convention. */
TAV_API tav_error_t* tav_client_registration_get_tenant_id(const tav_client_t* client, char* buffer, unsigned int size,
                                                           unsigned int* required);

/** Copies the registration's tenant UUID out. String-out convention. */
TAV_API tav_error_t* tav_client_registration_get_tenant_uuid(const tav_client_t* client, char* buffer,
                                                             unsigned int size, unsigned int* required);

/** Copies the messaging gateway's first address out. String-out convention. */
TAV_API tav_error_t* tav_client_registration_get_zmq_gateway_address(const tav_client_t* client, char* buffer,
                                                                     unsigned int size, unsigned int* required);

/** Copies the messaging gateway's public key out. String-out convention. */
TAV_API tav_error_t* tav_client_registration_get_zmq_gateway_public_key(const tav_client_t* client, char* buffer,
                                                                        unsigned int size, unsigned int* required);

/**
 * Reads the whole registration in one call: what tav_client_get_is_registered(),
 * tav_client_registration_get_server_type() and the six tav_client_registration_get_*()
 * exports give one by one. Through the service it makes two requests, the registration and
 * the messaging gateway, and only the first when the agent is not registered; in
 * serverless mode it reads what the client loaded. May be called from several threads.
 * @param[out] registration new record freed with tav_registration_free().
 * @return NULL; code 1 for NULL pointers; the failure of a request (codes 3, 4, 7, 14, ...).
 */
TAV_API tav_error_t* tav_client_get_registration(const tav_client_t* client, tav_registration_t** registration);

/** Frees a registration record; NULL is ignored. */
TAV_API void tav_registration_free(tav_registration_t* registration);

/** Unregisters the agent with a user name and password. */
TAV_API tav_error_t* tav_client_unregister_basic(const tav_client_t* client, const char* user_name,
                                                 const char* password, unsigned char force);

/** Unregisters the agent with a user name, password and one-time code. */
TAV_API tav_error_t* tav_client_unregister_totp(const tav_client_t* client, const char* user_name, const char* password,
                                                const char* one_time_code, unsigned char force);

/** Unregisters the agent with a user's bearer token. */
TAV_API tav_error_t* tav_client_unregister_token(const tav_client_t* client, const char* token, unsigned char force);

/** Unregisters the agent with the client's own authorisation. Code 8 in serverless mode. */
TAV_API tav_error_t* tav_client_unregister(const tav_client_t* client, unsigned char force);

/** Sets the client's own retry policy (budget 0: not set). @p callback and @p user_data
 *  may be NULL. Not thread-safe: set it before the client is shared. */
TAV_API tav_error_t* tav_client_set_retry_policy(const tav_client_t* client, unsigned int time_budget_ms,
                                                 tav_retry_callback_t callback, void* user_data);

/** Same as tav_client_set_retry_policy(). */
TAV_API tav_error_t* tav_client_set_reconnection_policy(const tav_client_t* client, unsigned int time_budget_ms,
                                                        tav_retry_callback_t callback, void* user_data);

/** Sends the caller's request with the client's authorisation, retries and time-outs.
 *  A non-2xx reply is returned as an ordinary response; when the last attempt got no reply,
 *  the last reply an earlier attempt got is returned. With a response sink, a call that
 *  returns a 2xx response delivered that reply's whole body to the sink after the sink's
 *  last start of an attempt; after any other outcome what the sink received is no reply's
 *  body.
 *  @param[out] response the new response, freed with tav_http_response_free().
 *  @return NULL when a reply arrived; the failure when no attempt got one (code 3, ...);
 *          code 12 when tav_client_abort_all() or the request's progress callback, body
 *          source or response sink ended it, whatever arrived before; code 6 for a body
 *          source that broke its contract (see tav_body_source_callback_t), and, before
 *          anything is sent, for a path that holds a blank or a control character. */
TAV_API tav_error_t* tav_client_http_roundtrip(const tav_client_t* client, const tav_http_request_t* request,
                                               tav_http_response_t** response);

/** As tav_client_http_roundtrip(), but an error raised by the service itself (not by the
 *  server addressed) is returned as an error record. */
TAV_API tav_error_t* tav_client_http_roundtrip_ex(const tav_client_t* client, const tav_http_request_t* request,
                                                  tav_http_response_t** response);

/** Ends every request in flight and every wait between retries of the client; each fails
 *  with code 12. May be called from any thread. Code 8 in serverless mode. */
TAV_API tav_error_t* tav_client_abort_all(const tav_client_t* client);

/** Reads the environment of the unit named by the unit name setting.
 *  @param[out] env new record freed with tav_env_free(); NULL in serverless mode.
 *  @return code 6 "unit name is not set" when the setting is empty. */
TAV_API tav_error_t* tav_client_get_env(const tav_client_t* client, tav_unit_env_t** env);

/** Frees a unit environment record; NULL is ignored. */
TAV_API void tav_env_free(tav_unit_env_t* env);

/** Reads the status of the agent's link to the management server into @p status. */
TAV_API tav_error_t* tav_client_get_upstream_status(const tav_client_t* client, tav_upstream_status_t* status);

/* ------------------------------------------------------------------------------------
 * Proxy configuration
 * ------------------------------------------------------------------------------------ */

/**
 * Reads the proxy settings: through the client when @p client is not NULL, otherwise from
 * the configuration files under the home directory.
 * @param client may be NULL.
 * @param[out] proxy new record freed with tav_proxy_free().
 * @return NULL; code 1 for a NULL @p proxy; code 7 for an unreadable file or value.
 */
TAV_API tav_error_t* tav_client_get_proxy_config(const tav_client_t* client, tav_http_proxy_t** proxy);

/**
 * Changes the proxy settings: through the client when @p client is not NULL, otherwise in
 * the configuration files. NULL fields of @p proxy mean "".
 * @return NULL; code 1 for a NULL @p proxy; code 6 for an unparsable file or a field that
 *  is not UTF-8; code 7 when the file cannot be read or written.
 */
TAV_API tav_error_t* tav_client_set_proxy_config(const tav_client_t* client, const tav_http_proxy_t* proxy);

/** Frees a proxy record; NULL is ignored. */
TAV_API void tav_proxy_free(tav_http_proxy_t* proxy);

/* ------------------------------------------------------------------------------------
 * Configuration values
 *
 * A key is a configuration name ("velnor", "info", "reg", "http-proxy", "oauth") followed
 * by "/" and a path of map keys, where "name[i]" addresses element i of a sequence. Empty
 * path components are skipped by reads, writes and deletes alike: "velnor/a//b",
 * "velnor//a/b" and "velnor/a/b/" all address "velnor/a/b" (the tav command refuses such
 * keys, which are more likely a slip). These exports write no log line and may be called
 * from any thread.
 *
 * Only a file that does not exist reads as empty; one that exists but cannot be read is
 * an error ("can't read '<path>': <reason>"), and so is one that is not a regular file
 * ("'<path>' is not a regular file") or is larger than 16 MiB ("'<path>' is larger than
 * 16 MiB"). A symbolic link on the way to a file, in its directories or at the file
 * itself, is followed only when it belongs to the caller's effective user or to root;
 * otherwise the call fails with code 7 ("can't save '<path>': refusing to follow a link
 * owned by uid N", "can't read ..." for a read). The path is resolved once per call: the
 * load and the save reach the same file in the same directory, whatever happens to the
 * path meanwhile. A save never replaces a file the caller could not open for writing
 * ("can't save '<path>': <reason>"), replaces a link's target and keeps the link, keeps
 * the old file's mode, owner and group, and leaves the old file as it was when the new
 * text would not read back as the same document or cannot be written. A save that the
 * caller's permissions refuse (a file it may not both read and write, or a new file in a
 * directory it may not write) fails at once with code 7 and names the file and its
 * permission, never the lock file: "can't write '<path>': permission denied (owner root,
 * mode 0644)" ("(its directory: owner root, mode 0755)" for a new file). Where the file
 * cannot be replaced (its directory is not writable, or its owner cannot be kept), it is
 * rewritten in place: its first byte becomes '}' while the rest is written and goes last,
 * so that a process killed at any instant leaves the old text, the new text, or a file
 * that no YAML reader takes, which every load then names (code 7, "can't read '<path>': it
 * was left incomplete by a save that was interrupted while it rewrote the file in place
 * (its first byte is '}'); restore it from a copy"); the old text is written back when the
 * new one does not fit. A written key has at most 64 path components (empty ones not
 * counted), and written keys and values must be UTF-8.
 *
 * The OAuth file holds the client secret: it is written only where it ends owned by the
 * caller or root with mode 0600. An existing one of another owner is refused with code 7
 * ("can't save '<path>': a file that holds a secret must belong to the caller or root with
 * mode 0600, not have owner <user>, mode <mode>") and the secret is not written; one of
 * the right owner with another mode gets mode 0600. A read of an unchanged file answers
 * from the document parsed at an earlier read of the same bytes, which every read compares
 * with the file; a file that no one but its owner may read (no group or other read
 * permission) is never kept in memory, and the library's buffers that held its text are
 * cleared before they are freed.
 *
 * Setting or deleting a value (and every other change the library saves to these files,
 * tav_client_set_proxy_config() included) holds an advisory flock(2) from the load to the
 * rename on the lock file "<file>.lock" beside the file the path resolves to (such as
 * "var/velnor/reg.yml.lock"), never removed, so that writers in other processes cannot
 * overwrite each other's values. It is created with the owner and group of the file and
 * mode 0600 (0660 when the file is group-writable): only those who may write the file may
 * open it. A lock that a less privileged user could hold is never waited for: a lock file
 * of an owner other than the caller and root, or one that others may open (for root, any
 * mode but 0600), and the file's directory, which stands in where no lock file exists or
 * can be made, are taken only when free; held, the save fails at once with code 7
 * ("can't lock '<lock file>': held by another process, and a lock file of owner <user>,
 * mode <mode> is not waited for"). Such a lock file that this library would not have made
 * for the file (another owner or mode, or no regular file) is replaced by a fresh one of
 * the caller's once the caller holds it, so that a descriptor another user opened on the
 * old one blocks nothing afterwards. Plain reads take no lock: a save replaces the file by
 * a rename, which a reader sees whole, and a reader that finds a rewrite in place under way
 * reads again, waiting for the writer only where it may wait for its lock, else failing
 * with code 7 ("can't read '<path>': another process is rewriting it in place"). Waiters
 * take turns: the threads of a process in the order they came, and processes too (each
 * marks its arrival on the lock file with an OFD lock, and a later one lets an earlier one
 * go first), so that a process saving in a loop keeps no other out. Each file is locked on
 * its own: a call waiting for one file's lock keeps no other file from being read or
 * saved. A lock held elsewhere is waited for 10 s at most, then the call fails with code 7
 * ("can't lock '<lock file>': held by another process"); any other failure to take it
 * gives code 7 ("can't lock '<lock file>': <reason>"). A save first creates the file's
 * missing directories, also when the change is then refused, and removes the temporary
 * files that savers killed part way left beside the file ("<file>.<pid>.<n>.tmp" of a
 * process that no longer exists).
 *
 * A save changes only what it was asked to change. Setting an existing scalar replaces
 * only that scalar's text (a comment after it stays); a new key is one new line after the
 * last entry of its map, after its nested content and indented like its siblings, or an
 * entry inside the braces of a flow map; new intermediate maps are block lines at the end
 * of their parent; "name[i]" edits element i in place, and i equal to the length appends
 * one element (inside the brackets of a flow sequence); a delete removes the entry's lines,
 * from its key through the end of its value, and the comment lines above the next entry
 * stay. Deleting the first key of a "- " item moves the next key up behind the "- "; a map
 * that is an element of a sequence goes with its last key. Deleting the last entry of a
 * flow map or sequence removes it and the "," before it, and keeps the comments. A set or
 * delete through an alias first puts a copy of the anchored node in the alias's place, so
 * that the anchored node and its other aliases keep their values (a set of the anchored
 * node itself reaches every alias). Every other byte stays: comments, blank lines,
 * indentation, quoting, flow or block style, anchors and aliases with their names, document
 * markers, a byte order mark, LF or CR LF line ends, key order. Every file written ends
 * with a line break, except one that ends in a block scalar ("|" or ">") on a line without
 * one, where a line break would be part of that scalar's value.
 *
 * A set keeps the kind of value it replaces, for typed readers of YAML 1.1 and of the 1.2
 * core schema. A value given to tav_config_set_value() over a quoted or block scalar is
 * quoted (in the old scalar's quotes, or in double quotes where single ones cannot hold
 * the text). Over a plain scalar it stays plain only when both readers read the new plain
 * text as a value of the old one's type whose canonical text is the text given: "true" over
 * "false" stays a boolean and "9090" over "8080" a number, while "0644" (420 in YAML 1.1),
 * "12:30" (750), "0x1F", "1.10", "yes", ".inf", timestamps, "<<" and "=" are quoted over
 * any plain value, and any number-like text over a plain string. A new value (also one over
 * a null or a map or sequence) and a new key are plain only where both readers read them as
 * the text itself, or as the boolean or decimal integer it spells ("false", "8080"); so
 * "tav config set velnor/x 0644" writes '0644'. Any text plain cannot carry for every
 * reader is quoted ("null", "", "a: b", texts with line breaks). New quoted scalars take
 * single quotes where those carry the text, double quotes otherwise. The ids, secrets,
 * addresses, URLs and names the library records itself stay strings: quoted wherever their
 * plain form would read as anything else.
 *
 * The whole document is written anew, in yaml-cpp's layout, for a bare configuration name
 * (the whole document replaced or deleted), a new file, and wherever the change cannot be
 * made in place: a tag on the changed node, complex (non-scalar) keys in the changed map,
 * an alias that is the name part of "name[i]", deleting an anchored node that aliases use,
 * an index past the end of a sequence, lone carriage returns, or text libyaml cannot read. It is also written anew
 * when the spliced text would not read back as the intended document. Comments, blank
 * lines and anchor names are then lost; the byte order mark, "%" directives, the "---"
 * document start, the line ends, the quotes of each scalar and the literal or folded style
 * of each block scalar stay. A change of a node that yaml-cpp and libyaml read differently,
 * before or after the change, is refused with code 7 ("can't save '<path>': '<key>' is
 * read differently by yaml-cpp and libyaml"), and the file is left as it was; so is a
 * change that would be written whole in a file any of whose values the two read
 * differently ("can't save '<path>': the file is read differently by yaml-cpp and libyaml,
 * and the change cannot be made in place"). A file of several documents is read as its
 * first one, and a change to it is refused with code 7 ("can't save '<path>': the file holds
 * more than one YAML document, and the change cannot be made in place"): written anew, it
 * would lose the later documents.
 * ------------------------------------------------------------------------------------ */

/** Reads the string at @p key. String-out convention. The value is yaml-cpp's reading of
 *  the file, handed out only where libyaml, the reference parser, reads the same path as
 *  the same text; otherwise the call fails with code 7 ("can't read '<path>': '<key>' is
 *  read differently by yaml-cpp and libyaml"), naming the key and never the value (yaml-cpp
 *  reads some quoted scalars with blank lines in them otherwise). A file that libyaml
 *  cannot read at all is read by yaml-cpp alone.
 *  @return NULL; code 1; code 6 for a bad key, a missing value or an unparsable file;
 *  code 7 for a value that is not a string or that libyaml reads otherwise, or a file that
 *  cannot be read; code 11. */
TAV_API tav_error_t* tav_config_get_value(const char* key, char* buffer, unsigned int size, unsigned int* required);

/** Writes @p value (NULL means "") as a string at @p key and saves the file.
 *  @return NULL; code 1 for a NULL @p key; code 6 for a bad key (also one of more than 64
 *  components or not UTF-8), a value that is not UTF-8 or an unparsable file; code 7 when
 *  the file cannot be read or saved. */
TAV_API tav_error_t* tav_config_set_value(const char* key, const char* value);

/** Removes the value at @p key (every entry of a key that a map holds more than once) and
 *  saves the file.
 *  @return NULL; code 1; code 6 for a bad key, a missing parent or an unparsable file;
 *  code 7 when the file cannot be read or saved. */
TAV_API tav_error_t* tav_config_delete_value(const char* key);

#ifdef __cplusplus
}
#endif

#endif /* TAV_H */
