#include "refusals.h"

#include "log.h"
#include "ratelimit.h"

namespace usage_statistics {
namespace {

// The remembered senders: a ring that owns the names, oldest first from
// `oldest`, and a set of the same strings for the look-up.
struct refused_senders {
    GHashTable *set = nullptr;
    char *ring[REFUSED_SENDERS_MAX] = {};
    unsigned oldest = 0;
} refused;

ratelimit lines{REFUSAL_WINDOW_USEC, REFUSAL_LINES_PER_WINDOW};

}  // namespace

bool sender_was_refused(const char *sender) {
    return refused.set && g_hash_table_contains(refused.set, sender);
}

void remember_refusal(const char *sender) {
    if (!refused.set)
        refused.set = g_hash_table_new(g_str_hash, g_str_equal);
    if (g_hash_table_contains(refused.set, sender))
        return;
    char *&slot = refused.ring[refused.oldest];
    if (slot) {
        g_hash_table_remove(refused.set, slot);
        g_free(slot);
    }
    slot = g_strdup(sender);
    g_hash_table_add(refused.set, slot);
    refused.oldest = (refused.oldest + 1) % REFUSED_SENDERS_MAX;
}

void forget_refusals() {
    g_clear_pointer(&refused.set, g_hash_table_destroy);
    for (char *&name : refused.ring)
        g_clear_pointer(&name, g_free);
    refused.oldest = 0;
    lines = {REFUSAL_WINDOW_USEC, REFUSAL_LINES_PER_WINDOW};
}

void log_refusals_left_out() {
    unsigned left_out = ratelimit_take_dropped(&lines);
    if (left_out > 0)
        log_error("Refused calls not logged: %u", left_out);
}

bool note_refusal(gint64 now, bool first_of_sender) {
    if (ratelimit_window_over(&lines, now))
        log_refusals_left_out();
    if (first_of_sender)
        return ratelimit_below(&lines, now);
    ratelimit_drop(&lines, now);
    return false;
}

}  // namespace usage_statistics
