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

struct policy_thread {
    // What the two threads share, under `lock`. The event loop's thread
    // writes a request and the stop, the policy thread the verdict and, last
    // of all, that it has ended; each side wakes the other through an
    // eventfd, which its event loop watches, and the stop waits for the end
    // on `thread_ended`.
    pthread_mutex_t lock;
    pthread_cond_t thread_ended;  // on the monotonic clock, made with the thread
    bool ended;
    char *sender;  // the request
    char *action;
    bool stop;
    bool has_verdict;
    verdict_kind kind;
    char *message;

    // Touched by the event loop's thread only, but for the eventfds, which
    // the policy thread reads and writes too.
    int to_thread;
    int from_thread;
    sd_event_source *verdicts;
    policy_thread_verdict on_verdict;
    void *userdata;
    pthread_t thread;
    bool started;
    bool busy;
};

namespace {

struct locked {
    explicit locked(policy_thread *pt) : lock_(&pt->lock) { pthread_mutex_lock(lock_); }
    ~locked() { pthread_mutex_unlock(lock_); }
    locked(const locked &) = delete;
    locked &operator=(const locked &) = delete;

private:
    pthread_mutex_t *lock_;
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

void decide(policy_thread *pt, const char *sender, const char *action) {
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
    locked hold(pt);
    pt->kind = kind;
    pt->message = kind == verdict_kind::granted ? nullptr : g_strdup(why);
    pt->has_verdict = true;
}

int on_request(sd_event_source *source, int, uint32_t, void *userdata) {
    auto *pt = static_cast<policy_thread *>(userdata);
    drain(pt->to_thread);
    g_autofree char *sender = nullptr;
    g_autofree char *action = nullptr;
    {
        locked hold(pt);
        if (pt->stop)
            return sd_event_exit(sd_event_source_get_event(source), 0);
        sender = static_cast<char *>(g_steal_pointer(&pt->sender));
        action = static_cast<char *>(g_steal_pointer(&pt->action));
    }
    if (!sender)
        return 0;
    decide(pt, sender, action);
    wake(pt->from_thread);
    return 0;
}

void run_checks(policy_thread *pt) {
    // The thread's default event loop: the one the library attaches to.
    US_CLEANUP(sd_event_unrefp) sd_event *event = nullptr;
    int r = sd_event_default(&event);
    if (r >= 0)
        r = sd_event_add_io(event, nullptr, pt->to_thread, EPOLLIN, on_request, pt);
    if (r >= 0)
        r = sd_event_loop(event);
    if (r < 0) {
        // No check can be made: every request is answered as failed.
        for (;;) {
            struct pollfd pfd = {pt->to_thread, POLLIN, 0};
            (void) poll(&pfd, 1, -1);
            drain(pt->to_thread);
            locked hold(pt);
            if (pt->stop)
                break;
            if (pt->sender) {
                g_clear_pointer(&pt->sender, g_free);
                g_clear_pointer(&pt->action, g_free);
                pt->kind = verdict_kind::failed;
                pt->message = g_strdup_printf("Could not run the access check's event loop: %s", g_strerror(-r));
                pt->has_verdict = true;
                wake(pt->from_thread);
            }
        }
    }
}

void *run_policy_thread(void *userdata) {
    auto *pt = static_cast<policy_thread *>(userdata);
    run_checks(pt);
    // All that the thread does after this is bounded (its return, and the
    // library releasing the thread's connection without waiting on the bus),
    // so the stop may join it once it has said so.
    locked hold(pt);
    pt->ended = true;
    pthread_cond_signal(&pt->thread_ended);
    return nullptr;
}

// ----- On the event loop's thread -----

int on_verdict_ready(sd_event_source *, int, uint32_t, void *userdata) {
    auto *pt = static_cast<policy_thread *>(userdata);
    drain(pt->from_thread);
    verdict_kind kind;
    g_autofree char *message = nullptr;
    {
        locked hold(pt);
        if (!pt->has_verdict)
            return 0;
        pt->has_verdict = false;
        kind = pt->kind;
        message = static_cast<char *>(g_steal_pointer(&pt->message));
    }
    pt->busy = false;
    const verdict v = {kind, message};
    pt->on_verdict(pt->userdata, &v);
    return 0;
}

int start_thread(policy_thread *pt) {
    // The stop's grace is measured on the monotonic clock: a step of the
    // wall clock (at boot, say) must not stretch it.
    pthread_condattr_t attr;
    int r = pthread_condattr_init(&attr);
    if (r != 0)
        return -r;
    r = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (r == 0)
        r = pthread_cond_init(&pt->thread_ended, &attr);
    (void) pthread_condattr_destroy(&attr);
    if (r != 0)
        return -r;
    pt->ended = false;
    // Every signal stays blocked in the thread, so that SIGTERM and SIGINT
    // reach the event loop's signal sources only.
    sigset_t all, previous;
    sigfillset(&all);
    r = pthread_sigmask(SIG_SETMASK, &all, &previous);
    if (r == 0) {
        r = pthread_create(&pt->thread, nullptr, run_policy_thread, pt);
        (void) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    if (r != 0) {
        (void) pthread_cond_destroy(&pt->thread_ended);
        return -r;
    }
    pt->started = true;
    return 0;
}

// Asks the thread to end and waits for it at most `grace_usec`: whether it
// has ended (and was joined).
bool stop_thread(policy_thread *pt, uint64_t grace_usec) {
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    uint64_t nsec = static_cast<uint64_t>(deadline.tv_nsec) + grace_usec * 1000;
    deadline.tv_sec += static_cast<time_t>(nsec / 1000000000);
    deadline.tv_nsec = static_cast<long>(nsec % 1000000000);
    bool ended;
    {
        locked hold(pt);
        pt->stop = true;
        wake(pt->to_thread);
        // A wait on a condition and a plain join, rather than a timed
        // join: valgrind's thread checkers see what these order.
        int r = 0;
        while (!pt->ended && r == 0)
            r = pthread_cond_timedwait(&pt->thread_ended, &pt->lock, &deadline);
        ended = pt->ended;
    }
    if (ended) {
        (void) pthread_join(pt->thread, nullptr);
        (void) pthread_cond_destroy(&pt->thread_ended);
    }
    return ended;
}

}  // namespace

int policy_thread_new(sd_event *event, policy_thread_verdict on_verdict, void *userdata, policy_thread **ret) {
    auto *pt = g_new0(policy_thread, 1);
    pthread_mutex_init(&pt->lock, nullptr);
    pt->on_verdict = on_verdict;
    pt->userdata = userdata;
    pt->to_thread = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    pt->from_thread = pt->to_thread < 0 ? -1 : eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int r = pt->from_thread < 0 ? -errno : 0;
    if (r >= 0)
        r = sd_event_add_io(event, &pt->verdicts, pt->from_thread, EPOLLIN, on_verdict_ready, pt);
    if (r < 0) {
        (void) policy_thread_free(pt, 0);
        return r;
    }
    *ret = pt;
    return 0;
}

int policy_thread_check(policy_thread *pt, const char *sender, const char *action) {
    if (!pt->started) {
        int r = start_thread(pt);
        if (r < 0)
            return r;
    }
    {
        locked hold(pt);
        pt->sender = g_strdup(sender);
        pt->action = g_strdup(action);
    }
    pt->busy = true;
    wake(pt->to_thread);
    return 0;
}

bool policy_thread_busy(const policy_thread *pt) {
    return pt->busy;
}

bool policy_thread_free(policy_thread *pt, uint64_t grace_usec) {
    if (!pt)
        return true;
    pt->verdicts = sd_event_source_unref(pt->verdicts);
    if (pt->started && !stop_thread(pt, grace_usec))
        // The thread may still write its verdict and wake us: it keeps what
        // it shares, for the little while the process has left.
        return false;
    unique_fd(pt->to_thread).reset();
    unique_fd(pt->from_thread).reset();
    g_free(pt->sender);
    g_free(pt->action);
    g_free(pt->message);
    pthread_mutex_destroy(&pt->lock);
    g_free(pt);
    return true;
}

}  // namespace usage_statistics
