#include "access-checks.h"

#include <cerrno>

#include <glib.h>

#include "name-ring.h"
#include "policy-thread.h"

namespace usage_statistics {
namespace {

// Every connection that leaves the bus, while callers wait: one of theirs
// that hung up is forgotten at once, without a check.
constexpr char CALLER_GONE_MATCH[] =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg2=''";
// Callers whose user is known, at most; the oldest is forgotten first. A
// connection's user never changes: a caller whose check failed and who calls
// again is not looked up again, and root's new callers do not wait behind it.
// Each is remembered with its uid + 1 (0 is "not known").
constexpr unsigned KNOWN_USERS_MAX = 1024;
// (uid_t) -1, which is no user's: the turn of the callers whose user could
// not be had (the lookup failed, or could not be sent). They take turns as
// one user: held back until known, they would wait for ever behind a flood.
constexpr uint32_t USER_NOT_TO_BE_HAD = UINT32_MAX;
// How long the end waits for the policy thread to come out of the library.
constexpr uint64_t POLICY_THREAD_GRACE_USEC = 100000;

// The callers of one user (but root) that wait, and the user's place among
// the turns.
struct user_turn {
    uint32_t uid;
    GQueue waiting;  // entries, oldest first
    GList turn_link;
    bool in_turns;
};

struct entry {
    access_checks *checks;
    caller *who;
    // When it came, in the order of arrivals: its place in its user's wait.
    uint64_t arrival;
    // Whose it is: root's, a user's in turn, or (neither) not known yet.
    bool is_root;
    user_turn *turn;
    // Its place in its queue (root's, its user's or the unknown users'),
    // while it waits there.
    GList queue_link;
    bool queued;
    // Its place among the lookups still to make, while it waits there.
    GList lookup_link;
    bool to_look_up;
    // Whether its user has been asked for (or is known from before).
    bool asked;
    // The lookup under way.
    sd_bus_slot *lookup;
};

}  // namespace

struct access_checks {
    sd_bus *bus;
    const char *action;
    access_checks_answer answer;
    void *userdata;
    policy_thread *thread;
    name_ring *known_users;  // sender -> uid + 1
    GHashTable *callers;     // sender -> entry, owning both
    GQueue root_queue;
    // The callers whose user is still being asked about, oldest first.
    GQueue unknown_queue;
    GHashTable *users;  // uid -> user_turn, owning it, while the user has callers waiting or checked
    // The users with callers waiting, whose turn is next first; never the
    // user whose check is under way.
    GQueue turns;
    // Callers of unknown user, newest first: a new connection of root's is
    // asked about before a flood's backlog of connections.
    GQueue to_look_up;
    unsigned lookups;
    uint64_t arrivals;
    entry *checking;
    // The user of the caller under check, once known (but root): it goes
    // behind the others in turn when the verdict comes.
    user_turn *checked_user;
    // The calls of all waiting callers that expect a reply.
    unsigned calls;
    // The match on callers that leave the bus, while any wait.
    sd_bus_slot *gone_match;
};

namespace {

void free_entry(gpointer data) {
    auto *e = static_cast<entry *>(data);
    sd_bus_slot_unref(e->lookup);
    caller_free(e->who);
    g_free(e);
}

int on_caller_gone(sd_bus_message *signal, void *userdata, sd_bus_error *);

// Watches the bus for callers that leave it while any wait, and only then:
// every connection's end on the bus would be an event, and the service's
// idle time would never run out. Asynchronous: the callers' wait is no
// reason to hold up the event loop, and one that leaves before the match is
// in force is found out by its lookup or its check.
void watch_for_gone_callers(access_checks *checks) {
    if (!checks->gone_match)
        // Without the match the lookups and checks still find out.
        (void) sd_bus_add_match_async(checks->bus, &checks->gone_match, CALLER_GONE_MATCH, on_caller_gone, nullptr,
                                      checks);
}

// Takes `e` out of the callers, for its answer or because it has gone.
void take(entry *e) {
    access_checks *checks = e->checks;
    g_hash_table_steal(checks->callers, e->who->sender);
    checks->calls -= e->who->serials->len;
    if (g_hash_table_size(checks->callers) == 0)
        checks->gone_match = sd_bus_slot_unref(checks->gone_match);
}

// ----- The turns -----

user_turn *turn_of(access_checks *checks, uint32_t uid) {
    auto *t = static_cast<user_turn *>(g_hash_table_lookup(checks->users, GUINT_TO_POINTER(uid)));
    if (!t) {
        t = g_new0(user_turn, 1);
        t->uid = uid;
        g_queue_init(&t->waiting);
        t->turn_link.data = t;
        g_hash_table_insert(checks->users, GUINT_TO_POINTER(uid), t);
    }
    return t;
}

// A user whose waiting callers changed: in turn while it has some (but
// while its check is under way), forgotten once it has none and no check.
void settle_turn(access_checks *checks, user_turn *t) {
    if (g_queue_is_empty(&t->waiting)) {
        if (t->in_turns) {
            g_queue_unlink(&checks->turns, &t->turn_link);
            t->in_turns = false;
        }
        if (t != checks->checked_user)
            g_hash_table_remove(checks->users, GUINT_TO_POINTER(t->uid));
    } else if (!t->in_turns && t != checks->checked_user) {
        g_queue_push_tail_link(&checks->turns, &t->turn_link);
        t->in_turns = true;
    }
}

// The check under way is (now known to be) one of `t`'s: that is its turn,
// and the user waits behind the others for its next.
void checking_for(access_checks *checks, user_turn *t) {
    checks->checked_user = t;
    if (t->in_turns) {
        g_queue_unlink(&checks->turns, &t->turn_link);
        t->in_turns = false;
    }
}

GQueue *queue_of(const entry *e) {
    return e->is_root ? &e->checks->root_queue : e->turn ? &e->turn->waiting : &e->checks->unknown_queue;
}

// Puts `e` in its queue, in the order of arrival.
void enqueue(entry *e) {
    GQueue *queue = queue_of(e);
    GList *before = queue->tail;
    while (before && static_cast<entry *>(before->data)->arrival > e->arrival)
        before = before->prev;
    if (before)
        g_queue_insert_after_link(queue, before, &e->queue_link);
    else
        g_queue_push_head_link(queue, &e->queue_link);
    e->queued = true;
    if (e->turn)
        settle_turn(e->checks, e->turn);
}

void look_up_next(access_checks *checks);

// The caller's user no longer matters to its place: its lookup, if any, is
// dropped (its answer, should it come, goes nowhere).
void stop_looking_up(entry *e) {
    access_checks *checks = e->checks;
    if (e->to_look_up) {
        g_queue_unlink(&checks->to_look_up, &e->lookup_link);
        e->to_look_up = false;
    }
    if (e->lookup) {
        e->lookup = sd_bus_slot_unref(e->lookup);
        checks->lookups--;
        look_up_next(checks);
    }
}

// Takes `e` out of the queue it waits in, not out of the lookups.
void unqueue(entry *e) {
    if (!e->queued)
        return;
    g_queue_unlink(queue_of(e), &e->queue_link);
    e->queued = false;
    if (e->turn)
        settle_turn(e->checks, e->turn);
}

// Takes `e` out of the queue it waits in, and out of the lookups.
void dequeue(entry *e) {
    stop_looking_up(e);
    unqueue(e);
}

// Forgets a caller that waits: it has left the bus, and nobody is there to
// answer.
void drop(entry *e) {
    dequeue(e);
    take(e);
    free_entry(e);
}

// Gives `e`, out of every queue, its verdict.
void answer(entry *e, const verdict &v) {
    take(e);
    e->checks->answer(e->checks->userdata, e->who, &v);
    free_entry(e);
}

void crowd_out(GQueue *queue) {
    auto *oldest = static_cast<entry *>(g_queue_peek_head(queue));
    dequeue(oldest);
    answer(oldest, {verdict_kind::crowded_out, nullptr});
}

// Makes room for one more waiting caller: the one that has waited longest of
// the user with the most callers waiting is told to call again.
void make_room(access_checks *checks) {
    if (g_hash_table_size(checks->callers) < ACCESS_CHECKS_WAITING_MAX)
        return;
    GQueue *most = &checks->unknown_queue;
    GHashTableIter iter;
    gpointer value;
    g_hash_table_iter_init(&iter, checks->users);
    while (g_hash_table_iter_next(&iter, nullptr, &value)) {
        GQueue *waiting = &static_cast<user_turn *>(value)->waiting;
        if (waiting->length > most->length)
            most = waiting;
    }
    if (!g_queue_is_empty(most))
        crowd_out(most);
}

// Where `e`, a user's caller, joins its user's wait: false when that crowded
// it out itself, the user's caller that has waited longest.
bool join_user(entry *e, uint32_t uid) {
    e->turn = turn_of(e->checks, uid);
    enqueue(e);
    if (e->turn->waiting.length <= ACCESS_CHECKS_USER_WAITING_MAX)
        return true;
    bool crowded_out_itself = g_queue_peek_head(&e->turn->waiting) == e;
    crowd_out(&e->turn->waiting);
    return !crowded_out_itself;
}

// The next check: root's caller first, then the caller that has waited
// longest of the user in turn, and only when no user in turn waits, one whose
// user is still being asked about. Held back until known, that one loses
// nothing but the moment its lookup takes (a round trip to the bus driver,
// the newest first); checked in a turn of their own, the callers not known
// would give a user who makes fresh connections a second turn, and one who
// makes many of them as many turns as connections.
entry *next_caller(access_checks *checks, user_turn **ret_turn) {
    *ret_turn = nullptr;
    if (!g_queue_is_empty(&checks->root_queue))
        return static_cast<entry *>(g_queue_peek_head(&checks->root_queue));
    if (!g_queue_is_empty(&checks->turns)) {
        *ret_turn = static_cast<user_turn *>(g_queue_peek_head(&checks->turns));
        return static_cast<entry *>(g_queue_peek_head(&(*ret_turn)->waiting));
    }
    return static_cast<entry *>(g_queue_peek_head(&checks->unknown_queue));
}

// The check under way has ended: its user, if any, goes behind the others.
void end_turn(access_checks *checks) {
    user_turn *t = static_cast<user_turn *>(g_steal_pointer(&checks->checked_user));
    if (t)
        settle_turn(checks, t);
}

// Starts the next check, if none is under way.
void check_next(access_checks *checks) {
    while (!checks->checking && !policy_thread_busy(checks->thread)) {
        user_turn *t = nullptr;
        entry *next = next_caller(checks, &t);
        if (!next)
            return;
        // The user's turn first: a user left with no caller waiting is kept
        // while its check is under way. A caller whose user is being asked
        // about goes on being asked about: its check is then its user's turn.
        if (t)
            checking_for(checks, t);
        unqueue(next);
        checks->checking = next;
        int r = policy_thread_check(checks->thread, next->who->sender, checks->action);
        if (r >= 0)
            return;
        // No thread to check on: this caller's check failed, the next one's
        // is tried.
        checks->checking = nullptr;
        end_turn(checks);
        stop_looking_up(next);
        g_autofree char *message = g_strdup_printf("Could not start the access check: %s", g_strerror(-r));
        answer(next, {verdict_kind::failed, message});
    }
}

void on_verdict(void *userdata, const verdict *v) {
    auto *checks = static_cast<access_checks *>(userdata);
    entry *checked = static_cast<entry *>(g_steal_pointer(&checks->checking));
    if (checked) {
        stop_looking_up(checked);
        answer(checked, *v);
    }
    end_turn(checks);
    check_next(checks);
}

int on_caller_gone(sd_bus_message *signal, void *userdata, sd_bus_error *) {
    auto *checks = static_cast<access_checks *>(userdata);
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(signal, "sss", &name, &old_owner, &new_owner) < 0)
        return 0;
    auto *e = static_cast<entry *>(g_hash_table_lookup(checks->callers, name));
    // The check under way goes on: its verdict comes, and goes nowhere.
    if (e && e != checks->checking)
        drop(e);
    return 0;
}

// `e`'s user is known (or, with USER_NOT_TO_BE_HAD, will not be): a caller
// that waits moves to root's queue or its user's, and the caller under check
// makes the check its user's turn.
void place(entry *e, uint32_t uid) {
    access_checks *checks = e->checks;
    if (e == checks->checking) {
        if (uid != 0)
            checking_for(checks, turn_of(checks, uid));
        return;
    }
    if (!e->queued)
        return;
    unqueue(e);
    if (uid == 0) {
        e->is_root = true;
        enqueue(e);
    } else {
        (void) join_user(e, uid);
    }
}

int on_user(sd_bus_message *reply, void *userdata, sd_bus_error *) {
    auto *e = static_cast<entry *>(userdata);
    access_checks *checks = e->checks;
    e->lookup = sd_bus_slot_unref(e->lookup);
    checks->lookups--;
    // Gone before it was asked about: no check for nobody (but the one under
    // way, whose verdict comes all the same).
    if (sd_bus_message_is_method_error(reply, SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
        if (e != checks->checking)
            drop(e);
        look_up_next(checks);
        check_next(checks);
        return 1;
    }
    uint32_t uid = 0;
    // A caller whose user cannot be had otherwise waits in the turn of
    // those; its check will tell.
    bool known = !sd_bus_message_is_method_error(reply, nullptr) && sd_bus_message_read(reply, "u", &uid) > 0 &&
                 uid != USER_NOT_TO_BE_HAD;
    if (known)
        name_ring_add(checks->known_users, e->who->sender, uid + 1);
    place(e, known ? uid : USER_NOT_TO_BE_HAD);
    look_up_next(checks);
    check_next(checks);
    return 1;
}

void look_up_next(access_checks *checks) {
    while (checks->lookups < ACCESS_CHECKS_LOOKUPS_MAX && !g_queue_is_empty(&checks->to_look_up)) {
        auto *e = static_cast<entry *>(g_queue_pop_head_link(&checks->to_look_up)->data);
        e->to_look_up = false;
        int r = sd_bus_call_method_async(checks->bus, &e->lookup, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                         "org.freedesktop.DBus", "GetConnectionUnixUser", on_user, e, "s",
                                         e->who->sender);
        if (r >= 0) {
            checks->lookups++;
            continue;
        }
        // A caller that cannot be looked up waits in the turn of those whose
        // user cannot be had.
        place(e, USER_NOT_TO_BE_HAD);
    }
}

// Asks for the user of `e` (look_up_next() sends the question), the newest
// caller to be asked about first.
void ask_for_user(entry *e) {
    e->asked = true;
    g_queue_push_head_link(&e->checks->to_look_up, &e->lookup_link);
    e->to_look_up = true;
}

// A new waiting caller: it joins the queue of its user at once, the unknown
// users' while its user is not known. A caller that is checked at once needs
// no lookup, until another caller comes while its check is under way: then
// its user is asked for too, so that its check counts as its user's turn.
entry *add_caller(access_checks *checks, const char *sender) {
    make_room(checks);
    bool idle = !checks->checking && !policy_thread_busy(checks->thread) && g_queue_is_empty(&checks->root_queue) &&
                g_queue_is_empty(&checks->turns) && g_queue_is_empty(&checks->unknown_queue);
    auto *e = g_new0(entry, 1);
    e->checks = checks;
    e->who = caller_new(sender);
    e->arrival = checks->arrivals++;
    e->queue_link.data = e;
    e->lookup_link.data = e;
    g_hash_table_insert(checks->callers, e->who->sender, e);

    unsigned known = name_ring_get(checks->known_users, sender);
    e->asked = known > 0;
    if (known == 1) {
        e->is_root = true;
        enqueue(e);
    } else if (known > 1) {
        // The newest caller is never the oldest of a full wait.
        (void) join_user(e, known - 1);
    } else {
        enqueue(e);
    }
    if (idle)
        return e;
    watch_for_gone_callers(checks);
    entry *checked = checks->checking;
    if (checked && !checked->asked)
        ask_for_user(checked);
    if (!e->asked)
        ask_for_user(e);
    look_up_next(checks);
    return e;
}

}  // namespace

int access_checks_new(sd_bus *bus, const char *action, access_checks_answer answer, void *userdata,
                      access_checks **ret) {
    auto *checks = g_new0(access_checks, 1);
    checks->bus = bus;
    checks->action = action;
    checks->answer = answer;
    checks->userdata = userdata;
    checks->known_users = name_ring_new(KNOWN_USERS_MAX);
    checks->callers = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, free_entry);
    checks->users = g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, g_free);
    g_queue_init(&checks->root_queue);
    g_queue_init(&checks->unknown_queue);
    g_queue_init(&checks->turns);
    g_queue_init(&checks->to_look_up);
    int r = policy_thread_new(sd_bus_get_event(bus), on_verdict, checks, &checks->thread);
    if (r < 0) {
        (void) access_checks_free(checks);
        return r;
    }
    *ret = checks;
    return 0;
}

