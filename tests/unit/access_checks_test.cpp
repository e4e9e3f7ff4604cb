// Unit tests of the order in which callers get their access check: the
// access checks answer on one end of a socket pair whose other end, the
// test's, plays the bus driver (it answers the lookups of callers' users and
// reports connections that leave), and the policy thread is a stand-in of
// the test's, whose verdicts the test gives.

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <map>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <glib.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include "access-checks.h"
#include "bus_pair.h"
#include "policy_stand_in.h"

using namespace usage_statistics;

namespace {

constexpr uint32_t ROOT = 0, USER = 1000, USER2 = 1001, USER3 = 1002;
// The lookup's answer for a caller that has left the bus.
struct gone_t {};
constexpr gone_t GONE;

// What the checks gave a caller.
struct answer {
    std::string to;
    verdict_kind kind;
    unsigned calls;  // those expecting a reply
    bool operator==(const answer &) const = default;
};

std::ostream &operator<<(std::ostream &os, const answer &a) {
    return os << a.to << ":" << static_cast<int>(a.kind) << "/" << a.calls;
}

std::string name(unsigned i) {
    return ":1." + std::to_string(i);
}

class AccessChecks : public ::testing::Test {
protected:
    bus_pair bus;  // the checks use bus.service; the test's end is the bus driver
    access_checks *checks = nullptr;
    // The lookups the driver was asked, in order, and those not yet answered.
    std::vector<std::string> looked_up;
    std::map<std::string, sd_bus_message *> unanswered;
    std::vector<answer> answers;
    uint32_t next_serial = 1;

    void SetUp() override {
        bus.open(on_driver_call, this);
        ASSERT_GE(access_checks_new(bus.service, "com.norvane.Test.Act", on_answer, this, &checks), 0);
    }

    void TearDown() override {
        for (auto &[sender, call] : unanswered)
            sd_bus_message_unref(call);
        unanswered.clear();
        EXPECT_TRUE(access_checks_free(checks));
        bus.close();
    }

    static int on_driver_call(sd_bus_message *m, void *userdata, sd_bus_error *) {
        auto *test = static_cast<AccessChecks *>(userdata);
        if (!sd_bus_message_is_method_call(m, "org.freedesktop.DBus", "GetConnectionUnixUser"))
            return 0;
        const char *sender = nullptr;
        EXPECT_GE(sd_bus_message_read(m, "s", &sender), 0);
        test->looked_up.push_back(sender);
        test->unanswered[sender] = sd_bus_message_ref(m);
        return 1;
    }

    static void on_answer(void *userdata, const caller *c, const verdict *v) {
        static_cast<AccessChecks *>(userdata)->answers.push_back({c->sender, v->kind, c->serials->len});
    }

    void settle() { bus.settle(); }

    // A call of `sender`, as the method handler passes it on.
    void arrive(const std::string &sender, bool expects_reply = true) {
        sd_bus_message *call = bus.call_from(sender, next_serial++, expects_reply);
        EXPECT_GE(access_checks_await(checks, call), 0);
        sd_bus_message_unref(call);
        settle();
    }

    // The driver answers the lookup of `sender`'s user.
    void tell(const std::string &sender, std::variant<uint32_t, gone_t> user) {
        auto it = unanswered.find(sender);
        ASSERT_NE(it, unanswered.end()) << sender << " was not looked up";
        if (auto *uid = std::get_if<uint32_t>(&user))
            ASSERT_GE(sd_bus_reply_method_return(it->second, "u", *uid), 0);
        else
            ASSERT_GE(sd_bus_reply_method_errorf(it->second, SD_BUS_ERROR_NAME_HAS_NO_OWNER, "no such name"), 0);
        sd_bus_message_unref(it->second);
        unanswered.erase(it);
        settle();
    }

