// Stand-in for the device's access-policy library, backed by polkit on the
// system bus. Decisions are made without asking the user; the caller gets a
// plain yes or no within a bounded time.

#include "tellu.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <systemd/sd-bus.h>

G_DEFINE_QUARK(tellu-error-quark, tellu_error)

namespace {

constexpr uint64_t CHECK_TIMEOUT_USEC = 5'000'000;

// One connection serves every check of the process; a broken one is replaced
// by the next tellu_init.
sd_bus *policy_bus = nullptr;

// The last sender found to be root. A unique name is never given to a second
// connection while the bus runs, and a connection's user cannot change, so
// the answer holds until the connection to the bus is replaced. One entry
// covers the usual caller (a root service calling again) and cannot grow.
std::string last_root_sender;

__attribute__((destructor)) void close_policy_bus() {
    policy_bus = sd_bus_flush_close_unref(policy_bus);
}

uint64_t now_usec() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<uint64_t>(ts.tv_nsec) / 1'000;
}

void set_call_error(GError **error, const char *what, int r, const sd_bus_error *bus_error) {
    if (r == -ETIMEDOUT)
        g_set_error(error, TELLU_ERROR, TELLU_ERROR_TIMEOUT, "%s: no answer within %u seconds", what,
                    static_cast<unsigned>(CHECK_TIMEOUT_USEC / 1'000'000));
    else
        g_set_error(error, TELLU_ERROR, TELLU_ERROR_BUS, "%s: %s", what,
                    sd_bus_error_is_set(bus_error) ? bus_error->message : strerror(-r));
}

// Sends `m` and waits for its reply, at most until `deadline`.
int call_until(sd_bus_message *m, uint64_t deadline, sd_bus_message **reply, sd_bus_error *bus_error) {
    uint64_t now = now_usec();
    if (now >= deadline)
        return -ETIMEDOUT;
    return sd_bus_call(policy_bus, m, deadline - now, bus_error, reply);
}

int ask_unix_user(const char *sender, uint64_t deadline, uint32_t *uid, GError **error) {
    sd_bus_error bus_error = SD_BUS_ERROR_NULL;
    sd_bus_message *m = nullptr, *reply = nullptr;
    int r = sd_bus_message_new_method_call(policy_bus, &m, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", "GetConnectionUnixUser");
    if (r >= 0)
        r = sd_bus_message_append(m, "s", sender);
    if (r >= 0)
        r = call_until(m, deadline, &reply, &bus_error);
    if (r >= 0)
        r = sd_bus_message_read(reply, "u", uid);
    if (r < 0)
        set_call_error(error, "Could not ask the bus for the caller's user", r, &bus_error);
    sd_bus_error_free(&bus_error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(m);
    return r;
}

int ask_polkit(const char *sender, const char *action_id, uint64_t deadline, int *authorized, GError **error) {
    sd_bus_error bus_error = SD_BUS_ERROR_NULL;
    sd_bus_message *m = nullptr, *reply = nullptr;
    int r = sd_bus_message_new_method_call(policy_bus, &m, "org.freedesktop.PolicyKit1",
                                           "/org/freedesktop/PolicyKit1/Authority",
                                           "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization");
    // Subject, action, no details, flags 0 (no interaction), no cancellation id.
    if (r >= 0)
        r = sd_bus_message_append(m, "(sa{sv})sa{ss}us", "system-bus-name", 1, "name", "s", sender, action_id, 0,
                                  UINT32_C(0), "");
    if (r >= 0)
        r = call_until(m, deadline, &reply, &bus_error);
    if (r >= 0)
        r = sd_bus_message_enter_container(reply, 'r', "bba{ss}");
    if (r >= 0)
        r = sd_bus_message_read(reply, "b", authorized);
    if (r < 0)
        set_call_error(error, "Could not ask polkit", r, &bus_error);
    sd_bus_error_free(&bus_error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(m);
    return r;
}

}  // namespace

int tellu_init(GError **error) {
    if (policy_bus && sd_bus_is_open(policy_bus) > 0)
        return TRUE;
    policy_bus = sd_bus_flush_close_unref(policy_bus);
    last_root_sender.clear();
    int r = sd_bus_open_system(&policy_bus);
    if (r < 0) {
        g_set_error(error, TELLU_ERROR, TELLU_ERROR_BUS, "Could not connect to the system bus: %s", strerror(-r));
        return FALSE;
    }
    return TRUE;
}

int tellu_check_auth(const char *sender, const char *action_id, GError **error) {
    if (!policy_bus || !sender || !action_id) {
        g_set_error(error, TELLU_ERROR, TELLU_ERROR_BUS, "No connection, sender or action to check");
        return FALSE;
    }
    if (last_root_sender == sender)
        return TRUE;
    uint64_t deadline = now_usec() + CHECK_TIMEOUT_USEC;
    uint32_t uid = UINT32_MAX;
    int authorized = 0;
    int r = ask_unix_user(sender, deadline, &uid, error);
    // Root may do anything, as polkit itself would decide.
    if (r >= 0 && uid != 0)
        r = ask_polkit(sender, action_id, deadline, &authorized, error);
    // Drop whatever else reached this connection (NameAcquired and the like)
    // so that nothing piles up across checks.
    while (sd_bus_process(policy_bus, nullptr) > 0) {
    }
    if (r < 0)
        return FALSE;
    if (uid == 0) {
        last_root_sender = sender;
        return TRUE;
    }
    if (!authorized) {
        g_set_error(error, TELLU_ERROR, TELLU_ERROR_DENIED, "%s is not authorized for %s", sender, action_id);
        return FALSE;
    }
    return TRUE;
}

void tellu_release(void) {}
