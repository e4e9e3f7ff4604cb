// Unit tests of what the service keeps of refused callers.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <glib.h>

#include "refusals.h"

using namespace usage_statistics;

namespace {

std::vector<std::string> logged;

void capture_log(const gchar *, GLogLevelFlags, const gchar *message, gpointer) {
    logged.push_back(message);
}

class Refusals : public ::testing::Test {
protected:
    GLogFunc old_handler = nullptr;

    void SetUp() override {
        logged.clear();
        old_handler = g_log_set_default_handler(capture_log, nullptr);
    }
    void TearDown() override {
        forget_refusals();
        g_log_set_default_handler(old_handler, nullptr);
    }
};

std::string name(unsigned i) {
    return ":1." + std::to_string(i);
}

TEST_F(Refusals, ASenderIsRememberedUntilTheOldestMustGo) {
    EXPECT_FALSE(sender_was_refused(":1.7"));
    remember_refusal(":1.7");
    remember_refusal(":1.7");
    EXPECT_TRUE(sender_was_refused(":1.7"));
    EXPECT_FALSE(sender_was_refused(":1.70"));
    // The ring is full after REFUSED_SENDERS_MAX - 1 more; one more pushes :1.7 out.
    for (unsigned i = 1; i < REFUSED_SENDERS_MAX; i++)
        remember_refusal(name(1000 + i).c_str());
    EXPECT_TRUE(sender_was_refused(":1.7"));
    EXPECT_TRUE(sender_was_refused(name(1001).c_str()));
    remember_refusal(name(5000).c_str());
    EXPECT_FALSE(sender_was_refused(":1.7"));
    EXPECT_TRUE(sender_was_refused(name(1001).c_str()));
    EXPECT_TRUE(sender_was_refused(name(5000).c_str()));
    forget_refusals();
    EXPECT_FALSE(sender_was_refused(name(5000).c_str()));
}

TEST_F(Refusals, LinesAreLimitedAndTheRestCounted) {
    const gint64 start = 1000 * G_USEC_PER_SEC;
    unsigned lines = 0;
    for (unsigned i = 0; i < REFUSAL_LINES_PER_WINDOW + 5; i++)
        lines += note_refusal(start + i, true);
    EXPECT_EQ(lines, REFUSAL_LINES_PER_WINDOW);
    // A caller refused before never gets a line of its own.
    EXPECT_FALSE(note_refusal(start + 100, false));
    EXPECT_EQ(logged, std::vector<std::string>{});

    // The next window reports the count, and has lines again.
    EXPECT_TRUE(note_refusal(start + REFUSAL_WINDOW_USEC, true));
    EXPECT_EQ(logged, std::vector<std::string>{"Refused calls not logged: 6"});
    EXPECT_FALSE(note_refusal(start + REFUSAL_WINDOW_USEC + 1, false));
    log_refusals_left_out();
    log_refusals_left_out();
    EXPECT_EQ(logged, (std::vector<std::string>{"Refused calls not logged: 6",
                                                "Refused calls not logged: 1"}));
}

}  // namespace
