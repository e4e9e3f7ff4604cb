// A limit on how many events may pass in a while, in the manner of systemd's
// RateLimit: a value that its owner holds and gives the times. At most
// `burst` events pass in a window of `interval`; a window begins with the
// first event after the last one is over. The events that do not pass are
// counted until their count is taken.
#pragma once

#include <glib.h>

namespace usage_statistics {

struct ratelimit {
    gint64 interval;  // monotonic microseconds, as the times given
    unsigned burst;
    gint64 begin = 0;      // when the window in force began
    unsigned num = 0;      // the events that passed in it
    unsigned dropped = 0;  // those that did not, since their count was last taken
    bool begun = false;    // whether any window has begun
};

// Whether an event at `now` begins a new window: none has begun yet, or the
// one in force has lasted `interval`.
bool ratelimit_window_over(const ratelimit *rl, gint64 now);
// Whether an event at `now` would pass, counting nothing.
bool ratelimit_open(const ratelimit *rl, gint64 now);
// Counts an event at `now`: true when it passes, being one of the first
// `burst` of its window; false when it is counted as dropped.
bool ratelimit_below(ratelimit *rl, gint64 now);
// Counts an event at `now` that may never pass, whatever the limit; it begins
// a window all the same.
void ratelimit_drop(ratelimit *rl, gint64 now);
// The count of the events dropped since it was last taken; counting begins
// again from 0.
unsigned ratelimit_take_dropped(ratelimit *rl);

}  // namespace usage_statistics
