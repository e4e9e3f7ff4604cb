// The callers of the guarded method that wait for the access policy's
// verdict, and the order in which they get it. A caller is its unique name:
// every call it makes before its verdict comes gets that verdict (one check
// answers them all), and each of its calls is kept as its serial only.
//
// The checks run one at a time on the policy thread (policy-thread.h). Root's
// are made first: while checks wait, the bus is asked (without waiting) for
// the user of each new caller, and root's callers go ahead of everyone
// else's, so that root waits at most for the one check under way, however
// many other users' checks wait for a slow policy daemon. A new caller waits
// with everyone else's until its answer comes: the question never holds up
// a check. The newest callers are asked about first, so that a new
// connection of root's is not asked about behind a flood's hundreds. The
// user of a caller is asked once: a caller whose check failed and calls
// again is not looked up again.
//
// Waiting costs nothing that outlives the caller: one that leaves the bus
// (its lookup says so, or the bus's NameOwnerChanged) is forgotten without a
// check, and the callers that wait are bounded (see WAITING_MAX).
#pragma once

#include <cstdint>

#include <glib.h>
#include <systemd/sd-bus.h>

#include "policy-thread.h"

namespace usage_statistics {

// A caller that waits for its verdict.
struct waiting_caller {
    char *sender;
    // Its calls that expect a reply, by serial, oldest first (guint32).
    GArray *serials;
    // How many of its calls expect none: they are answered by nothing, but
    // a grant still performs what they ask.
    unsigned silent_calls;
};

// Called with each caller and its verdict, on the event loop's thread; the
// caller is freed after it returns. A caller that leaves the bus while it
// waits is never called back: nobody is there to answer.
using answer_callback = void (*)(sd_bus *bus, const waiting_caller *caller, const policy_verdict *verdict);

// Readies the checks of `action` for the callers on `bus` (attached to its
// event loop). 0 or a negative errno.
int access_checks_setup(sd_bus *bus, const char *action, answer_callback answer);
// Adds `call` to its sender's wait for a verdict, asking for one if none is
// on its way. 0 or a negative errno.
int await_verdict(sd_bus_message *call);
// Whether any caller waits.
bool verdicts_awaited();
// How many calls that expect a reply wait for their verdict.
unsigned calls_awaiting_verdicts();
// Hands every caller still waiting to the callback with the verdict
// service_ended, and forgets them.
void end_access_checks();

}  // namespace usage_statistics
