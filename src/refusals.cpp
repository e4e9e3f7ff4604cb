#include "refusals.h"

#include "log.h"

namespace usage_statistics {
namespace {

// The remembered senders: a ring that owns the names, oldest first from
// `oldest`, and a set of the same strings for the look-up.
struct refused_senders {
    GHashTable *set = nullptr;
    char *ring[REFUSED_SENDERS_MAX] = {};
    unsigned oldest = 0;
} refused;

struct refusal_lines {
    gint64 window_start = 0;
    bool window_open = false;
    unsigned logged = 0;
    unsigned left_out = 0;
} lines;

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
    lines = {};
}

void log_refusals_left_out() {
    if (lines.left_out > 0)
        log_error("Refused calls not logged: %u", lines.left_out);
    lines.left_out = 0;
}

bool note_refusal(gint64 now, bool first_of_sender) {
    if (!lines.window_open || now - lines.window_start >= REFUSAL_WINDOW_USEC) {
        log_refusals_left_out();
        lines.window_start = now;
        lines.window_open = true;
        lines.logged = 0;
    }
    if (first_of_sender && lines.logged < REFUSAL_LINES_PER_WINDOW) {
        lines.logged++;
        return true;
    }
    lines.left_out++;
    return false;
}

}  // namespace usage_statistics
