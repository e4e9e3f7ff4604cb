// The one door to the guarded method. The method handler hands it each call,
// once, and the door decides its way through the defences behind it:
// - a call without a sender, and every call of a caller the access policy
//   refused before, is refused at once or held to be answered last
//   (refusals.h): calling again buys no further check;
// - every other call waits for its caller's verdict (access-checks.h),
//   while the event loop goes on serving;
// - a grant comes back to the door's one callback, which performs what the
//   calls ask and answers them; every other verdict (refused, failed,
//   init_failed, crowded_out, service_ended) the door answers itself.
// The door owns both defences and what one needs of the other: the pace of
// the refusals held counts the calls that wait for their check.
#pragma once

#include <systemd/sd-bus.h>

#include "caller.h"

namespace usage_statistics {

struct guard;

// Called on the event loop's thread with each caller that the access
// policy let through: performs what its calls ask, once for them all (those
// that expect no reply asked for it too), and answers each that expects a
// reply (c->serials). The caller is freed after it returns.
using guard_granted = void (*)(void *userdata, const caller *c);

// Readies the door to `action` for the callers on `bus` (attached to its
// event loop, which outlives the door), and the policy thread its checks are
// made on. *ret is set only on success. 0 or a negative errno.
int guard_new(sd_bus *bus, const char *action, guard_granted on_granted, void *userdata, guard **ret);
// Hands `call` of the guarded method to the door. For the method handler to
// return: 1 when the call is answered later (by the grant callback, or by
// the door), or the result of setting *ret_error to what answers it now,
// which the bus library then sends, or a negative errno.
int guard_call(guard *g, sd_bus_message *call, sd_bus_error *ret_error);
// Whether any caller waits for its check.
bool guard_waiting(const guard *g);
// What the door still owes before the connection goes: every caller that
// waits for its check is told that the service stopped, and the first of
// the refusals held are answered (the rest are forgotten).
void guard_answer_at_end(guard *g);
// Logs the counts of the door's lines left out so far (refusals, and the
// access-policy library that could not be readied), if any.
void guard_log_left_out(guard *g);
// Cuts every check short (its callers told that the service stopped),
// forgets the refusals still held, ends the policy thread, waiting a little
// for a check under way to end, and frees the door: true when the thread has
// ended.
// False when it is still inside the access-policy library: then no
// library's destructor may run while it is, and the process must end with
// _exit(). Takes null.
bool guard_free(guard *g);

}  // namespace usage_statistics
