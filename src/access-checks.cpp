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
constexpr unsigned KNOWN_USERS_MAX = 1024;
enum known_user : int { OTHER_USER = 1, ROOT = 2 };
// How long the end waits for the policy thread to come out of the library.
constexpr uint64_t POLICY_THREAD_GRACE_USEC = 100000;

struct entry {
    access_checks *checks;
    caller *who;
    bool is_root;
    // Its place in root's or the others' queue, while it waits there.
    GList queue_link;
    bool queued;
    // Its place among the lookups still to make, while it waits there.
    GList lookup_link;
    bool to_look_up;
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
    name_ring *known_users;  // sender -> known_user
    GHashTable *callers;     // sender -> entry, owning both
    GQueue root_queue;
    GQueue other_queue;
    // Callers of unknown user, newest first: a new connection of root's is
    // asked about before a flood's backlog of connections.
    GQueue to_look_up;
    unsigned lookups;
    entry *checking;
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

GQueue *queue_of(const entry *e) {
    return e->is_root ? &e->checks->root_queue : &e->checks->other_queue;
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

// Takes `e` out of the queue it waits in, and out of the lookups.
void dequeue(entry *e) {
    stop_looking_up(e);
    if (e->queued) {
        g_queue_unlink(queue_of(e), &e->queue_link);
        e->queued = false;
    }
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

// Makes room for one more waiting caller: the one of the others' queue that
// has waited longest is told to call again.
void make_room(access_checks *checks) {
    if (g_hash_table_size(checks->callers) < ACCESS_CHECKS_WAITING_MAX || g_queue_is_empty(&checks->other_queue))
        return;
    auto *oldest = static_cast<entry *>(g_queue_peek_head(&checks->other_queue));
    dequeue(oldest);
    answer(oldest, {verdict_kind::crowded_out, nullptr});
}

// Starts the next check, if none is under way.
void check_next(access_checks *checks) {
    while (!checks->checking && !policy_thread_busy(checks->thread)) {
        GQueue *queue = !g_queue_is_empty(&checks->root_queue) ? &checks->root_queue : &checks->other_queue;
        if (g_queue_is_empty(queue))
            return;
        auto *next = static_cast<entry *>(g_queue_peek_head(queue));
        dequeue(next);
        checks->checking = next;
        int r = policy_thread_check(checks->thread, next->who->sender, checks->action);
        if (r >= 0)
            return;
        // No thread to check on: this caller's check failed, the next one's
        // is tried.
        checks->checking = nullptr;
        g_autofree char *message = g_strdup_printf("Could not start the access check: %s", g_strerror(-r));
        answer(next, {verdict_kind::failed, message});
    }
}

void on_verdict(void *userdata, const verdict *v) {
    auto *checks = static_cast<access_checks *>(userdata);
    entry *checked = static_cast<entry *>(g_steal_pointer(&checks->checking));
    if (checked)
        answer(checked, *v);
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

int on_user(sd_bus_message *reply, void *userdata, sd_bus_error *) {
    auto *e = static_cast<entry *>(userdata);
    access_checks *checks = e->checks;
    e->lookup = sd_bus_slot_unref(e->lookup);
    checks->lookups--;
    // Gone before it was asked about: no check for nobody.
    if (sd_bus_message_is_method_error(reply, SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
        drop(e);
        look_up_next(checks);
        return 1;
    }
    uint32_t uid = 0;
    // A caller whose user cannot be had otherwise stays with everyone else;
    // its check will tell.
    bool known = !sd_bus_message_is_method_error(reply, nullptr) && sd_bus_message_read(reply, "u", &uid) > 0;
    if (known)
        name_ring_add(checks->known_users, e->who->sender, uid == 0 ? ROOT : OTHER_USER);
    // Root's caller moves over to root's queue; its check has not begun
    // (that would have dropped the lookup).
    if (known && uid == 0 && e->queued) {
        g_queue_unlink(&checks->other_queue, &e->queue_link);
        e->is_root = true;
        g_queue_push_tail_link(&checks->root_queue, &e->queue_link);
    }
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
        // A caller that cannot be looked up waits with everyone else.
        if (r < 0)
            return;
        checks->lookups++;
    }
}

// A new waiting caller: it joins the queue of its user at once, the others'
// while its user is not known (the lookup only moves root's callers ahead,
// and never holds up a check). A caller that is checked at once needs no
// lookup.
entry *add_caller(access_checks *checks, const char *sender) {
    make_room(checks);
    bool idle = !checks->checking && !policy_thread_busy(checks->thread) && g_queue_is_empty(&checks->root_queue) &&
                g_queue_is_empty(&checks->other_queue);
    auto *e = g_new0(entry, 1);
    e->checks = checks;
    e->who = caller_new(sender);
    e->queue_link.data = e;
    e->lookup_link.data = e;
    g_hash_table_insert(checks->callers, e->who->sender, e);

    int user = name_ring_get(checks->known_users, sender);
    e->is_root = user == ROOT;
    g_queue_push_tail_link(queue_of(e), &e->queue_link);
    e->queued = true;
    if (idle)
        return e;
    watch_for_gone_callers(checks);
    if (!user) {
        g_queue_push_head_link(&checks->to_look_up, &e->lookup_link);
        e->to_look_up = true;
        look_up_next(checks);
    }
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
    g_queue_init(&checks->root_queue);
    g_queue_init(&checks->other_queue);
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
    g_queue_init(&checks->other_queue);
    g_queue_init(&checks->to_look_up);
    checks->checking = nullptr;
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
    name_ring_free(checks->known_users);
    g_free(checks);
    return ended;
}

}  // namespace usage_statistics
