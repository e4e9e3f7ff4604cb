// The callers that the access policy refused, and what is done so that they
// cost the service and everyone else as little as can be:
// - a refused caller is remembered, so that calling again buys it no further
//   check;
// - its later calls are held and answered last, at a pace the bus keeps up
//   with, the callers taking turns;
// - the log lines that refusals write are limited, so that a flood of them
//   can neither fill the journal nor make its rate limit drop real errors.
//
// Everything here runs on the event loop's thread, in an object that the
// service makes when it starts and frees when it ends.
#pragma once

#include <glib.h>
#include <systemd/sd-bus.h>

#include "caller.h"

namespace usage_statistics {

// The one text of the error that answers a caller the service does not let
// update (SD_BUS_ERROR_ACCESS_DENIED).
inline constexpr char NOT_ALLOWED_MESSAGE[] = "Operation not allowed";

// Senders remembered at most; the oldest is forgotten first (and only asked
// about again). A user has at most 256 connections on the system bus.
inline constexpr unsigned REFUSED_SENDERS_MAX = 1024;


// ----- Refusals answered last -----
//
// The bus daemon, not the service, sets the pace of a flood: for every call
// and reply it routes it walks all calls pending anywhere on the bus, and a
// user may keep 256 x 128 of them pending. Answered as they come, a flood's
// refusals queue on their way out ahead of every other reply, and each one
// answered lets the flooder send the next: root would wait seconds. So the
// later calls of a caller refused before wait here and are answered last, at
// a pace the bus keeps up with, taking turns between the callers: a caller
// with one call held waits for one turn, not behind a flood's thousands.

// Calls held at most for one caller: what the bus lets a connection have
// pending by default. A bus that allows more gets the rest answered at once.
inline constexpr unsigned HELD_PER_CALLER_MAX = 128;
// At the end, the bus walks its pending calls once for each reply: the first
// ones held are answered, and for the rest the bus answers its callers with
// NoReply when the connection closes.
inline constexpr unsigned HELD_ANSWERED_AT_END = 128;

struct refusals;

// How many calls the service keeps waiting elsewhere (for their check): the
// pace of the answers counts them with those held.
using refusals_calls_waiting_elsewhere = unsigned (*)(void *userdata);

// The refusals of the callers of `bus`, which is attached to its event loop
// and outlives them; `waiting_elsewhere` tells how many calls wait besides.
refusals *refusals_new(sd_bus *bus, refusals_calls_waiting_elsewhere waiting_elsewhere, void *userdata);
// Forgets every caller, and the calls still held without an answer. Takes
// null; gives null.
refusals *refusals_free(refusals *refused);

// A refusal holds for the life of the sender's unique name: the bus never
// gives that name to another connection, and a policy that changes applies
// from the caller's next connection.
bool refusals_knows(const refusals *refused, const char *sender);

// Refuses `call` of a caller refused before, at the monotonic time `now`: it
// is held to be answered last, or dropped when it expects no reply. For the
// method handler to return: 1, or, when it cannot be held, the result of
// setting *ret_error to the refusal, which the bus library then sends.
int refusals_refuse_call(refusals *refused, sd_bus_message *call, gint64 now, sd_bus_error *ret_error);

// Refuses every call of `c`, whose check ended at the monotonic time
// `now` with `verdict`: the policy's no or a failed check. Only the policy's
// no is remembered. The first refusal is logged (within the log_limit of
// log-limit.h) and answered at once; the caller's other calls are answered
// last.
void refusals_refuse_caller(refusals *refused, const caller *c, const verdict *v, gint64 now);

// Answers the first HELD_ANSWERED_AT_END refusals held, a caller's oldest
// first, the callers in turn, and forgets the rest: the service ends.
void refusals_answer_at_end(refusals *refused);

// Logs the count of the refusals left out of the log so far, if any, as the
// first refusal of each new window of lines does too.
void refusals_log_left_out(refusals *refused);

}  // namespace usage_statistics
