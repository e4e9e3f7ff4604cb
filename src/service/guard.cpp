#include "guard.h"

#include <glib.h>

#include "access-checks.h"
#include "log-limit.h"
#include "log.h"
#include "refusals.h"
#include "reply-to.h"

namespace usage_statistics {

struct guard {
    sd_bus *bus;
    guard_granted on_granted;
    void *userdata;
    access_checks *checks;
    refusals *refused;
    // The lines of an access-policy library that cannot be readied, which
    // any caller can provoke.
    log_limit init_failures;
};

namespace {

// What a caller is told whose check the service's end cut short: no
// refusal, for nothing was decided; the next call starts the service anew.
constexpr char ERROR_STOPPING[] = "com.norvane.UsageStatistics1.Error.Stopping";
constexpr char STOPPING_TEXT[] = "The service stopped before the access check ended; call again";

// The refusals' pace counts the calls that wait for their check.
unsigned calls_waiting_for_checks(void *userdata) {
    return access_checks_calls_waiting(static_cast<guard *>(userdata)->checks);
}

// Answers every call of `c` with its verdict `v`: a grant is the grant
// callback's to answer, a refusal the refusals'.
void answer_caller(void *userdata, const caller *c, const verdict *v) {
    auto *g = static_cast<guard *>(userdata);
    switch (v->kind) {
    case verdict_kind::granted:
        g->on_granted(g->userdata, c);
        return;
    case verdict_kind::init_failed:
        if (log_limit_pass(&g->init_failures, g_get_monotonic_time()))
            log_error("tellu_init failed, error %s", v->message);
        reply_error_to_caller(g->bus, c, SD_BUS_ERROR_FAILED, "Failed to initiate tellu");
        return;
    case verdict_kind::service_ended:
        reply_error_to_caller(g->bus, c, ERROR_STOPPING, STOPPING_TEXT);
        return;
    case verdict_kind::crowded_out:
        reply_error_to_caller(g->bus, c, SD_BUS_ERROR_LIMITS_EXCEEDED,
                              "Too many callers wait for an access check; call again later");
        return;
    case verdict_kind::refused:
    case verdict_kind::failed:
        refusals_refuse_caller(g->refused, c, v, g_get_monotonic_time());
        return;
    }
}

}  // namespace

int guard_new(sd_bus *bus, const char *action, guard_granted on_granted, void *userdata, guard **ret) {
    auto *g = g_new0(guard, 1);
    g->bus = bus;
    g->on_granted = on_granted;
    g->userdata = userdata;
    g->init_failures = {"Failed tellu_init calls"};
    int r = access_checks_new(bus, action, answer_caller, g, &g->checks);
    if (r < 0) {
        g_free(g);
        return r;
    }
    g->refused = refusals_new(bus, calls_waiting_for_checks, g);
    *ret = g;
    return 0;
}

int guard_call(guard *g, sd_bus_message *call, sd_bus_error *ret_error) {
    const char *sender = sd_bus_message_get_sender(call);
    if (!sender)
        return sd_bus_error_set(ret_error, SD_BUS_ERROR_ACCESS_DENIED, NOT_ALLOWED_MESSAGE);

    // A refused caller stays refused: calling again and again buys it no
    // further check of the access policy.
    if (refusals_knows(g->refused, sender))
        return refusals_refuse_call(g->refused, call, g_get_monotonic_time(), ret_error);

    // Everyone else waits for a verdict of the access policy, which comes
    // from its own thread: the event loop goes on serving meanwhile.
    int r = access_checks_await(g->checks, call);
    if (r < 0)
        return r;
    return 1;
}

bool guard_waiting(const guard *g) {
    return access_checks_waiting(g->checks);
}

void guard_answer_at_end(guard *g) {
    access_checks_cut_short(g->checks);
    refusals_answer_at_end(g->refused);
}

void guard_log_left_out(guard *g) {
    refusals_log_left_out(g->refused);
    log_limit_flush(&g->init_failures);
}

bool guard_free(guard *g) {
    if (!g)
        return true;
    bool ended = access_checks_free(static_cast<access_checks *>(g_steal_pointer(&g->checks)));
    g->refused = refusals_free(g->refused);
    g_free(g);
    return ended;
}

}  // namespace usage_statistics
