// Unit tests of what the service does with refused callers: each test has
// its own refusals, answering on one end of a socket pair whose other end,
// the test's client, reads the answers.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <glib.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include "log-limit.h"
#include "bus_pair.h"
#include "refusals.h"

using namespace usage_statistics;

namespace {

// The calls that wait for their check elsewhere, which the pace of the
// answers counts with those held: a test says how many.
unsigned awaiting_in_test = 0;
unsigned calls_waiting(void *) {
    return awaiting_in_test;
}

std::vector<std::string> logged;

void capture_log(const gchar *, GLogLevelFlags, const gchar *message, gpointer) {
    logged.push_back(message);
}

const verdict NO = {verdict_kind::refused, "not authorized"};
const verdict FAILED = {verdict_kind::failed, "no answer within 5 seconds"};
constexpr gint64 START = 1000 * G_USEC_PER_SEC;

// An answer as the caller gets it.
struct answer {
    std::string to;
    uint32_t serial;
    std::string error;
    bool operator==(const answer &) const = default;
};

std::ostream &operator<<(std::ostream &os, const answer &a) {
    return os << a.to << "#" << a.serial << " " << a.error;
}

std::string name(unsigned i) {
    return ":1." + std::to_string(i);
}

std::vector<uint32_t> serials(uint32_t first, uint32_t last) {
    std::vector<uint32_t> all;
    for (uint32_t s = first; s <= last; s++)
        all.push_back(s);
    return all;
}

class Refusals : public ::testing::Test {
protected:
    bus_pair bus;  // the refusals answer on bus.service; the test reads the answers
    refusals *refused = nullptr;
    std::vector<answer> answers;
    GLogFunc old_handler = nullptr;

    void SetUp() override {
        logged.clear();
        awaiting_in_test = 0;
        old_handler = g_log_set_default_handler(capture_log, nullptr);
        bus.open(on_message, this);
        refused = refusals_new(bus.service, calls_waiting, nullptr);
    }

    void TearDown() override {
        refused = refusals_free(refused);
        bus.close();
        g_log_set_default_handler(old_handler, nullptr);
    }

    static int on_message(sd_bus_message *m, void *userdata, sd_bus_error *) {
        uint64_t serial = 0;
        if (sd_bus_message_get_reply_cookie(m, &serial) < 0)
            return 0;
        const sd_bus_error *error = sd_bus_message_get_error(m);
        const char *to = sd_bus_message_get_destination(m);
        static_cast<Refusals *>(userdata)->answers.push_back(
            {to ? to : "", static_cast<uint32_t>(serial), error ? error->name : ""});
        return 0;
    }

    // Refuses the calls that `sender` made while it waited for `verdict`:
    // those that expect a reply, by serial, and `silent` that expect none.
    void refuse(const std::string &sender, const std::vector<uint32_t> &calls, const verdict *v, gint64 now,
                unsigned silent = 0) {
        caller *c = caller_new(sender.c_str());
        for (uint32_t serial : calls)
            caller_add_serial(c, serial);
        c->silent_calls = silent;
        refusals_refuse_caller(refused, c, v, now);
        caller_free(c);
    }

    // Refuses the call `serial` of `sender`, as the method handler would,
    // and gives its result.
    int refuse_again(const std::string &sender, uint32_t serial, gint64 now, bool expects_reply = true,
                     sd_bus_error *error = nullptr) {
        sd_bus_message *call = bus.call_from(sender, serial, expects_reply);
        sd_bus_error ignored = SD_BUS_ERROR_NULL;
        int r = refusals_refuse_call(refused, call, now, error ? error : &ignored);
        sd_bus_error_free(&ignored);
        sd_bus_message_unref(call);
        return r;
    }

    // Runs the event loop until `count` answers have come, at most 10 s.
    void wait_for_answers(size_t count) {
        const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
        while (answers.size() < count && g_get_monotonic_time() < deadline)
            ASSERT_GE(sd_event_run(bus.event, 100000), 0);
        ASSERT_EQ(answers.size(), count);
    }

