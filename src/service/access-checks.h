// The callers of the guarded method that wait for the access policy's
// verdict, and the order in which they get it. A caller is its unique name:
// every call it makes before its verdict comes gets that verdict (one check
// answers them all), and each of its calls is kept as its serial only.
//
// The checks run one at a time on the policy thread (policy-thread.h), and
// a check may wait seconds for a slow policy daemon: whose check comes next
// decides how long everyone waits. While checks wait, the bus is asked
// (without waiting) for the user of each new caller, and the callers take
// turns by user:
// - root's callers go ahead of everyone else's, so that root waits at most
//   for the one check under way;
// - every other user with callers waiting has a turn, and the next check
//   goes to the next user in turn, its caller that has waited longest;
//   the user whose check it was then waits behind every user with callers
//   waiting, those who came during that check included. So a user waits at
//   most for the check under way and one check of each other user that
//   waits, however many connections and calls those users make: one local
//   user's flood holds up nobody else's calls beyond one check of its own;
// - a caller whose user is not known yet waits until it is: the check goes
//   to a user in turn, and only when no such user waits to a caller whose
//   user is still being asked about (see access-checks.cpp for why).
// A new caller waits until its answer comes: the question never holds up a
// check. The newest callers are asked about first, so that a new connection
// of root's (or of a user in turn) is not asked about behind a flood's
// hundreds. The user of a caller is asked once: a caller whose check failed
// and calls again is not looked up again.
//
// Waiting costs nothing that outlives the caller: one that leaves the bus
// (its lookup says so, or the bus's NameOwnerChanged) is forgotten without a
// check, and the callers that wait are bounded, each user's on its own (see
// ACCESS_CHECKS_USER_WAITING_MAX) and all of them together
// (ACCESS_CHECKS_WAITING_MAX).
#pragma once

#include <systemd/sd-bus.h>

#include "caller.h"

namespace usage_statistics {

struct access_checks;

// Callers that wait for a check at most (the one under way included). Each
// is a connection of its own, and the bus lets a user have 256 (dbus-daemon's
// max_connections_per_user): room for four users' worth. When it is full,
// the caller that has waited longest of the user with the most callers
// waiting (those whose user is not known yet counted as one) is given the
// verdict crowded_out: root's callers are never crowded out.
inline constexpr unsigned ACCESS_CHECKS_WAITING_MAX = 1024;
// Callers of one user (but root) that wait at most: all the connections the
// bus lets a user have by default. One more crowds out that user's caller
// that has waited longest, and never another user's: on a bus that lets a
// user have more, a flood crowds out nobody but itself.
inline constexpr unsigned ACCESS_CHECKS_USER_WAITING_MAX = 256;
// Lookups of a caller's user in flight at most. The bus reads a connection's
// messages a few kilobytes at a time, and root's reply goes out behind
// whatever is ahead of it: the fewer of ours are queued, the sooner it goes.
inline constexpr unsigned ACCESS_CHECKS_LOOKUPS_MAX = 32;

// Called with each caller and its verdict, on the event loop's thread; the
// caller is freed after it returns. A caller that leaves the bus while it
// waits is never called back: nobody is there to answer.
using access_checks_answer = void (*)(void *userdata, const caller *c, const verdict *v);

// Readies the checks of `action` for the callers on `bus` (attached to its
// event loop, which outlives the checks), and the policy thread they are
// made on. 0 or a negative errno.
int access_checks_new(sd_bus *bus, const char *action, access_checks_answer answer, void *userdata,
                      access_checks **ret);
// Adds `call` to its sender's wait for a verdict, asking for one if none is
// on its way. 0 or a negative errno.
int access_checks_await(access_checks *checks, sd_bus_message *call);
// Whether any caller waits.
bool access_checks_waiting(const access_checks *checks);
// How many calls that expect a reply wait for their verdict.
unsigned access_checks_calls_waiting(const access_checks *checks);
// Gives every caller still waiting the verdict service_ended, and forgets
// them; a verdict still to come for the check under way goes nowhere.
void access_checks_cut_short(access_checks *checks);
// Cuts the checks short and ends the policy thread, waiting a little for a
// check under way to end, and frees the checks: true when the thread has
// ended. False when it is still inside the access-policy library: then no
// library's destructor may run while it is, and the process must end with
// _exit(). Takes null.
bool access_checks_free(access_checks *checks);

}  // namespace usage_statistics
