#include "ratelimit.h"

namespace usage_statistics {
namespace {

void begin_window_if_over(ratelimit *rl, gint64 now) {
    if (!ratelimit_window_over(rl, now))
        return;
    rl->begin = now;
    rl->begun = true;
    rl->num = 0;
}

}  // namespace

bool ratelimit_window_over(const ratelimit *rl, gint64 now) {
    return !rl->begun || now - rl->begin >= rl->interval;
}

bool ratelimit_open(const ratelimit *rl, gint64 now) {
    return ratelimit_window_over(rl, now) || rl->num < rl->burst;
}

bool ratelimit_below(ratelimit *rl, gint64 now) {
    begin_window_if_over(rl, now);
    if (rl->num < rl->burst) {
        rl->num++;
        return true;
    }
    rl->dropped++;
    return false;
}

void ratelimit_drop(ratelimit *rl, gint64 now) {
    begin_window_if_over(rl, now);
    rl->dropped++;
}

unsigned ratelimit_take_dropped(ratelimit *rl) {
    unsigned dropped = rl->dropped;
    rl->dropped = 0;
    return dropped;
}

}  // namespace usage_statistics