    // The driver says that `sender` has left the bus.
    void leave(const std::string &sender) {
        sd_bus_message *signal = nullptr;
        ASSERT_GE(sd_bus_message_new_signal(bus.peer, &signal, "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "NameOwnerChanged"),
                  0);
        ASSERT_GE(sd_bus_message_set_sender(signal, "org.freedesktop.DBus"), 0);
        ASSERT_GE(sd_bus_message_append(signal, "sss", sender.c_str(), sender.c_str(), ""), 0);
        ASSERT_GE(sd_bus_send(bus.peer, signal, nullptr), 0);
        sd_bus_message_unref(signal);
        settle();
    }

    // The policy thread's verdict on the check under way.
    void decide(verdict_kind kind) {
        policy_stand_in_decide(kind);
        settle();
    }
};

// A step of a case: a call arrives, the driver answers a lookup or says that
// a caller left, the policy thread gives its verdict.
struct arrives {
    std::string sender;
    bool expects_reply = true;
};
struct told {
    std::string sender;
    std::variant<uint32_t, gone_t> user;
};
struct leaves {
    std::string sender;
};
struct decided {
    verdict_kind kind;
};
using step = std::variant<arrives, told, leaves, decided>;

struct order_case {
    const char *name;
    std::vector<step> steps;
    std::vector<std::string> checked, looked_up;
    std::vector<answer> answers;
};

const auto granted = verdict_kind::granted, refused = verdict_kind::refused, failed = verdict_kind::failed;

const order_case order_cases[] = {
    {"a caller alone is checked at once, and nobody is asked about it",
     {arrives{":1.1"}, decided{granted}},
     {":1.1"},
     {},
     {{":1.1", granted, 1}}},
    {"every call of a caller waits for its one check",
     {arrives{":1.1"}, arrives{":1.1"}, arrives{":1.1", false}, arrives{":1.1"}, decided{refused}},
     {":1.1"},
     {},
     {{":1.1", refused, 3}}},
    {"root's caller goes ahead of those who came before it",
     {arrives{":1.1"}, arrives{":1.2"}, arrives{":1.3"}, arrives{":1.4"}, told{":1.2", USER}, told{":1.4", ROOT},
      told{":1.3", USER}, decided{failed}, decided{granted}, decided{refused}, decided{refused}},
     {":1.1", ":1.4", ":1.2", ":1.3"},
     {":1.2", ":1.1", ":1.3", ":1.4"},
     {{":1.1", failed, 1}, {":1.4", granted, 1}, {":1.2", refused, 1}, {":1.3", refused, 1}}},
    {"a caller whose user is not known yet waits in turn with everyone else's",
     {arrives{":1.1"}, arrives{":1.2"}, arrives{":1.3"}, decided{granted}, told{":1.3", ROOT}, decided{granted},
      decided{granted}},
     {":1.1", ":1.2", ":1.3"},
     {":1.2", ":1.1", ":1.3"},
     {{":1.1", granted, 1}, {":1.2", granted, 1}, {":1.3", granted, 1}}},
    {"a caller whose user is known is not asked about again",
     {arrives{":1.1"}, arrives{":1.2"}, told{":1.2", USER}, decided{granted}, decided{failed},
      // :1.2 calls again while :1.3 is checked: its user is known.
      arrives{":1.3"}, arrives{":1.2"}, decided{granted}, decided{refused}},
     {":1.1", ":1.2", ":1.3", ":1.2"},
     {":1.2", ":1.1", ":1.3"},
     {{":1.1", granted, 1}, {":1.2", failed, 1}, {":1.3", granted, 1}, {":1.2", refused, 1}}},
    {"a caller whose lookup says it has gone is forgotten without a check",
     {arrives{":1.1"}, arrives{":1.2"}, arrives{":1.3"}, told{":1.2", GONE}, decided{granted}, decided{granted}},
     {":1.1", ":1.3"},
     {":1.2", ":1.1", ":1.3"},
     {{":1.1", granted, 1}, {":1.3", granted, 1}}},
    {"a caller that the bus says has left is forgotten without a check",
     {arrives{":1.1"}, arrives{":1.2"}, arrives{":1.3"}, leaves{":1.2"}, decided{granted}, decided{granted}},
     {":1.1", ":1.3"},
     {":1.2", ":1.1", ":1.3"},
     {{":1.1", granted, 1}, {":1.3", granted, 1}}},
    {"the caller under check that leaves gets its verdict all the same",
     {arrives{":1.1"}, arrives{":1.2"}, leaves{":1.1"}, decided{refused}, decided{granted}},
     {":1.1", ":1.2"},
     {":1.2", ":1.1"},
     {{":1.1", refused, 1}, {":1.2", granted, 1}}},
    {"a caller whose calls expect no reply is checked like any other",
     {arrives{":1.1"}, arrives{":1.2", false}, decided{granted}, decided{granted}},
     {":1.1", ":1.2"},
     {":1.2", ":1.1"},
     {{":1.1", granted, 1}, {":1.2", granted, 0}}},
    // Turns by user. The caller checked at once is asked about once another
    // comes: its check is its user's turn.
    {"the users take turns, each with its caller that has waited longest",
     {arrives{":1.1"}, arrives{":1.2"}, arrives{":1.3"}, arrives{":1.4"}, arrives{":1.5"}, arrives{":1.6"},
      arrives{":1.7"}, told{":1.1", USER3}, told{":1.2", USER}, told{":1.3", USER}, told{":1.4", USER},
      told{":1.5", USER2}, told{":1.6", USER3}, told{":1.7", USER2}, decided{refused}, decided{refused},
      decided{granted}, decided{failed}, decided{refused}, decided{refused}, decided{refused}},
     {":1.1", ":1.2", ":1.5", ":1.6", ":1.3", ":1.7", ":1.4"},
     {":1.2", ":1.1", ":1.3", ":1.4", ":1.5", ":1.6", ":1.7"},
     {{":1.1", refused, 1}, {":1.2", refused, 1}, {":1.5", granted, 1}, {":1.6", failed, 1}, {":1.3", refused, 1},
      {":1.7", refused, 1}, {":1.4", refused, 1}}},
    {"a user whose caller was refused waits behind the users who came during that check",
     {arrives{":1.1"}, arrives{":1.2"}, told{":1.1", USER}, told{":1.2", USER}, arrives{":1.3"},
      told{":1.3", USER2}, decided{refused}, decided{granted}, decided{refused}},
     {":1.1", ":1.3", ":1.2"},
     {":1.2", ":1.1", ":1.3"},
     {{":1.1", refused, 1}, {":1.3", granted, 1}, {":1.2", refused, 1}}},
    {"root goes ahead of every user in turn",
     {arrives{":1.1"}, arrives{":1.2"}, arrives{":1.3"}, arrives{":1.4"}, arrives{":1.5"}, told{":1.2", USER},
      told{":1.3", USER}, told{":1.4", USER2}, told{":1.5", ROOT}, told{":1.1", USER2}, decided{refused},
      decided{granted}, decided{refused}, decided{refused}, decided{refused}},
     {":1.1", ":1.5", ":1.2", ":1.4", ":1.3"},
     {":1.2", ":1.1", ":1.3", ":1.4", ":1.5"},
     {{":1.1", refused, 1}, {":1.5", granted, 1}, {":1.2", refused, 1}, {":1.4", refused, 1}, {":1.3", refused, 1}}},
    {"a caller whose user is not known yet waits while a user in turn waits",
     {arrives{":1.1"}, arrives{":1.2"}, arrives{":1.3"}, told{":1.3", USER}, decided{granted}, decided{granted},
      told{":1.2", USER2}, decided{granted}},
     {":1.1", ":1.3", ":1.2"},
     {":1.2", ":1.1", ":1.3"},
     {{":1.1", granted, 1}, {":1.3", granted, 1}, {":1.2", granted, 1}}},
};

TEST_F(AccessChecks, OrderOfChecksAndLookups) {
    for (const auto &c : order_cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        looked_up.clear();
        answers.clear();
        SetUp();
        for (const auto &s : c.steps) {
            std::visit(
                [this](const auto &e) {
                    using T = std::decay_t<decltype(e)>;
                    if constexpr (std::is_same_v<T, arrives>)
                        arrive(e.sender, e.expects_reply);
                    else if constexpr (std::is_same_v<T, told>)
                        tell(e.sender, e.user);
                    else if constexpr (std::is_same_v<T, leaves>)
                        leave(e.sender);
                    else
                        decide(e.kind);
                },
                s);
        }
        EXPECT_EQ(stand_in->checked, c.checked);
        EXPECT_EQ(looked_up, c.looked_up);
        EXPECT_EQ(answers, c.answers);
        EXPECT_FALSE(access_checks_waiting(checks));
        EXPECT_EQ(access_checks_calls_waiting(checks), 0u);
    }
}

// Root's new connection, coming behind a flood's backlog of callers whose
// users are still to be asked about, is asked about before them: the
// newest first, a few at a time.
TEST_F(AccessChecks, TheNewestCallersAreAskedAboutFirst) {
    arrive(name(1));
    const unsigned backlog = ACCESS_CHECKS_LOOKUPS_MAX + 8;
    for (unsigned i = 0; i < backlog; i++)
        arrive(name(100 + i));
    arrive(name(2));
    // The caller under check is asked about too, once another comes, after
    // the newcomer.
    std::vector<std::string> expected = {name(100), name(1)};
    for (unsigned i = 1; i < ACCESS_CHECKS_LOOKUPS_MAX - 1; i++)
        expected.push_back(name(100 + i));
    EXPECT_EQ(looked_up, expected);

    // One answer makes room for one more lookup: root's, the newest caller.
    tell(name(100), USER);
    expected.push_back(name(2));
    EXPECT_EQ(looked_up, expected);
    // Then the rest, newest first.
    tell(name(2), ROOT);
    expected.push_back(name(100 + backlog - 1));
    tell(name(101), USER);
    expected.push_back(name(100 + backlog - 2));
    EXPECT_EQ(looked_up, expected);

    decide(refused);
    EXPECT_EQ(stand_in->checked, (std::vector<std::string>{name(1), name(2)}));
    EXPECT_EQ(access_checks_calls_waiting(checks), backlog + 1);
}

// However many connections call, no more than a bounded number of callers
// wait: the one that has waited longest, but for root's, is told to call
// again.
TEST_F(AccessChecks, TheCallersThatWaitAreBounded) {
    arrive(name(1));
    arrive(name(2));
    tell(name(2), ROOT);
    for (unsigned i = 0; i < ACCESS_CHECKS_WAITING_MAX; i++)
        arrive(name(100 + i));
    // Two crowded out, neither root's: the oldest of the others.
    EXPECT_EQ(answers, (std::vector<answer>{{name(100), verdict_kind::crowded_out, 1},
                                            {name(101), verdict_kind::crowded_out, 1}}));
    EXPECT_EQ(access_checks_calls_waiting(checks), ACCESS_CHECKS_WAITING_MAX);
    decide(granted);
    EXPECT_EQ(stand_in->checked, (std::vector<std::string>{name(1), name(2)}));
}

// Each user's waiting callers are bounded on their own: one user's flood
// crowds out that user's callers that have waited longest, never another
// user's, nor those whose user is not known yet, and the other user's caller
// is checked next all the same.
TEST_F(AccessChecks, EachUsersWaitIsBoundedOnItsOwn) {
    arrive(name(1));
    arrive(name(2));
    tell(name(2), USER2);
    tell(name(1), USER);
    arrive(name(3));  // never told: its user is not known yet
    const unsigned flood = ACCESS_CHECKS_USER_WAITING_MAX + 2;
    for (unsigned i = 0; i < flood; i++) {
        arrive(name(100 + i));
        tell(name(100 + i), USER);
    }
    EXPECT_EQ(answers, (std::vector<answer>{{name(100), verdict_kind::crowded_out, 1},
                                            {name(101), verdict_kind::crowded_out, 1}}));
    EXPECT_EQ(access_checks_calls_waiting(checks), 3 + ACCESS_CHECKS_USER_WAITING_MAX);
    answers.clear();
    // The flooding user's turn comes after the other user's, and then its
    // oldest caller left.
    decide(refused);
    decide(refused);
    EXPECT_EQ(stand_in->checked, (std::vector<std::string>{name(1), name(2), name(102)}));
    EXPECT_EQ(answers, (std::vector<answer>{{name(1), refused, 1}, {name(2), refused, 1}}));
}

// The service's end: every caller still waiting, the one under check
// included, is told so, and the verdict that comes later goes nowhere.
TEST_F(AccessChecks, TheEndCutsEveryCheckShort) {
    arrive(name(1));
    arrive(name(2));
    arrive(name(2));
    arrive(name(3), false);
    access_checks_cut_short(checks);
    std::vector<answer> got = answers;
    std::sort(got.begin(), got.end(), [](const answer &a, const answer &b) { return a.to < b.to; });
    EXPECT_EQ(got, (std::vector<answer>{{name(1), verdict_kind::service_ended, 1},
                                        {name(2), verdict_kind::service_ended, 2},
                                        {name(3), verdict_kind::service_ended, 0}}));
    EXPECT_FALSE(access_checks_waiting(checks));
    answers.clear();
    decide(granted);
    EXPECT_EQ(answers, std::vector<answer>{});
}

}  // namespace
