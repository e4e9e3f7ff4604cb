// The access policy's one thread. The platform's access-policy library is
// synchronous, and a check may wait up to its own bound (seconds, when the
// policy daemon is flooded) for an answer: on the event loop's thread that
// wait would hold up everyone. So every call into the library (tellu_init,
// tellu_check_auth and, after a grant, tellu_release, in that order for each
// check) is made on this thread and on no other, one check at a time, and
// the verdict comes back to the event loop as an event. The thread runs an
// event loop of its own, its default one, to which the library attaches its
// connection, so that whatever is sent to that connection between checks is
// read and dropped.
#pragma once

#include <cstdint>

#include <systemd/sd-event.h>

namespace usage_statistics {

enum class verdict_kind {
    granted,
    refused,      // the policy's definite no
    failed,       // the check could not be made or ran out of time
    init_failed,  // the library could not be readied
    // Never from this thread, but from the access checks' own end of it:
    service_ended,  // the service stopped before the check was made or ended
    crowded_out,    // too many callers wait: this one is to call again later
};

struct policy_verdict {
    verdict_kind kind;
    // Why it is no grant (null for a grant): the library's explanation, or a
    // text of ours where it gave none.
    const char *message;
};

// Called on the event loop's thread with each verdict, in the order asked.
using verdict_callback = void (*)(const policy_verdict *verdict);

// Readies the way back for verdicts on `event`, the caller's event loop; the
// thread itself starts with the first check. 0 or a negative errno.
int policy_thread_setup(sd_event *event, verdict_callback on_verdict);
// Asks whether `sender` may perform `action`, while no other check is under
// way: the verdict comes to the callback. 0 or a negative errno.
int policy_thread_check(const char *sender, const char *action);
// Whether a check is under way (asked, its verdict not yet delivered).
bool policy_thread_busy();
// Ends the thread, waiting at most `grace_usec` (on the monotonic clock) for
// a check under way to end: true when the thread has ended (or never
// started), false when it is still inside the library. Then no library's
// destructor may run while it is: the process must end with _exit().
// Verdicts not yet delivered are dropped, and the way back is closed.
bool policy_thread_stop(uint64_t grace_usec);

}  // namespace usage_statistics
