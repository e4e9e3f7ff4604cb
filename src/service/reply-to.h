// Replies to calls kept as no more than their sender and their serial: that
// is all a reply names. The answer is built when it is due, to a stand-in of
// the call, so that a call that waits for its answer costs a few bytes rather
// than the whole message (about 1 kB), and holds nothing the caller sent.
#pragma once

#include <cstdint>

#include <systemd/sd-bus.h>

#include "caller.h"

namespace usage_statistics {

// Replies to the call `serial` of `sender`, as sd_bus_reply_method_return()
// and sd_bus_reply_method_errorf() reply to the call itself.
int reply_int32_to(sd_bus *bus, const char *sender, uint32_t serial, int32_t value);
int reply_error_to(sd_bus *bus, const char *sender, uint32_t serial, const char *name, const char *text);

// The same to every call of `c` that expects a reply. A caller that has gone
// since is no failure of ours: nothing is reported.
void reply_int32_to_caller(sd_bus *bus, const caller *c, int32_t value);
void reply_error_to_caller(sd_bus *bus, const caller *c, const char *name, const char *text);

}  // namespace usage_statistics
