/* Stand-in for the device's access-policy library, backed by polkit on the
 * system bus. Decisions are made without asking the user; the caller gets a
 * plain yes or no within a bounded time. */

#include "tellu.h"

#include <errno.h>
#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#define CHECK_TIMEOUT_USEC (5 * G_USEC_PER_SEC)

/* One cleanup idiom for every handle: libsystemd's own unref functions, GLib's
 * g_autofree/g_autoptr. */
#define _cleanup_(func) __attribute__((cleanup(func)))

G_DEFINE_QUARK(tellu-error-quark, tellu_error)

/* A thread's connection, which serves every check the thread makes; a broken
 * one is replaced by the thread's next tellu_init. */
struct connection {
    sd_bus *bus;
    /* The last sender found to be root. A unique name is never given to a
     * second connection while the bus runs, and a connection's user cannot
     * change, so the answer holds until this connection is replaced. One
     * entry covers the usual caller (a root service calling again) and
     * cannot grow. */
    char *last_root_sender;
};

/* Each thread has its own, under this key, and releases it itself when it
 * ends (the key's destructor runs on the ending thread): the connection holds
 * the thread's default sd-event loop, which sd-event keeps in that thread's
 * own storage, and releasing it on another thread once this one has ended
 * would write into storage that is gone. (A key, not a __thread variable:
 * that would make the library need the dynamic loader, for __tls_get_addr.) */
static pthread_key_t connection_key;
static pthread_once_t connection_key_once = PTHREAD_ONCE_INIT;
static int connection_key_error;

/* Closed, not flushed: every check has had its answer, so nothing queued is
 * worth sending, and the end of a thread or of the process must not wait on
 * the bus. */
static void connection_free(struct connection *c) {
    if (!c)
        return;
    sd_bus_close_unref(c->bus);
    g_free(c->last_root_sender);
    g_free(c);
}

static void release_at_thread_end(void *c) {
    connection_free(c);
}

static void make_connection_key(void) {
    connection_key_error = pthread_key_create(&connection_key, release_at_thread_end);
}

/* 0, or an errno when the key cannot be made. */
static int ready_connection_key(void) {
    int r = pthread_once(&connection_key_once, make_connection_key);
    return r != 0 ? r : connection_key_error;
}

/* The calling thread's connection, NULL before its first tellu_init. */
static struct connection *own_connection(void) {
    return ready_connection_key() == 0 ? pthread_getspecific(connection_key) : NULL;
}

/* No key's destructor runs for the thread that ends the process with exit():
 * its connection, if it made one, is released here, on that thread. Any
 * other thread's connection is left alone, being its own. */
__attribute__((destructor)) static void release_at_exit(void) {
    struct connection *c = own_connection();
    if (c) {
        (void) pthread_setspecific(connection_key, NULL);
        connection_free(c);
    }
}

/* A connection to the system bus as sd_bus_open_system() makes it, but
 * without descriptor passing: a check has no use for a descriptor, and the
 * bus then routes none to this connection, whoever sends one. */
static int open_system_bus(sd_bus **ret) {
    _cleanup_(sd_bus_unrefp) sd_bus *bus = NULL;
    const char *address = getenv("DBUS_SYSTEM_BUS_ADDRESS");
    int r;

    r = sd_bus_new(&bus);
    if (r < 0)
        return r;
    r = sd_bus_set_address(bus, address && *address ? address : "unix:path=/run/dbus/system_bus_socket");
    if (r < 0)
        return r;
    r = sd_bus_set_bus_client(bus, 1);
    if (r < 0)
        return r;
    r = sd_bus_set_trusted(bus, 0);
    if (r < 0)
        return r;
    r = sd_bus_negotiate_fds(bus, 0);
    if (r < 0)
        return r;
    r = sd_bus_start(bus);
    if (r < 0)
        return r;
    *ret = g_steal_pointer(&bus);
    return 0;
}

