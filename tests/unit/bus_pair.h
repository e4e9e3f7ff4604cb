// A bus without a bus daemon, for the unit tests of what the service sends:
// two connections on a socket pair, one for the code under test (a server
// end, which sd-bus lets send and receive without a bus driver) and one for
// the test, which reads what the other sends and plays its peers, both on an
// event loop of their own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <sys/socket.h>

#include <glib.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <systemd/sd-id128.h>

struct bus_pair {
    sd_event *event = nullptr;
    sd_bus *service = nullptr;  // the end of the code under test
    sd_bus *peer = nullptr;     // the test's end

    // Opens both ends; what reaches the test's end goes to `filter`.
    void open(sd_bus_message_handler_t filter, void *userdata) {
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
        sd_id128_t id;
        ASSERT_GE(sd_id128_randomize(&id), 0);
        ASSERT_GE(sd_event_new(&event), 0);
        ASSERT_GE(sd_bus_new(&service), 0);
        ASSERT_GE(sd_bus_set_fd(service, fds[0], fds[0]), 0);
        ASSERT_GE(sd_bus_set_server(service, 1, id), 0);
        ASSERT_GE(sd_bus_start(service), 0);
        ASSERT_GE(sd_bus_attach_event(service, event, SD_EVENT_PRIORITY_NORMAL), 0);
        ASSERT_GE(sd_bus_new(&peer), 0);
        ASSERT_GE(sd_bus_set_fd(peer, fds[1], fds[1]), 0);
        ASSERT_GE(sd_bus_start(peer), 0);
        ASSERT_GE(sd_bus_attach_event(peer, event, SD_EVENT_PRIORITY_NORMAL), 0);
        ASSERT_GE(sd_bus_add_filter(peer, nullptr, filter, userdata), 0);
    }

    void close() {
        if (peer)
            sd_bus_close(peer);
        if (service)
            sd_bus_close(service);
        peer = sd_bus_unref(peer);
        service = sd_bus_unref(service);
        event = sd_event_unref(event);
    }

    // Runs the event loop until nothing is left to do: what one end wrote is
    // there for the other to read at once.
    void settle() {
        int r;
        do
            r = sd_event_run(event, 0);
        while (r > 0);
        ASSERT_GE(r, 0);
    }

    // Runs the event loop for `usec`, timers included.
    void run_for(gint64 usec) {
        const gint64 end = g_get_monotonic_time() + usec;
        for (gint64 now = g_get_monotonic_time(); now < end; now = g_get_monotonic_time())
            ASSERT_GE(sd_event_run(event, static_cast<uint64_t>(end - now)), 0);
    }

    // The call `serial` of UpdateUsageTime from `sender`, as the method
    // handler gets it; the caller unrefs it.
    sd_bus_message *call_from(const std::string &sender, uint32_t serial, bool expects_reply = true) {
        sd_bus_message *call = nullptr;
        EXPECT_GE(sd_bus_message_new_method_call(service, &call, nullptr, "/com/norvane/UsageStatistics1",
                                                 "com.norvane.UsageStatistics1", "UpdateUsageTime"),
                  0);
        EXPECT_GE(sd_bus_message_set_expect_reply(call, expects_reply), 0);
        EXPECT_GE(sd_bus_message_set_sender(call, sender.c_str()), 0);
        EXPECT_GE(sd_bus_message_seal(call, serial, 0), 0);
        return call;
    }
};
