/* Stand-in for the device platform's access-policy library. */
#ifndef TELLU_H
#define TELLU_H

#include <glib.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TELLU_API __attribute__((visibility("default")))

#define TELLU_ERROR (tellu_error_quark())
typedef enum {
    TELLU_ERROR_BUS,     /* the system bus could not be reached or answered with an error */
    TELLU_ERROR_TIMEOUT, /* no decision within the time limit */
    TELLU_ERROR_DENIED,  /* the policy refused the caller */
} TelluError;

TELLU_API GQuark tellu_error_quark(void);

/* Readies the calling thread's connection, which its checks are made over,
 * attached to the thread's default sd-event loop, which reads and drops
 * whatever else others send to it. Non-zero on success; otherwise *error
 * explains. Calling it again on the same thread reuses what it made; the
 * thread releases it when it ends (or, for the thread that ends the process,
 * at exit). */
TELLU_API int tellu_init(GError **error);

/* Non-zero when the bus peer `sender` (a unique name) may perform `action_id`,
 * asked over the connection that tellu_init readied on the calling thread.
 * Never asks the user; gives up after five seconds, and keeps no more than
 * one message in memory while it waits, whatever reaches the connection. */
TELLU_API int tellu_check_auth(const char *sender, const char *action_id, GError **error);

/* Ends one check; the connection is kept for the next one. */
TELLU_API void tellu_release(void);

#ifdef __cplusplus
}
#endif

#endif
