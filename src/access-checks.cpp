#include "access-checks.h"

#include <cerrno>

#include "handles.h"

namespace usage_statistics {
namespace {

// Lookups of a caller's user in flight at most. The bus reads a connection's
// messages a few kilobytes at a time, and root's reply goes out behind
// whatever is ahead of it: the fewer of ours are queued, the sooner it goes.
constexpr unsigned LOOKUPS_MAX = 32;
// Callers that wait for a check at most (the one under way included). Each
// is a connection of its own, and the bus lets a user have 256 (dbus-daemon's
// max_connections_per_user): room for four users' worth, so that one user
// who floods crowds out nobody but itself. When it is full, the caller that
// has waited longest, but for root's, is answered at once that it is to
// call again: root's callers are never crowded out.
constexpr unsigned WAITING_MAX = 1024;
// Every connection that leaves the bus, while callers wait: one of theirs
// that hung up is forgotten at once, without a check.
constexpr char CALLER_GONE_MATCH[] =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg2=''";
// Callers whose user is known, at most; the oldest is forgotten first. A
// unique name is never given to another connection, nor does a connection's
// user change: a caller whose check failed and who calls again is not
// looked up again, and root's new callers do not wait behind it.
constexpr unsigned KNOWN_USERS_MAX = 1024;

struct caller_entry {
    waiting_caller caller;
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

// Callers whose user is known: root or not.
struct known_users {
    GHashTable *is_root = nullptr;  // sender -> GINT_TO_POINTER(1 + root), the ring owning the names
    char *ring[KNOWN_USERS_MAX] = {};
    unsigned oldest = 0;
} known;

void remember_user(const char *sender, bool is_root) {
    if (!known.is_root)
        known.is_root = g_hash_table_new(g_str_hash, g_str_equal);
    if (g_hash_table_contains(known.is_root, sender))
        return;
    char *&slot = known.ring[known.oldest];
    if (slot) {
        g_hash_table_remove(known.is_root, slot);
        g_free(slot);
    }
    slot = g_strdup(sender);
    g_hash_table_insert(known.is_root, slot, GINT_TO_POINTER(1 + is_root));
    known.oldest = (known.oldest + 1) % KNOWN_USERS_MAX;
}

// 1 for root, 0 for another user, -1 when not known.
int user_is_root(const char *sender) {
    int value = known.is_root ? GPOINTER_TO_INT(g_hash_table_lookup(known.is_root, sender)) : 0;
    return value - 1;
}

void forget_users() {
    g_clear_pointer(&known.is_root, g_hash_table_destroy);
    for (char *&name : known.ring)
        g_clear_pointer(&name, g_free);
    known.oldest = 0;
}

struct access_checks {
    sd_bus *bus = nullptr;
    const char *action = nullptr;
    answer_callback answer = nullptr;
    GHashTable *callers = nullptr;  // sender -> caller_entry, owning both
    GQueue root_queue = G_QUEUE_INIT;
    GQueue other_queue = G_QUEUE_INIT;
    // Callers of unknown user, newest first: a new connection of root's is
    // asked about before a flood's backlog of connections.
    GQueue to_look_up = G_QUEUE_INIT;
    unsigned lookups = 0;
    caller_entry *checking = nullptr;
    // The calls of all waiting callers that expect a reply.
    unsigned calls = 0;
    // The match on callers that leave the bus, while any wait.
    sd_bus_slot *gone_match = nullptr;
} checks;

void free_entry(gpointer data) {
    auto *entry = static_cast<caller_entry *>(data);
    sd_bus_slot_unref(entry->lookup);
    g_array_unref(entry->caller.serials);
    g_free(entry->caller.sender);
    g_free(entry);
}

int on_caller_gone(sd_bus_message *signal, void *, sd_bus_error *);

// Watches the bus for callers that leave it while any wait, and only then:
// every connection's end on the bus would be an event, and the service's
// idle time would never run out. Asynchronous: the callers' wait is no
// reason to hold up the event loop, and one that leaves before the match is
// in force is found out by its lookup or its check.
void watch_for_gone_callers() {
    if (!checks.gone_match)
        // Without the match the lookups and checks still find out.
        (void) sd_bus_add_match_async(checks.bus, &checks.gone_match, CALLER_GONE_MATCH, on_caller_gone, nullptr,
                                      nullptr);
}

// Takes `entry` out of the callers, for its answer.
void take(caller_entry *entry) {
    g_hash_table_steal(checks.callers, entry->caller.sender);
    checks.calls -= entry->caller.serials->len;
    if (g_hash_table_size(checks.callers) == 0)
        checks.gone_match = sd_bus_slot_unref(checks.gone_match);
}

GQueue *queue_of(const caller_entry *entry) {
    return entry->is_root ? &checks.root_queue : &checks.other_queue;
}

void enqueue(caller_entry *entry) {
    g_queue_push_tail_link(queue_of(entry), &entry->queue_link);
    entry->queued = true;
}

void look_up_next();

// The caller's user no longer matters to its place: its lookup, if any, is
// dropped (its answer, should it come, goes nowhere).
void stop_looking_up(caller_entry *entry) {
    if (entry->to_look_up) {
        g_queue_unlink(&checks.to_look_up, &entry->lookup_link);
        entry->to_look_up = false;
    }
    if (entry->lookup) {
        entry->lookup = sd_bus_slot_unref(entry->lookup);
        checks.lookups--;
        look_up_next();
    }
}

// Forgets a caller that waits in a queue, its lookup included: it has left
// the bus, and nobody is there to answer.
void drop(caller_entry *entry) {
    stop_looking_up(entry);
    if (entry->queued) {
        g_queue_unlink(queue_of(entry), &entry->queue_link);
        entry->queued = false;
    }
    take(entry);
    free_entry(entry);
}

// Takes a caller out of its queue and gives it `verdict`.
void answer_now(caller_entry *entry, const policy_verdict &verdict) {
    take(entry);
    checks.answer(checks.bus, &entry->caller, &verdict);
    free_entry(entry);
}

// Makes room for one more waiting caller: the one of the others' queue that
// has waited longest is told to call again.
void make_room() {
    if (g_hash_table_size(checks.callers) < WAITING_MAX)
        return;
    GList *link = g_queue_pop_head_link(&checks.other_queue);
    if (!link)
        return;
    auto *entry = static_cast<caller_entry *>(link->data);
    entry->queued = false;
    stop_looking_up(entry);
    answer_now(entry, {verdict_kind::crowded_out, nullptr});
}

// Starts the next check, if none is under way.
void check_next() {
    while (!checks.checking && !policy_thread_busy()) {
        GQueue *queue = !g_queue_is_empty(&checks.root_queue) ? &checks.root_queue : &checks.other_queue;
        GList *link = g_queue_pop_head_link(queue);
        if (!link)
            return;
        auto *entry = static_cast<caller_entry *>(link->data);
        entry->queued = false;
        stop_looking_up(entry);
        checks.checking = entry;
        int r = policy_thread_check(entry->caller.sender, checks.action);
        if (r >= 0)
            return;
        // No thread to check on: this caller's check failed, the next one's
        // is tried.
        checks.checking = nullptr;
        g_autofree char *message = g_strdup_printf("Could not start the access check: %s", g_strerror(-r));
        answer_now(entry, {verdict_kind::failed, message});
    }
}

int on_caller_gone(sd_bus_message *signal, void *, sd_bus_error *) {
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(signal, "sss", &name, &old_owner, &new_owner) < 0)
        return 0;
    auto *entry = static_cast<caller_entry *>(g_hash_table_lookup(checks.callers, name));
    // The check under way goes on: its verdict comes, and goes nowhere.
    if (entry && entry != checks.checking)
        drop(entry);
    return 0;
}

int on_user(sd_bus_message *reply, void *userdata, sd_bus_error *) {
    auto *entry = static_cast<caller_entry *>(userdata);
    entry->lookup = sd_bus_slot_unref(entry->lookup);
    checks.lookups--;
    // Gone before it was asked about: no check for nobody.
    if (sd_bus_message_is_method_error(reply, SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
        drop(entry);
        look_up_next();
        return 1;
    }
    uint32_t uid = 0;
    // A caller whose user cannot be had otherwise stays with everyone else;
    // its check will tell.
    bool known_user = !sd_bus_message_is_method_error(reply, nullptr) && sd_bus_message_read(reply, "u", &uid) > 0;
    if (known_user)
        remember_user(entry->caller.sender, uid == 0);
    // Root's caller moves over to root's queue; its check has not begun
    // (that would have dropped the lookup).
    if (known_user && uid == 0 && entry->queued) {
        g_queue_unlink(&checks.other_queue, &entry->queue_link);
        entry->is_root = true;
        g_queue_push_tail_link(&checks.root_queue, &entry->queue_link);
    }
    look_up_next();
    check_next();
    return 1;
}

// Asks the bus for the user of `entry`'s caller.
int look_up(caller_entry *entry) {
    int r = sd_bus_call_method_async(checks.bus, &entry->lookup, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "GetConnectionUnixUser", on_user, entry, "s",
                                     entry->caller.sender);
    if (r < 0)
        return r;
    checks.lookups++;
    return 0;
}

void look_up_next() {
    while (checks.lookups < LOOKUPS_MAX && !g_queue_is_empty(&checks.to_look_up)) {
        auto *entry = static_cast<caller_entry *>(g_queue_pop_head_link(&checks.to_look_up)->data);
        entry->to_look_up = false;
        // A caller that cannot be looked up waits with everyone else.
        if (look_up(entry) < 0)
            return;
    }
}

}  // namespace

int access_checks_setup(sd_bus *bus, const char *action, answer_callback answer) {
    checks.bus = bus;
    checks.action = action;
    checks.answer = answer;
    checks.callers = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, free_entry);
    return policy_thread_setup(sd_bus_get_event(bus), [](const policy_verdict *verdict) {
        caller_entry *entry = checks.checking;
        checks.checking = nullptr;
        if (entry)
            answer_now(entry, *verdict);
        check_next();
    });
}

int await_verdict(sd_bus_message *call) {
    const char *sender = sd_bus_message_get_sender(call);
    uint64_t serial = 0;
    int r = sd_bus_message_get_cookie(call, &serial);
    if (r < 0)
        return r;
    bool silent = sd_bus_message_get_expect_reply(call) <= 0;

    auto *entry = static_cast<caller_entry *>(g_hash_table_lookup(checks.callers, sender));
    bool is_new = !entry;
    if (is_new) {
        make_room();
        entry = g_new0(caller_entry, 1);
        entry->caller.sender = g_strdup(sender);
        entry->caller.serials = g_array_new(FALSE, FALSE, sizeof(guint32));
        entry->queue_link.data = entry;
        entry->lookup_link.data = entry;
        g_hash_table_insert(checks.callers, entry->caller.sender, entry);
    }
    if (silent)
        entry->caller.silent_calls++;
    else {
        guint32 serial32 = static_cast<guint32>(serial);
        g_array_append_val(entry->caller.serials, serial32);
        checks.calls++;
    }
    if (!is_new)
        return 0;

    // A caller joins the queue of its user at once, the others' while its
    // user is not known: the lookup only moves root's callers ahead, and
    // never holds up a check. A caller that would be checked at once needs
    // none.
    bool idle = !checks.checking && !policy_thread_busy() && g_queue_is_empty(&checks.root_queue) &&
                g_queue_is_empty(&checks.other_queue);
    int is_root = user_is_root(sender);
    entry->is_root = is_root > 0;
    enqueue(entry);
    if (!idle)
        watch_for_gone_callers();
    if (!idle && is_root < 0) {
        g_queue_push_head_link(&checks.to_look_up, &entry->lookup_link);
        entry->to_look_up = true;
        look_up_next();
    }
    check_next();
    return 0;
}

unsigned calls_awaiting_verdicts() {
    return checks.calls;
}

bool verdicts_awaited() {
    return checks.callers && g_hash_table_size(checks.callers) > 0;
}

void end_access_checks() {
    if (!checks.callers)
        return;
    g_queue_init(&checks.root_queue);
    g_queue_init(&checks.other_queue);
    g_queue_init(&checks.to_look_up);
    checks.checking = nullptr;
    const policy_verdict ended = {verdict_kind::service_ended, nullptr};
    GHashTableIter iter;
    gpointer value;
    g_hash_table_iter_init(&iter, checks.callers);
    while (g_hash_table_iter_next(&iter, nullptr, &value))
        checks.answer(checks.bus, &static_cast<caller_entry *>(value)->caller, &ended);
    g_clear_pointer(&checks.callers, g_hash_table_destroy);
    checks.gone_match = sd_bus_slot_unref(checks.gone_match);
    checks.lookups = 0;
    checks.calls = 0;
    forget_users();
}

}  // namespace usage_statistics
