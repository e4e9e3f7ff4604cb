#include "caller.h"

namespace usage_statistics {

caller *caller_new(const char *sender) {
    auto *c = g_new0(caller, 1);
    c->sender = g_strdup(sender);
    c->serials = g_array_new(FALSE, FALSE, sizeof(guint32));
    return c;
}

caller *caller_free(caller *c) {
    if (!c)
        return nullptr;
    g_array_unref(c->serials);
    g_free(c->sender);
    g_free(c);
    return nullptr;
}

int caller_add_call(caller *c, sd_bus_message *call) {
    if (sd_bus_message_get_expect_reply(call) <= 0) {
        c->silent_calls++;
        return 0;
    }
    uint64_t serial = 0;
    int r = sd_bus_message_get_cookie(call, &serial);
    if (r < 0)
        return r;
    // The bus gives serials of 32 bits.
    caller_add_serial(c, static_cast<uint32_t>(serial));
    return 0;
}

void caller_add_serial(caller *c, uint32_t serial) {
    guint32 s = serial;
    g_array_append_val(c->serials, s);
}

}  // namespace usage_statistics