    void run_for(gint64 usec) { bus.run_for(usec); }
};

answer denied(const std::string &to, uint32_t serial) {
    return {to, serial, SD_BUS_ERROR_ACCESS_DENIED};
}

TEST_F(Refusals, ASenderIsRememberedUntilTheOldestMustGo) {
    EXPECT_FALSE(refusals_knows(refused, ":1.7"));
    refuse(":1.7", {1}, &NO, START);
    refuse(":1.7", {2}, &NO, START);
    EXPECT_TRUE(refusals_knows(refused, ":1.7"));
    EXPECT_FALSE(refusals_knows(refused, ":1.70"));
    // The ring is full after REFUSED_SENDERS_MAX - 1 more; one more pushes :1.7 out.
    for (unsigned i = 1; i < REFUSED_SENDERS_MAX; i++)
        refuse(name(1000 + i), {1}, &NO, START);
    EXPECT_TRUE(refusals_knows(refused, ":1.7"));
    EXPECT_TRUE(refusals_knows(refused, name(1001).c_str()));
    refuse(name(5000), {1}, &NO, START);
    EXPECT_FALSE(refusals_knows(refused, ":1.7"));
    EXPECT_TRUE(refusals_knows(refused, name(1001).c_str()));
    EXPECT_TRUE(refusals_knows(refused, name(5000).c_str()));
}

TEST_F(Refusals, OnlyThePolicysNoIsRemembered) {
    // A check that failed says nothing about the caller: its next call is
    // checked anew.
    refuse(":1.1", {1}, &FAILED, START);
    refuse(":1.3", {1}, &NO, START);
    EXPECT_FALSE(refusals_knows(refused, ":1.1"));
    EXPECT_TRUE(refusals_knows(refused, ":1.3"));
    EXPECT_EQ(logged, (std::vector<std::string>{
                          "Failed to authorize sender: sender = :1.1, message = no answer within 5 seconds",
                          "Failed to authorize sender: sender = :1.3, message = not authorized",
                      }));
    wait_for_answers(2);
    EXPECT_EQ(answers, (std::vector<answer>{denied(":1.1", 1), denied(":1.3", 1)}));
}

TEST_F(Refusals, LinesAreLimitedAndTheRestCounted) {
    std::vector<std::string> lines;
    for (unsigned i = 0; i < LOG_LINES_PER_WINDOW + 5; i++) {
        refuse(name(i), {1}, &NO, START + i);
        if (i < LOG_LINES_PER_WINDOW)
            lines.push_back("Failed to authorize sender: sender = " + name(i) + ", message = not authorized");
    }
    // A caller refused before never gets a line of its own.
    EXPECT_EQ(refuse_again(name(0), 2, START + 100), 1);
    EXPECT_EQ(logged, lines);

    // The next window reports the count, and has lines again.
    logged.clear();
    refuse(name(100), {1}, &FAILED, START + LOG_WINDOW_USEC);
    EXPECT_EQ(logged, (std::vector<std::string>{
                          "Refused calls not logged: 6",
                          "Failed to authorize sender: sender = :1.100, message = no answer within 5 seconds",
                      }));
    logged.clear();
    EXPECT_EQ(refuse_again(name(0), 3, START + LOG_WINDOW_USEC + 1), 1);
    refusals_log_left_out(refused);
    refusals_log_left_out(refused);
    EXPECT_EQ(logged, std::vector<std::string>{"Refused calls not logged: 1"});
}

TEST_F(Refusals, EveryRefusalIsCountedButOnlyCallsThatExpectAReplyAreAnswered) {
    // Its first call expected no reply: that one has the line.
    refuse(":1.1", {}, &NO, START, 2);
    EXPECT_EQ(refuse_again(":1.1", 7, START, false), 1);
    // Two calls that expect a reply, one answered at once, one held; and
    // two that expect none.
    refuse(":1.2", {3, 4}, &NO, START, 2);
    EXPECT_EQ(logged.size(), 2u);
    logged.clear();
    refusals_log_left_out(refused);
    EXPECT_EQ(logged, std::vector<std::string>{"Refused calls not logged: 5"});
    wait_for_answers(2);
    run_for(100000);
    EXPECT_EQ(answers, (std::vector<answer>{denied(":1.2", 3), denied(":1.2", 4)}));
}

TEST_F(Refusals, TheFirstIsAnsweredAtOnceTheRestLastTheCallersInTurn) {
    refuse(":1.1", {1, 2, 3, 4}, &NO, START);
    // A caller whose check failed must not cycle a flood faster than one
    // that was refused: its other calls wait their turn too.
    refuse(":1.2", {10, 11}, &FAILED, START);
    EXPECT_EQ(refuse_again(":1.1", 5, START), 1);
    wait_for_answers(7);
    EXPECT_EQ(answers, (std::vector<answer>{denied(":1.1", 1), denied(":1.2", 10), denied(":1.1", 2),
                                            denied(":1.2", 11), denied(":1.1", 3), denied(":1.1", 4),
                                            denied(":1.1", 5)}));
}

TEST_F(Refusals, NoMoreThanABussWorthOfACallersCallsAreHeld) {
    const uint32_t calls = HELD_PER_CALLER_MAX + 50;
    refuse(":1.1", serials(1, calls), &NO, START);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    EXPECT_EQ(refuse_again(":1.1", calls + 1, START, true, &error), -EACCES);
    EXPECT_STREQ(error.name, SD_BUS_ERROR_ACCESS_DENIED);
    EXPECT_STREQ(error.message, "Operation not allowed");
    sd_bus_error_free(&error);
    // Another caller's are held all the same.
    refuse(":1.2", {1, 2}, &NO, START);
    EXPECT_EQ(refuse_again(":1.2", 3, START), 1);

    // What the bus would not have let the caller have pending is answered
    // at once, the held ones after it.
    wait_for_answers(calls + 3);
    std::vector<answer> expected = {denied(":1.1", 1)};
    for (uint32_t serial : serials(HELD_PER_CALLER_MAX + 2, calls))
        expected.push_back(denied(":1.1", serial));
    expected.push_back(denied(":1.2", 1));
    expected.push_back(denied(":1.1", 2));
    expected.push_back(denied(":1.2", 2));
    expected.push_back(denied(":1.1", 3));
    expected.push_back(denied(":1.2", 3));
    for (uint32_t serial : serials(4, HELD_PER_CALLER_MAX + 1))
        expected.push_back(denied(":1.1", serial));
    EXPECT_EQ(answers, expected);
}

// The bus walks every pending call for each message it routes, and each
// answer lets the caller send another: the more calls are pending, the
// fewer are answered, down to a fraction of one a tick.
TEST_F(Refusals, TheMorePendingTheSlowerTheHeldAreAnswered) {
    refuse(":1.1", serials(1, 101), &NO, START);
    refuse(":1.2", serials(1, 101), &NO, START);
    // Few pending: ten a tick, all of them within a second or so.
    wait_for_answers(202);

    // Two users' worth of calls pending at the bus: about four a second,
    // never none.
    answers.clear();
    refuse(":1.3", serials(1, 101), &NO, START);
    refuse(":1.4", serials(1, 101), &NO, START);
    awaiting_in_test = 2 * 256 * 128;
    wait_for_answers(2);
    run_for(1500000);
    EXPECT_GE(answers.size(), 2u + 1u);
    // 75 ticks at most, each a thirteenth of an answer.
    EXPECT_LE(answers.size(), 2u + 6u);
}

// Bytes sent on the service's end that the client has not read yet.
int unread_by_client(sd_bus *bus) {
    int unread = 0;
    EXPECT_EQ(ioctl(sd_bus_get_fd(bus), SIOCOUTQ, &unread), 0);
    return unread;
}

// Root's reply would wait in the socket behind the refusals: none is
// answered while the bus has not read what the service sent before.
TEST_F(Refusals, NoneIsAnsweredWhileTheBusHasNotReadWhatWentBefore) {
    ASSERT_GE(sd_bus_detach_event(bus.peer), 0);
    refuse(":1.1", serials(1, 50), &NO, START);
    ASSERT_GE(sd_bus_flush(bus.service), 0);
    const int first = unread_by_client(bus.service);
    EXPECT_GT(first, 0);
    run_for(300000);
    EXPECT_EQ(unread_by_client(bus.service), first);

    // The client reads again: the rest follow.
    ASSERT_GE(sd_bus_attach_event(bus.peer, bus.event, SD_EVENT_PRIORITY_NORMAL), 0);
    wait_for_answers(50);
    EXPECT_EQ(answers.front(), denied(":1.1", 1));
}

TEST_F(Refusals, TheEndAnswersTheFirstOnesHeldAndForgetsTheRest) {
    refuse(":1.1", serials(1, 101), &NO, START);
    refuse(":1.2", serials(1, 101), &NO, START);
    refusals_answer_at_end(refused);
    wait_for_answers(2 + HELD_ANSWERED_AT_END);
    // No tick answers the rest.
    run_for(100000);
    std::vector<answer> expected = {denied(":1.1", 1), denied(":1.2", 1)};
    for (uint32_t serial = 2; expected.size() < 2 + HELD_ANSWERED_AT_END; serial++) {
        expected.push_back(denied(":1.1", serial));
        expected.push_back(denied(":1.2", serial));
    }
    EXPECT_EQ(answers, expected);
}

}  // namespace