int access_checks_await(access_checks *checks, sd_bus_message *call) {
    const char *sender = sd_bus_message_get_sender(call);
    auto *e = static_cast<entry *>(g_hash_table_lookup(checks->callers, sender));
    bool is_new = !e;
    if (is_new)
        e = add_caller(checks, sender);
    unsigned before = e->who->serials->len;
    int r = caller_add_call(e->who, call);
    checks->calls += e->who->serials->len - before;
    if (r < 0)
        return r;
    if (is_new)
        check_next(checks);
    return 0;
}

bool access_checks_waiting(const access_checks *checks) {
    return g_hash_table_size(checks->callers) > 0;
}

unsigned access_checks_calls_waiting(const access_checks *checks) {
    return checks->calls;
}

void access_checks_cut_short(access_checks *checks) {
    g_queue_init(&checks->root_queue);
    g_queue_init(&checks->unknown_queue);
    g_queue_init(&checks->turns);
    g_queue_init(&checks->to_look_up);
    g_hash_table_remove_all(checks->users);
    checks->checking = nullptr;
    checks->checked_user = nullptr;
    checks->lookups = 0;
    checks->calls = 0;
    checks->gone_match = sd_bus_slot_unref(checks->gone_match);
    // Taken out first: an answer may not find them.
    GHashTable *waiting = static_cast<GHashTable *>(g_steal_pointer(&checks->callers));
    checks->callers = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, free_entry);
    const verdict ended = {verdict_kind::service_ended, nullptr};
    GHashTableIter iter;
    gpointer value;
    g_hash_table_iter_init(&iter, waiting);
    while (g_hash_table_iter_next(&iter, nullptr, &value))
        checks->answer(checks->userdata, static_cast<entry *>(value)->who, &ended);
    g_hash_table_destroy(waiting);
}

bool access_checks_free(access_checks *checks) {
    if (!checks)
        return true;
    access_checks_cut_short(checks);
    bool ended = policy_thread_free(checks->thread, POLICY_THREAD_GRACE_USEC);
    g_hash_table_destroy(checks->callers);
    g_hash_table_destroy(checks->users);
    name_ring_free(checks->known_users);
    g_free(checks);
    return ended;
}

}  // namespace usage_statistics
