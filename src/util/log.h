// Logging and assertion conventions shared by the executable's sources.
#pragma once

#include <cstring>

#include <glib.h>

// g_log() with no log domain (see log.c for why it is not called directly).
extern "C" void usage_statistics_log(int level, const char *format, ...) G_GNUC_PRINTF(2, 3);
// While muted (a count per thread), usage_statistics_log() drops every line.
extern "C" void usage_statistics_log_mute(int delta);

namespace usage_statistics {

// The first user-defined GLib level; the platform's log set-up files it as an
// error. GLib's own G_LOG_LEVEL_ERROR would abort the process.
inline constexpr int LOG_LEVEL_ERROR = 1 << G_LOG_LEVEL_USER_SHIFT;

// Kept on purpose: every message starts with it, and it is empty
// (src/QUIRKS.md, log prefix).
inline constexpr char LOG_PREFIX[] = "";

}  // namespace usage_statistics

namespace usage_statistics {

// Drops the lines of this thread while it lives: those of a step whose
// failure a caller can repeat at will, once its log_limit (log-limit.h) says
// the window has had its lines.
struct log_muted {
    log_muted() { usage_statistics_log_mute(1); }
    ~log_muted() { usage_statistics_log_mute(-1); }
    log_muted(const log_muted &) = delete;
    log_muted &operator=(const log_muted &) = delete;
};

}  // namespace usage_statistics

// `fmt` must be a string literal so that GLib's format check sees the whole text.
#define log_error(fmt, ...)                                                                          \
    usage_statistics_log(::usage_statistics::LOG_LEVEL_ERROR, "%s" fmt,                             \
                         ::usage_statistics::LOG_PREFIX __VA_OPT__(, ) __VA_ARGS__)
#define log_info(fmt, ...) \
    usage_statistics_log(G_LOG_LEVEL_INFO, "%s" fmt, ::usage_statistics::LOG_PREFIX __VA_OPT__(, ) __VA_ARGS__)

namespace usage_statistics {

// Logs the step that failed with the text of -r, and gives r back: one line
// per failure.
inline int log_failed(const char *what, int r) {
    log_error("%s: %s", what, strerror(-r));
    return r;
}

}  // namespace usage_statistics

// GLib's own macros name the function through G_STRFUNC, which in C++ is the
// whole signature; these name it the way a C caller would read it.
#define us_assert(expr)                                                                     \
    do {                                                                                    \
        if (G_UNLIKELY(!(expr)))                                                            \
            g_assertion_message_expr(nullptr, __FILE__, __LINE__, __func__, #expr);         \
    } while (0)

#define us_return_val_if_fail(expr, val)                                                    \
    do {                                                                                    \
        if (G_UNLIKELY(!(expr))) {                                                          \
            g_return_if_fail_warning(nullptr, __func__, #expr);                             \
            return (val);                                                                   \
        }                                                                                   \
    } while (0)
