// The bus service as one object: the connection, the event loop, the door
// to the guarded method and where the orderly end stands, in one context
// that the statistics object is registered with (statistics.h) and that the
// loop and the orderly end work on (loop.h). Everything runs on the one
// thread of the event loop; only the policy thread (policy-thread.h) runs
// beside it, and it shares nothing of this.
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include "guard.h"
#include "log-limit.h"

namespace usage_statistics {

struct service {
    // Released in the reverse order: the connection first, then the loop.
    sd_event *event = nullptr;
    sd_bus *bus = nullptr;
    guard *door = nullptr;

    // The lines of updates that fail (two a failure), which any caller
    // that is granted can provoke.
    log_limit failed_updates = {"Failed updates"};

    // Where the orderly end stands (loop.h): written by the termination
    // sequence, read by the loop; plain values suffice on the one thread.
    bool terminating = false;
    bool bus_closed = false;
    // Set when a step of the termination sequence failed: the name's release
    // will never be confirmed, so the loop must not wait for it.
    int termination_error = 0;
    bool name_released = false;
    bool checks_cut_off = false;
};

// Runs the bus service: 0 after an orderly end, or the negative errno of the
// step that failed, after its message. *ret_thread_ended tells whether the
// policy thread has ended (see guard_free()).
int service_run(bool *ret_thread_ended);

}  // namespace usage_statistics
