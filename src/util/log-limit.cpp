#include "log-limit.h"

#include "log.h"

namespace usage_statistics {

bool log_limit_open(log_limit *limit, gint64 now) {
    if (ratelimit_window_over(&limit->lines, now))
        log_limit_flush(limit);
    return ratelimit_open(&limit->lines, now);
}

bool log_limit_pass(log_limit *limit, gint64 now) {
    (void) log_limit_open(limit, now);
    return ratelimit_below(&limit->lines, now);
}

void log_limit_drop(log_limit *limit, gint64 now) {
    (void) log_limit_open(limit, now);
    ratelimit_drop(&limit->lines, now);
}

void log_limit_flush(log_limit *limit) {
    unsigned left_out = ratelimit_take_dropped(&limit->lines);
    if (left_out > 0)
        log_error("%s not logged: %u", limit->what, left_out);
}

}  // namespace usage_statistics
