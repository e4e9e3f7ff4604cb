// Unit tests of the door to the guarded method: the door answers on one end
// of a socket pair whose other end, the test's, reads the answers (and plays
// the bus driver: every caller's user is 1000), and the policy thread is the
// test's stand-in, whose verdicts the test gives. What is proven here is the
// door's own business: which verdict is whose to answer, and with what; who
// is checked again; the end; the refusals' pace counting the calls that wait
// for their check. The order of the checks and the refusals' own rules have
// tests of their own.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <glib.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include "bus_pair.h"
#include "guard.h"
#include "log-limit.h"
#include "policy_stand_in.h"
#include "refusals.h"
#include "reply-to.h"

using namespace usage_statistics;

namespace {

constexpr int32_t TOTAL = 42;
constexpr char STOPPING[] = "com.norvane.UsageStatistics1.Error.Stopping";

std::vector<std::string> logged;

void capture_log(const gchar *, GLogLevelFlags, const gchar *message, gpointer) {
    logged.push_back(message);
}

// An answer as the caller gets it: an error's name and text, or a total.
struct answer {
    std::string to;
    uint32_t serial;
    std::string error, text;
    int32_t total;
    bool operator==(const answer &) const = default;
};

std::ostream &operator<<(std::ostream &os, const answer &a) {
    return os << a.to << "#" << a.serial << " " << a.error << " \"" << a.text << "\" " << a.total;
}

answer total_to(const std::string &to, uint32_t serial) {
    return {to, serial, "", "", TOTAL};
}

answer error_to(const std::string &to, uint32_t serial, const char *error, const char *text) {
    return {to, serial, error, text, 0};
}

answer denied(const std::string &to, uint32_t serial) {
    return error_to(to, serial, SD_BUS_ERROR_ACCESS_DENIED, NOT_ALLOWED_MESSAGE);
}

// A caller as the grant callback got it.
struct granted_caller {
    std::string sender;
    unsigned calls, silent;
    bool operator==(const granted_caller &) const = default;
};

class Guard : public ::testing::Test {
protected:
    bus_pair bus;  // the door answers on bus.service; the test reads the answers
    guard *door = nullptr;
    std::vector<answer> answers;
    std::vector<granted_caller> granted;
    uint32_t next_serial = 1;
    GLogFunc old_handler = nullptr;

    void SetUp() override {
        logged.clear();
        old_handler = g_log_set_default_handler(capture_log, nullptr);
        bus.open(on_message, this);
        ASSERT_GE(guard_new(bus.service, "com.norvane.Test.Act", on_granted, this, &door), 0);
    }

    void TearDown() override {
        EXPECT_TRUE(guard_free(door));
        bus.close();
        g_log_set_default_handler(old_handler, nullptr);
    }

    static int on_message(sd_bus_message *m, void *userdata, sd_bus_error *) {
        auto *test = static_cast<Guard *>(userdata);
        if (sd_bus_message_is_method_call(m, "org.freedesktop.DBus", "GetConnectionUnixUser")) {
            EXPECT_GE(sd_bus_reply_method_return(m, "u", 1000u), 0);
            return 1;
        }
        uint64_t serial = 0;
        if (sd_bus_message_get_reply_cookie(m, &serial) < 0)
            return 0;
        const char *to = sd_bus_message_get_destination(m);
        answer a = {to ? to : "", static_cast<uint32_t>(serial), "", "", 0};
        if (const sd_bus_error *error = sd_bus_message_get_error(m)) {
            a.error = error->name;
            a.text = error->message ? error->message : "";
        } else {
            EXPECT_GT(sd_bus_message_read(m, "i", &a.total), 0);
        }
        test->answers.push_back(a);
        return 0;
    }

    // The grant callback: what the method handler's would do, answering
    // each call with TOTAL.
    static void on_granted(void *userdata, const caller *c) {
        auto *test = static_cast<Guard *>(userdata);
        test->granted.push_back({c->sender, c->serials->len, c->silent_calls});
        reply_int32_to_caller(test->bus.service, c, TOTAL);
    }

