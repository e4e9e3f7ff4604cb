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

#include "caller.h"

namespace usage_statistics {

struct policy_thread;

// Called on the event loop's thread with each verdict, in the order asked.
using policy_thread_verdict = void (*)(void *userdata, const verdict *v);

// Readies the way back for verdicts on `event`, the caller's event loop; the
// thread itself starts with the first check. 0 or a negative errno.
int policy_thread_new(sd_event *event, policy_thread_verdict on_verdict, void *userdata, policy_thread **ret);
// Asks whether `sender` may perform `action`, while no other check is under
// way: the verdict comes to the callback. 0 or a negative errno.
int policy_thread_check(policy_thread *pt, const char *sender, const char *action);
// Whether a check is under way (asked, its verdict not yet delivered).
bool policy_thread_busy(const policy_thread *pt);
// Ends the thread, waiting at most `grace_usec` (on the monotonic clock) for
// a check under way to end, and frees the object: true when the thread has
// ended (or never started). False when it is still inside the library: then
// what the thread shares is kept for it, no library's destructor may run
// while it is, and the process must end with _exit(). Verdicts not yet
// delivered are dropped. Takes null.
bool policy_thread_free(policy_thread *pt, uint64_t grace_usec);

}  // namespace usage_statistics