/* Sets *error for a failed call to a peer and passes its result on. */
static int fail_call(GError **error, const char *what, int r, const sd_bus_error *bus_error) {
    if (r == -ETIMEDOUT)
        g_set_error(error, TELLU_ERROR, TELLU_ERROR_TIMEOUT, "%s: no answer within %u seconds", what,
                    (unsigned) (CHECK_TIMEOUT_USEC / G_USEC_PER_SEC));
    else
        g_set_error(error, TELLU_ERROR, TELLU_ERROR_BUS, "%s: %s", what,
                    sd_bus_error_is_set(bus_error) ? bus_error->message : strerror(-r));
    return r;
}

struct pending_call {
    bool answered;
    sd_bus_message *reply;
};

static int on_reply(sd_bus_message *reply, void *userdata, sd_bus_error *ret_error) {
    (void) ret_error;
    struct pending_call *call = userdata;
    call->answered = true;
    call->reply = sd_bus_message_ref(reply);
    return 1;
}

/* Sends `m` and waits for its reply, at most until `deadline`. Anyone may
 * send to this connection (its unique name is listed on the bus), and
 * sd_bus_call() keeps everything that arrives before its reply in memory: a
 * flood of messages would pile up there and fail the call. So the reply is
 * waited for one message at a time, each dropped once dispatched. */
static int call_until(sd_bus *bus, sd_bus_message *m, uint64_t deadline, sd_bus_message **ret_reply,
                      sd_bus_error *ret_error) {
    uint64_t now = (uint64_t) g_get_monotonic_time();
    if (now >= deadline)
        return -ETIMEDOUT;

    struct pending_call call = {false, NULL};
    _cleanup_(sd_bus_slot_unrefp) sd_bus_slot *slot = NULL;
    int r;

    r = sd_bus_call_async(bus, &slot, m, on_reply, &call, deadline - now);
    if (r < 0)
        return r;
    while (!call.answered) {
        r = sd_bus_process(bus, NULL);
        if (r < 0)
            return r;
        if (r > 0)
            continue;
        /* Wakes up for the next message, or when sd-bus's timeout for the
         * reply expires (and the reply is an error then). */
        r = sd_bus_wait(bus, UINT64_MAX);
        if (r < 0 && r != -EINTR)
            return r;
    }

    _cleanup_(sd_bus_message_unrefp) sd_bus_message *reply = call.reply;
    r = sd_bus_message_get_errno(reply);
    if (r > 0) {
        (void) sd_bus_error_copy(ret_error, sd_bus_message_get_error(reply));
        return -r;
    }
    *ret_reply = sd_bus_message_ref(reply);
    return 0;
}

