// What the defences against callers of the guarded method share: a caller as
// they keep it, and the verdict of its access check. A caller is its unique
// name and its calls, each kept as its serial only (a reply names no more,
// see reply-to.h), so that a call that waits costs a few bytes and holds
// nothing the caller sent.
#pragma once

#include <cstdint>

#include <glib.h>
#include <systemd/sd-bus.h>

namespace usage_statistics {

struct caller {
    char *sender;
    // Its calls that expect a reply, by serial, oldest first (guint32).
    GArray *serials;
    // How many of its calls expect none: they are answered by nothing, but
    // a grant still performs what they ask.
    unsigned silent_calls;
};

caller *caller_new(const char *sender);
// Takes null; gives null.
caller *caller_free(caller *c);
// Adds `call`, one of the sender's: its serial, or one more silent call.
// 0 or a negative errno.
int caller_add_call(caller *c, sd_bus_message *call);
// Adds the call `serial`, one that expects a reply.
void caller_add_serial(caller *c, uint32_t serial);

inline uint32_t caller_serial(const caller *c, guint i) {
    return g_array_index(c->serials, guint32, i);
}

enum class verdict_kind {
    granted,
    refused,        // the policy's definite no
    failed,         // the check could not be made or ran out of time
    init_failed,    // the access-policy library could not be readied
    service_ended,  // the service stopped before the check was made or ended
    crowded_out,    // too many callers wait: this one is to call again later
};

struct verdict {
    verdict_kind kind;
    // Why it is no grant (null for a grant and for the service's own
    // verdicts): the library's explanation, or a text of ours.
    const char *message;
};

}  // namespace usage_statistics
