// The refusals of callers refused before, answered last.
#pragma once

#include <cstdint>

#include <systemd/sd-bus.h>

namespace usage_statistics {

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
// Calls held at most in all: as many as the bus lets all its connections
// (2048 by default) have pending. About 5 bytes each.
inline constexpr unsigned HELD_MAX = 2048 * HELD_PER_CALLER_MAX;
// How many are answered, and how often: 10 every 20 ms, while the service
// keeps no more than 10,240 calls pending at the bus, those held and those
// that wait for their check. Each answer lets the caller send another call,
// and the bus walks all pending calls for each call and each reply: so the
// more are pending, the fewer are answered a tick, down to one, to keep the
// bus's work at what it was with 10,240 (a tenth of its time, measured).
// And none are answered while the bus has not yet read all that the service
// sent: it reads a connection a few kilobytes at a time, and when a flood
// keeps it busy, root's replies would wait behind the refusals.
inline constexpr unsigned HELD_ANSWERED_PER_TICK = 10;
inline constexpr unsigned HELD_AT_FULL_PACE = 10240;
inline constexpr uint64_t HELD_TICK_USEC = 20000;
// At the end, the bus walks its pending calls once for each reply: the first
// ones held are answered, and for the rest the bus answers its callers with
// NoReply when the connection closes.
inline constexpr unsigned HELD_ANSWERED_AT_END = 128;

// Holds the refusal of the call `serial` of `sender`, to be answered on the
// connection's event loop; false when it must be answered now (no room, or
// no timer to answer it by).
bool hold_refusal(sd_bus *bus, const char *sender, uint32_t serial);
// The refusals held now.
unsigned held_refusals();
// Answers up to `count` of them, a caller's oldest first, the callers in turn.
void answer_held_refusals(sd_bus *bus, unsigned count);
// Forgets what is still held, and the timer.
void forget_held_refusals();

}  // namespace usage_statistics
