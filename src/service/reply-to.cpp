#include "reply-to.h"

#include "handles.h"

namespace usage_statistics {
namespace {

// A stand-in of the call `serial` of `sender`: a reply takes from its call
// only these two (and the connection), so replying to the stand-in sends
// the very reply that the call itself would have had. Its path and member
// go nowhere.
int stand_in_call(sd_bus *bus, const char *sender, uint32_t serial, sd_bus_message **ret) {
    US_CLEANUP(sd_bus_message_unrefp) sd_bus_message *call = nullptr;
    int r = sd_bus_message_new_method_call(bus, &call, nullptr, "/", nullptr, "Call");
    if (r < 0)
        return r;
    r = sd_bus_message_set_sender(call, sender);
    if (r < 0)
        return r;
    r = sd_bus_message_seal(call, serial, 0);
    if (r < 0)
        return r;
    *ret = call;
    call = nullptr;
    return 0;
}

}  // namespace

int reply_int32_to(sd_bus *bus, const char *sender, uint32_t serial, int32_t value) {
    US_CLEANUP(sd_bus_message_unrefp) sd_bus_message *call = nullptr;
    int r = stand_in_call(bus, sender, serial, &call);
    if (r < 0)
        return r;
    return sd_bus_reply_method_return(call, "i", value);
}

int reply_error_to(sd_bus *bus, const char *sender, uint32_t serial, const char *name, const char *text) {
    US_CLEANUP(sd_bus_message_unrefp) sd_bus_message *call = nullptr;
    int r = stand_in_call(bus, sender, serial, &call);
    if (r < 0)
        return r;
    return sd_bus_reply_method_errorf(call, name, "%s", text);
}

void reply_int32_to_caller(sd_bus *bus, const caller *c, int32_t value) {
    for (guint i = 0; i < c->serials->len; i++)
        (void) reply_int32_to(bus, c->sender, caller_serial(c, i), value);
}

void reply_error_to_caller(sd_bus *bus, const caller *c, const char *name, const char *text) {
    for (guint i = 0; i < c->serials->len; i++)
        (void) reply_error_to(bus, c->sender, caller_serial(c, i), name, text);
}

}  // namespace usage_statistics