static int ask_unix_user(sd_bus *bus, const char *sender, uint64_t deadline, uint32_t *ret_uid, GError **error) {
    static const char what[] = "Could not ask the bus for the caller's user";
    _cleanup_(sd_bus_error_free) sd_bus_error bus_error = SD_BUS_ERROR_NULL;
    _cleanup_(sd_bus_message_unrefp) sd_bus_message *m = NULL, *reply = NULL;
    int r;

    r = sd_bus_message_new_method_call(bus, &m, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", "GetConnectionUnixUser");
    if (r < 0)
        return fail_call(error, what, r, &bus_error);
    r = sd_bus_message_append(m, "s", sender);
    if (r < 0)
        return fail_call(error, what, r, &bus_error);
    r = call_until(bus, m, deadline, &reply, &bus_error);
    if (r < 0)
        return fail_call(error, what, r, &bus_error);
    r = sd_bus_message_read(reply, "u", ret_uid);
    if (r < 0)
        return fail_call(error, what, r, &bus_error);
    return 0;
}

static int ask_polkit(sd_bus *bus, const char *sender, const char *action_id, uint64_t deadline,
                      int *ret_authorized, GError **error) {
    static const char what[] = "Could not ask polkit";
    _cleanup_(sd_bus_error_free) sd_bus_error bus_error = SD_BUS_ERROR_NULL;
    _cleanup_(sd_bus_message_unrefp) sd_bus_message *m = NULL, *reply = NULL;
    int r;

    r = sd_bus_message_new_method_call(bus, &m, "org.freedesktop.PolicyKit1",
                                       "/org/freedesktop/PolicyKit1/Authority",
                                       "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization");
    if (r < 0)
        return fail_call(error, what, r, &bus_error);
    /* Subject, action, no details, flags 0 (no interaction), no cancellation id. */
    r = sd_bus_message_append(m, "(sa{sv})sa{ss}us", "system-bus-name", 1, "name", "s", sender, action_id, 0,
                              UINT32_C(0), "");
    if (r < 0)
        return fail_call(error, what, r, &bus_error);
    r = call_until(bus, m, deadline, &reply, &bus_error);
    if (r < 0)
        return fail_call(error, what, r, &bus_error);
    r = sd_bus_message_enter_container(reply, 'r', "bba{ss}");
    if (r < 0)
        return fail_call(error, what, r, &bus_error);
    r = sd_bus_message_read(reply, "b", ret_authorized);
    if (r < 0)
        return fail_call(error, what, r, &bus_error);
    return 0;
}

int tellu_init(GError **error) {
    int r = ready_connection_key();
    if (r != 0) {
        g_set_error(error, TELLU_ERROR, TELLU_ERROR_BUS, "Could not keep the thread's connection: %s", strerror(r));
        return FALSE;
    }
    struct connection *old = pthread_getspecific(connection_key);
    if (old && sd_bus_is_open(old->bus) > 0)
        return TRUE;
    if (old) {
        (void) pthread_setspecific(connection_key, NULL);
        connection_free(old);
    }

    _cleanup_(sd_bus_flush_close_unrefp) sd_bus *bus = NULL;
    _cleanup_(sd_event_unrefp) sd_event *event = NULL;

    r = open_system_bus(&bus);
    if (r < 0) {
        g_set_error(error, TELLU_ERROR, TELLU_ERROR_BUS, "Could not connect to the system bus: %s", strerror(-r));
        return FALSE;
    }
    /* Whatever others send to this connection between checks is read and
     * dropped by the thread's event loop as it arrives, so that it neither
     * piles up nor holds up the next check. */
    r = sd_event_default(&event);
    if (r < 0) {
        g_set_error(error, TELLU_ERROR, TELLU_ERROR_BUS, "Could not get the event loop: %s", strerror(-r));
        return FALSE;
    }
    r = sd_bus_attach_event(bus, event, SD_EVENT_PRIORITY_NORMAL);
    if (r < 0) {
        g_set_error(error, TELLU_ERROR, TELLU_ERROR_BUS, "Could not attach to the event loop: %s", strerror(-r));
        return FALSE;
    }
    struct connection *made = g_new0(struct connection, 1);
    made->bus = g_steal_pointer(&bus);
    r = pthread_setspecific(connection_key, made);
    if (r != 0) {
        connection_free(made);
        g_set_error(error, TELLU_ERROR, TELLU_ERROR_BUS, "Could not keep the thread's connection: %s", strerror(r));
        return FALSE;
    }
    return TRUE;
}

int tellu_check_auth(const char *sender, const char *action_id, GError **error) {
    struct connection *connection = own_connection();
    if (!connection || !sender || !action_id) {
        g_set_error(error, TELLU_ERROR, TELLU_ERROR_BUS, "No connection, sender or action to check");
        return FALSE;
    }
    if (g_strcmp0(connection->last_root_sender, sender) == 0)
        return TRUE;

    uint64_t deadline = (uint64_t) g_get_monotonic_time() + CHECK_TIMEOUT_USEC;
    uint32_t uid = UINT32_MAX;
    int r;

    r = ask_unix_user(connection->bus, sender, deadline, &uid, error);
    if (r < 0)
        return FALSE;
    /* Root may do anything, as polkit itself would decide. */
    if (uid == 0) {
        g_free(connection->last_root_sender);
        connection->last_root_sender = g_strdup(sender);
        return TRUE;
    }
    int authorized = 0;
    r = ask_polkit(connection->bus, sender, action_id, deadline, &authorized, error);
    if (r < 0)
        return FALSE;
    if (!authorized) {
        g_set_error(error, TELLU_ERROR, TELLU_ERROR_DENIED, "%s is not authorized for %s", sender, action_id);
        return FALSE;
    }
    return TRUE;
}

void tellu_release(void) {}
