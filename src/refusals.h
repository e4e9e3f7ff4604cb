// What the service keeps of the callers that the access policy refused: the
// callers themselves, so that calling again buys no further check, and a
// limit on the log lines that refusals write, so that a flood of them can
// neither fill the journal nor make its rate limit drop real errors.
#pragma once

#include <glib.h>

namespace usage_statistics {

// Senders remembered at most; the oldest is forgotten first (and only asked
// about again). A user has at most 256 connections on the system bus.
inline constexpr unsigned REFUSED_SENDERS_MAX = 1024;

// Refusal lines logged at most per window; the rest are counted.
inline constexpr unsigned REFUSAL_LINES_PER_WINDOW = 10;
inline constexpr gint64 REFUSAL_WINDOW_USEC = 60 * G_USEC_PER_SEC;

// A refusal holds for the life of the sender's unique name: the bus never
// gives that name to another connection, and a policy that changes applies
// from the caller's next connection.
bool sender_was_refused(const char *sender);
void remember_refusal(const char *sender);
// Forgets every sender and every count.
void forget_refusals();

// Notes a refusal at the monotonic time `now`: true when its line is to be
// logged, which only a caller seen for the first time may have. Refusals left
// out are counted, and the count is logged when the next window begins (and
// by log_refusals_left_out(), when the service ends).
bool note_refusal(gint64 now, bool first_of_sender);
// Logs the count of the refusals left out so far, if any.
void log_refusals_left_out();

}  // namespace usage_statistics