    // A call of `sender` handed to the door, as the method handler hands it;
    // the handler's result.
    int call(const std::string &sender, bool expects_reply = true, sd_bus_error *error = nullptr) {
        sd_bus_message *m = bus.call_from(sender, next_serial++, expects_reply);
        sd_bus_error ignored = SD_BUS_ERROR_NULL;
        int r = guard_call(door, m, error ? error : &ignored);
        sd_bus_error_free(&ignored);
        sd_bus_message_unref(m);
        bus.settle();
        return r;
    }

    void decide(verdict_kind kind) {
        policy_stand_in_decide(kind);
        bus.settle();
    }

    // Runs the event loop until `count` answers have come, at most 10 s.
    void wait_for_answers(size_t count) {
        const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
        while (answers.size() < count && g_get_monotonic_time() < deadline)
            ASSERT_GE(sd_event_run(bus.event, 100000), 0);
        ASSERT_EQ(answers.size(), count);
    }
};

// Each verdict on a caller with two calls that expect a reply and one that
// expects none: who answers them, with what, what is logged, and whether
// the caller's next call is checked again.
struct verdict_case {
    const char *name;
    verdict_kind kind;
    std::vector<granted_caller> granted;
    std::vector<answer> answers;
    std::vector<std::string> logged;
    bool checked_again;
};

const verdict_case verdict_cases[] = {
    {"a grant is the callback's to perform and answer, once for every call",
     verdict_kind::granted,
     {{":1.1", 2, 1}},
     {total_to(":1.1", 1), total_to(":1.1", 2)},
     {},
     true},
    {"the policy's no is answered, logged and remembered",
     verdict_kind::refused,
     {},
     {denied(":1.1", 1), denied(":1.1", 2)},
     {"Failed to authorize sender: sender = :1.1, message = because"},
     false},
    {"a failed check is answered as a refusal, but not remembered",
     verdict_kind::failed,
     {},
     {denied(":1.1", 1), denied(":1.1", 2)},
     {"Failed to authorize sender: sender = :1.1, message = because"},
     true},
    {"a library that cannot be readied fails the calls, and the next is checked anew",
     verdict_kind::init_failed,
     {},
     {error_to(":1.1", 1, SD_BUS_ERROR_FAILED, "Failed to initiate tellu"),
      error_to(":1.1", 2, SD_BUS_ERROR_FAILED, "Failed to initiate tellu")},
     {"tellu_init failed, error because"},
     true},
    {"a caller crowded out is told to call again later",
     verdict_kind::crowded_out,
     {},
     {error_to(":1.1", 1, SD_BUS_ERROR_LIMITS_EXCEEDED, "Too many callers wait for an access check; call again later"),
      error_to(":1.1", 2, SD_BUS_ERROR_LIMITS_EXCEEDED, "Too many callers wait for an access check; call again later")},
     {},
     true},
    {"a check cut short by the end is no refusal",
     verdict_kind::service_ended,
     {},
     {error_to(":1.1", 1, STOPPING, "The service stopped before the access check ended; call again"),
      error_to(":1.1", 2, STOPPING, "The service stopped before the access check ended; call again")},
     {},
     true},
};

TEST_F(Guard, EachVerdictIsAnsweredByItsOwner) {
    for (const auto &c : verdict_cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        answers.clear();
        granted.clear();
        next_serial = 1;
        SetUp();
        EXPECT_EQ(call(":1.1"), 1);
        EXPECT_EQ(call(":1.1"), 1);
        EXPECT_EQ(call(":1.1", false), 1);
        EXPECT_TRUE(guard_waiting(door));
        // Nothing is answered before the verdict.
        EXPECT_EQ(answers, std::vector<answer>{});
        decide(c.kind);
        EXPECT_FALSE(guard_waiting(door));
        wait_for_answers(c.answers.size());
        EXPECT_EQ(answers, c.answers);
        EXPECT_EQ(granted, c.granted);
        EXPECT_EQ(logged, c.logged);

        // The caller's next call: checked again, or refused without a check.
        answers.clear();
        EXPECT_EQ(call(":1.1"), 1);
        EXPECT_EQ(stand_in->checked, (std::vector<std::string>(c.checked_again ? 2 : 1, ":1.1")));
        EXPECT_EQ(guard_waiting(door), c.checked_again);
        if (!c.checked_again) {
            wait_for_answers(1);
            EXPECT_EQ(answers, std::vector<answer>{denied(":1.1", 4)});
        }
    }
}

TEST_F(Guard, ACallWithoutASenderIsRefusedWithoutACheck) {
    sd_bus_message *m = nullptr;
    ASSERT_GE(sd_bus_message_new_method_call(bus.service, &m, nullptr, "/com/norvane/UsageStatistics1",
                                             "com.norvane.UsageStatistics1", "UpdateUsageTime"),
              0);
    ASSERT_GE(sd_bus_message_seal(m, 1, 0), 0);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    EXPECT_EQ(guard_call(door, m, &error), -EACCES);
    EXPECT_STREQ(error.name, SD_BUS_ERROR_ACCESS_DENIED);
    EXPECT_STREQ(error.message, NOT_ALLOWED_MESSAGE);
    sd_bus_error_free(&error);
    sd_bus_message_unref(m);
    EXPECT_EQ(stand_in->checked, std::vector<std::string>{});
    EXPECT_FALSE(guard_waiting(door));
}

// The limit on the lines of a library that cannot be readied: the rest are
// counted, and the count logged at the end.
TEST_F(Guard, LinesOfALibraryThatCannotBeReadiedAreLimited) {
    for (unsigned i = 0; i < LOG_LINES_PER_WINDOW + 2; i++) {
        EXPECT_EQ(call(":1." + std::to_string(i)), 1);
        decide(verdict_kind::init_failed);
    }
    EXPECT_EQ(logged, std::vector<std::string>(LOG_LINES_PER_WINDOW, "tellu_init failed, error because"));
    logged.clear();
    guard_log_left_out(door);
    EXPECT_EQ(logged, std::vector<std::string>{"Failed tellu_init calls not logged: 2"});
}

// The end: the callers that wait are told that the service stopped, the
// refusals held are answered, and a verdict that comes later goes nowhere.
TEST_F(Guard, TheEndTellsTheWaitingAndAnswersTheHeld) {
    EXPECT_EQ(call(":1.1"), 1);
    EXPECT_EQ(call(":1.1"), 1);
    EXPECT_EQ(call(":1.1"), 1);
    EXPECT_EQ(call(":1.2"), 1);
    EXPECT_EQ(call(":1.2"), 1);
    decide(verdict_kind::refused);
    // :1.1's first refusal at once; the others held. :1.2's check is under way.
    wait_for_answers(1);
    ASSERT_TRUE(guard_waiting(door));
    guard_answer_at_end(door);
    EXPECT_FALSE(guard_waiting(door));
    wait_for_answers(5);
    const char *text = "The service stopped before the access check ended; call again";
    EXPECT_EQ(answers, (std::vector<answer>{denied(":1.1", 1), error_to(":1.2", 4, STOPPING, text),
                                            error_to(":1.2", 5, STOPPING, text), denied(":1.1", 2),
                                            denied(":1.1", 3)}));
    decide(verdict_kind::granted);
    EXPECT_EQ(granted, std::vector<granted_caller>{});
}

// The refusals held are answered the slower the more calls are pending at
// the bus, and those that wait for their check count: a flood's calls that
// wait must not let its refusals go out at full pace.
TEST_F(Guard, TheCallsThatWaitForTheirCheckSlowTheRefusalsHeld) {
    const unsigned refused_calls = 101, waiting_calls = 20000;
    for (unsigned i = 0; i < refused_calls; i++)
        EXPECT_EQ(call(":1.1"), 1);
    for (unsigned i = 0; i < waiting_calls; i++)
        EXPECT_EQ(call(":1.2"), 1);
    decide(verdict_kind::refused);
    ASSERT_TRUE(guard_waiting(door));
    // At full pace, ten a tick, the hundred held would go within 0.2 s; with
    // 20,000 more pending about one in four ticks has one.
    bus.run_for(500000);
    EXPECT_GE(answers.size(), 1u + 1u);
    EXPECT_LE(answers.size(), 1u + 15u);
}

}  // namespace
