// A limit on the log lines of one kind that a caller can provoke at will (a
// refusal, a failed update, an access-policy library that cannot start), so
// that a flood of calls can neither fill the journal nor make its rate limit
// drop real errors: so many lines a window, the rest counted, and the count
// logged ("<what> not logged: N") when the next window begins and when the
// owner says so, at its end. A value its owner holds and gives the times,
// like the rate limit it is built on.
#pragma once

#include <glib.h>

#include "ratelimit.h"

namespace usage_statistics {

inline constexpr unsigned LOG_LINES_PER_WINDOW = 10;
inline constexpr gint64 LOG_WINDOW_USEC = 60 * G_USEC_PER_SEC;

struct log_limit {
    const char *what;  // what the lines left out are, for the count's line
    ratelimit lines = {LOG_WINDOW_USEC, LOG_LINES_PER_WINDOW};
};

// Whether a line of this kind would be logged at `now`. A window that begins
// then logs the count of the lines left out of the last one first.
bool log_limit_open(log_limit *limit, gint64 now);
// Counts a line at `now`: true when it is to be logged, being one of the
// first of its window; false when it is counted as left out.
bool log_limit_pass(log_limit *limit, gint64 now);
// Counts a line at `now` that is never logged, whatever the limit.
void log_limit_drop(log_limit *limit, gint64 now);
// Logs the count of the lines left out so far, if any.
void log_limit_flush(log_limit *limit);

}  // namespace usage_statistics
