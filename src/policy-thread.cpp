#include "policy-thread.h"

#include <cerrno>
#include <csignal>
#include <ctime>

#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <glib.h>

#include <tellu.h>

#include "handles.h"

namespace usage_statistics {
namespace {

// What the two threads share, under `lock`. The event loop's thread writes
// a request and the stop, the policy thread the verdict and, last of all,
// that it has ended; each side wakes the other through an eventfd, which its
// event loop watches, and the stop waits for the end on `thread_ended`.
struct shared_state {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    // Made for each thread, on the monotonic clock (start_thread).
    pthread_cond_t thread_ended{};
    bool ended = false;
    char *sender = nullptr;  // the request
    char *action = nullptr;
    bool stop = false;
    bool has_verdict = false;
    verdict_kind kind = verdict_kind::failed;
    char *message = nullptr;
} shared;

// Touched by the event loop's thread only.
struct loop_side {
    int to_thread = -1;
    int from_thread = -1;
    sd_event_source *verdicts = nullptr;
    verdict_callback on_verdict = nullptr;
    pthread_t thread{};
    bool started = false;
    bool busy = false;
} side;

struct locked {
    locked() { pthread_mutex_lock(&shared.lock); }
    ~locked() { pthread_mutex_unlock(&shared.lock); }
    locked(const locked &) = delete;
    locked &operator=(const locked &) = delete;
};

void wake(int fd) {
    uint64_t one = 1;
    // An eventfd's counter cannot overflow at one write per check.
    (void) !write(fd, &one, sizeof one);
}

void drain(int fd) {
    uint64_t count;
    (void) !read(fd, &count, sizeof count);
}

// ----- On the policy thread -----

void decide(const char *sender, const char *action) {
    g_autoptr(GError) error = nullptr;
    verdict_kind kind = verdict_kind::granted;
    if (!tellu_init(&error))
        kind = verdict_kind::init_failed;
    else if (!tellu_check_auth(sender, action, &error))
        // Only the policy's own no is one; a check that failed or ran out
        // of time says nothing about the caller.
        kind = g_error_matches(error, TELLU_ERROR, TELLU_ERROR_DENIED) ? verdict_kind::refused : verdict_kind::failed;
    else
        tellu_release();

    // The library is expected to explain every failure; one that does not
    // must not make the service read a record that is not there.
    const char *why = error ? error->message : "the access-policy library gave no reason";
    locked hold;
    shared.kind = kind;
    shared.message = kind == verdict_kind::granted ? nullptr : g_strdup(why);
    shared.has_verdict = true;
}

int on_request(sd_event_source *source, int fd, uint32_t, void *) {
    drain(fd);
    g_autofree char *sender = nullptr;
    g_autofree char *action = nullptr;
    {
        locked hold;
        if (shared.stop)
            return sd_event_exit(sd_event_source_get_event(source), 0);
        sender = shared.sender;
        action = shared.action;
        shared.sender = shared.action = nullptr;
    }
    if (!sender)
        return 0;
    decide(sender, action);
    wake(side.from_thread);
    return 0;
}

void run_checks() {
    // The thread's default event loop: the one the library attaches to.
    US_CLEANUP(sd_event_unrefp) sd_event *event = nullptr;
    int r = sd_event_default(&event);
    if (r >= 0)
        r = sd_event_add_io(event, nullptr, side.to_thread, EPOLLIN, on_request, nullptr);
    if (r >= 0)
        r = sd_event_loop(event);
    if (r < 0) {
        // No check can be made: every request is answered as failed.
        for (;;) {
            struct pollfd pfd = {side.to_thread, POLLIN, 0};
            (void) poll(&pfd, 1, -1);
            drain(side.to_thread);
            locked hold;
            if (shared.stop)
                break;
            if (shared.sender) {
                g_clear_pointer(&shared.sender, g_free);
                g_clear_pointer(&shared.action, g_free);
                shared.kind = verdict_kind::failed;
                shared.message = g_strdup_printf("Could not run the access check's event loop: %s", g_strerror(-r));
                shared.has_verdict = true;
                wake(side.from_thread);
            }
        }
    }
}

void *run_policy_thread(void *) {
    run_checks();
    // All that the thread does after this is bounded (its return, and the
    // library releasing the thread's connection without waiting on the bus),
    // so the stop may join it once it has said so.
    locked hold;
    shared.ended = true;
    pthread_cond_signal(&shared.thread_ended);
    return nullptr;
}

// ----- On the event loop's thread -----

int on_verdict_ready(sd_event_source *, int fd, uint32_t, void *) {
    drain(fd);
    verdict_kind kind;
    g_autofree char *message = nullptr;
    {
        locked hold;
        if (!shared.has_verdict)
            return 0;
        shared.has_verdict = false;
        kind = shared.kind;
        message = shared.message;
        shared.message = nullptr;
    }
    side.busy = false;
    const policy_verdict verdict = {kind, message};
    side.on_verdict(&verdict);
    return 0;
}

int start_thread() {
    // The stop's grace is measured on the monotonic clock: a step of the
    // wall clock (at boot, say) must not stretch it.
    pthread_condattr_t attr;
    int r = pthread_condattr_init(&attr);
    if (r != 0)
        return -r;
    r = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (r == 0)
        r = pthread_cond_init(&shared.thread_ended, &attr);
    (void) pthread_condattr_destroy(&attr);
    if (r != 0)
        return -r;
    shared.ended = false;
    // Every signal stays blocked in the thread, so that SIGTERM and SIGINT
    // reach the event loop's signal sources only.
    sigset_t all, previous;
    sigfillset(&all);
    r = pthread_sigmask(SIG_SETMASK, &all, &previous);
    if (r == 0) {
        r = pthread_create(&side.thread, nullptr, run_policy_thread, nullptr);
        (void) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    if (r != 0) {
        (void) pthread_cond_destroy(&shared.thread_ended);
        return -r;
    }
    side.started = true;
    return 0;
}

}  // namespace

int policy_thread_setup(sd_event *event, verdict_callback on_verdict) {
    side.on_verdict = on_verdict;
    side.to_thread = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (side.to_thread < 0)
        return -errno;
    side.from_thread = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (side.from_thread < 0)
        return -errno;
    return sd_event_add_io(event, &side.verdicts, side.from_thread, EPOLLIN, on_verdict_ready, nullptr);
}

int policy_thread_check(const char *sender, const char *action) {
    if (!side.started) {
        int r = start_thread();
        if (r < 0)
            return r;
    }
    {
        locked hold;
        shared.sender = g_strdup(sender);
        shared.action = g_strdup(action);
    }
    side.busy = true;
    wake(side.to_thread);
    return 0;
}

bool policy_thread_busy() {
    return side.busy;
}

bool policy_thread_stop(uint64_t grace_usec) {
    bool ended = true;
    if (side.started) {
        struct timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        uint64_t nsec = static_cast<uint64_t>(deadline.tv_nsec) + grace_usec * 1000;
        deadline.tv_sec += static_cast<time_t>(nsec / 1000000000);
        deadline.tv_nsec = static_cast<long>(nsec % 1000000000);
        {
            locked hold;
            shared.stop = true;
            wake(side.to_thread);
            // A wait on a condition and a plain join, rather than a timed
            // join: valgrind's thread checkers see what these order.
            int r = 0;
            while (!shared.ended && r == 0)
                r = pthread_cond_timedwait(&shared.thread_ended, &shared.lock, &deadline);
            ended = shared.ended;
        }
        if (ended) {
            (void) pthread_join(side.thread, nullptr);
            (void) pthread_cond_destroy(&shared.thread_ended);
        }
        side.started = !ended;
    }
    side.verdicts = sd_event_source_unref(side.verdicts);
    side.busy = false;
    if (!ended)
        // The thread may still write its verdict: its descriptors stay.
        return false;
    g_clear_pointer(&shared.sender, g_free);
    g_clear_pointer(&shared.action, g_free);
    g_clear_pointer(&shared.message, g_free);
    shared.stop = shared.has_verdict = false;
    unique_fd(side.to_thread).reset();
    unique_fd(side.from_thread).reset();
    side.to_thread = side.from_thread = -1;
    return true;
}

}  // namespace usage_statistics
