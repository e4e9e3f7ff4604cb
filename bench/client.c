/* The benchmark's bus client. Every figure it prints is one round of one
 * measurement; bench/bench.py interleaves the rounds and takes the medians.
 *
 *   client latency ROUNDS CALLS
 *       CALLS sequential calls of each of the service's kinds per round;
 *       prints the median nanoseconds of one call:   latency KIND ROUND NS
 *   client throughput ROUNDS CALLS WINDOW
 *       CALLS calls of each of the service's kinds per round with WINDOW of
 *       them in flight; prints calls per second:     throughput KIND ROUND CALLS_PER_S
 *   client cpu ROUNDS CALLS [KIND...]
 *       with the service and the C service both running: per round, CALLS
 *       sequential calls of each kind of both (or of the kinds named), in an
 *       order that rotates every round, and the CPU time (user and system)
 *       that the called service's process spent on them, and its minor page
 *       faults:
 *           cpu KIND ROUND NS_PER_CALL
 *           minflt KIND ROUND FAULTS_PER_1000_CALLS
 *       and the same CPU time as /proc/PID/stat counts it, in clock ticks:
 *           ticks KIND ROUND TICKS
 *   client repeat KIND CALLS
 *       CALLS sequential calls of one kind, nothing printed (the service's
 *       instructions per call are counted under callgrind)
 *   client activation ROUNDS SERVICE_BIN C_SERVICE_BIN
 *       per round, for the service and for the C service: the first call (a
 *       Get) that starts it through bus activation and the median warm Get
 *       after it, then, started by hand, the time from exec to owning the
 *       name and the idle resident memory:
 *           activation ROUND FIRST C_FIRST WARM C_WARM EXEC C_EXEC RSS_KB C_RSS_KB
 *       and the process of each activated service, which the bus daemon
 *       leaves to PID 1 (bench.py) to reap:  activated PID
 *   client probe SAMPLES INTERVAL_MS
 *       SAMPLES times, INTERVAL_MS apart, a fresh connection of the caller's
 *       (so that the service's access check asks the bus about it anew), an
 *       UpdateUsageTime and a Get of BootCount, each timed; an error or no
 *       answer within 10 s does not end the client:
 *           probe KIND SAMPLE NS | probe-error KIND SAMPLE NS
 *   client flood TARGET CONNECTIONS IN_FLIGHT SECONDS
 *       CONNECTIONS connections, each keeping IN_FLIGHT calls in flight for
 *       SECONDS: TARGET polkit is polkitd's CheckAuthorization of the
 *       service's action for the connection itself (any user may ask it),
 *       TARGET driver the bus driver's GetId; prints the replies counted:
 *           flood RETURNS ERRORS
 *   client property SAMPLES INTERVAL_MS DESTINATION PATH INTERFACE PROPERTY
 *       on one connection, made before the first: SAMPLES Gets of another
 *       service's property, INTERVAL_MS apart, each timed; an error or no
 *       answer within 10 s does not end the client:
 *           property SAMPLE NS | property-error SAMPLE NS
 *   client cycle TARGET LOOPS SECONDS
 *       LOOPS processes, each connecting, making one call and disconnecting,
 *       again and again for SECONDS: TARGET update is the service's
 *       UpdateUsageTime, TARGET driver the bus driver's GetId; prints the
 *       connections made:                         cycle CONNECTIONS
 *
 * The kinds are ping (org.freedesktop.DBus.Peer.Ping, answered by sd-bus in
 * the service itself: the dispatch floor), get (BootCount), getall and update
 * (UpdateUsageTime) of the service, and c-ping and c-get (its BootCount) of
 * the C service (bench_c_service). Any error reply ends the client with
 * status 1, except in probe. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#define SERVICE "com.norvane.UsageStatistics1"
#define OBJECT "/com/norvane/UsageStatistics1"
#define C_SERVICE "com.norvane.BenchCService1"
#define C_OBJECT "/com/norvane/BenchCService1"
#define WARM_CALLS 50
#define TIMEOUT_USEC (10 * 1000000ULL)

extern char **environ;

/* The service's own kinds come first: latency and throughput run those. */
enum kind { PING, GET, GETALL, UPDATE, OWN_KINDS, C_PING = OWN_KINDS, C_GET, KINDS };
static const char *const kind_names[KINDS] = {"ping", "get", "getall", "update", "c-ping", "c-get"};

static void die(const char *what, int r) {
    fprintf(stderr, "client: %s: %s\n", what, strerror(r < 0 ? -r : r));
    exit(1);
}

static uint64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t) ts.tv_sec * 1000000000ULL + (uint64_t) ts.tv_nsec;
}

static int compare_u64(const void *a, const void *b) {
    uint64_t x = *(const uint64_t *) a, y = *(const uint64_t *) b;
    return (x > y) - (x < y);
}

static uint64_t median(uint64_t *v, size_t n) {
    qsort(v, n, sizeof *v, compare_u64);
    return v[n / 2];
}

static sd_bus_message *new_call(sd_bus *bus, enum kind kind) {
    static const char *const interfaces[KINDS] = {"org.freedesktop.DBus.Peer", "org.freedesktop.DBus.Properties",
                                                  "org.freedesktop.DBus.Properties", SERVICE,
                                                  "org.freedesktop.DBus.Peer", "org.freedesktop.DBus.Properties"};
    static const char *const members[KINDS] = {"Ping", "Get", "GetAll", "UpdateUsageTime", "Ping", "Get"};
    int c = kind >= OWN_KINDS;
    sd_bus_message *m = NULL;
    int r = sd_bus_message_new_method_call(bus, &m, c ? C_SERVICE : SERVICE, c ? C_OBJECT : OBJECT,
                                           interfaces[kind], members[kind]);
    if (r >= 0 && (kind == GET || kind == C_GET))
        r = sd_bus_message_append(m, "ss", c ? C_SERVICE : SERVICE, "BootCount");
    if (r >= 0 && kind == GETALL)
        r = sd_bus_message_append(m, "s", SERVICE);
    if (r < 0)
        die("building a call", r);
    return m;
}

static void call(sd_bus *bus, enum kind kind) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *m = new_call(bus, kind), *reply = NULL;
    int r = sd_bus_call(bus, m, TIMEOUT_USEC, &error, &reply);
    if (r < 0) {
        fprintf(stderr, "client: %s: %s\n", kind_names[kind], error.message ? error.message : strerror(-r));
        exit(1);
    }
    sd_bus_message_unref(reply);
    sd_bus_message_unref(m);
}

static uint64_t median_call_ns(sd_bus *bus, enum kind kind, uint64_t *times, size_t calls) {
    for (size_t i = 0; i < calls; i++) {
        uint64_t t0 = now_ns();
        call(bus, kind);
        times[i] = now_ns() - t0;
    }
    return median(times, calls);
}

static void latency(sd_bus *bus, int rounds, size_t calls) {
    uint64_t *times = calloc(calls, sizeof *times);
    if (!times)
        die("calloc", ENOMEM);
    for (int round = 0; round < rounds; round++)
        for (int i = 0; i < OWN_KINDS; i++) {
            /* A different kind goes first in each round. */
            enum kind kind = (enum kind) ((round + i) % OWN_KINDS);
            printf("latency %s %d %llu\n", kind_names[kind], round,
                   (unsigned long long) median_call_ns(bus, kind, times, calls));
        }
    free(times);
}

struct pipeline {
    size_t in_flight, done;
};

static int on_reply(sd_bus_message *m, void *userdata, sd_bus_error *error) {
    (void) error;
    struct pipeline *p = userdata;
    const sd_bus_error *e = sd_bus_message_get_error(m);
    if (e) {
        fprintf(stderr, "client: pipelined call: %s\n", e->message);
        exit(1);
    }
    p->in_flight--;
    p->done++;
    return 0;
}

static void throughput(sd_bus *bus, int rounds, size_t calls, size_t window) {
    for (int round = 0; round < rounds; round++)
        for (int i = 0; i < OWN_KINDS; i++) {
            enum kind kind = (enum kind) ((round + i) % OWN_KINDS);
            struct pipeline p = {0, 0};
            size_t sent = 0;
            uint64_t t0 = now_ns();
            while (p.done < calls) {
                while (sent < calls && p.in_flight < window) {
                    sd_bus_message *m = new_call(bus, kind);
                    int r = sd_bus_call_async(bus, NULL, m, on_reply, &p, TIMEOUT_USEC);
                    sd_bus_message_unref(m);
                    if (r < 0)
                        die("sending a call", r);
                    sent++;
                    p.in_flight++;
                }
                int r = sd_bus_process(bus, NULL);
                if (r == 0)
                    r = sd_bus_wait(bus, UINT64_MAX);
                if (r < 0)
                    die("processing replies", r);
            }
            double seconds = (double) (now_ns() - t0) / 1e9;
            printf("throughput %s %d %.0f\n", kind_names[kind], round, (double) calls / seconds);
        }
}

/* ----- The processes of the services ----- */

static const char *const bus_names[2] = {SERVICE, C_SERVICE};

/* The process that owns a name, as the bus driver knows it. */
static pid_t pid_of(sd_bus *bus, const char *name) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *reply = NULL;
    uint32_t pid = 0;
    int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetConnectionUnixProcessID", &error, &reply, "s", name);
    if (r < 0 || sd_bus_message_read(reply, "u", &pid) < 0)
        die(error.message ? error.message : "asking for a service's process", r);
    sd_bus_message_unref(reply);
    return (pid_t) pid;
}

struct proc_stat {
    unsigned long long minflt, ticks;
};

/* Minor page faults, and utime + stime in clock ticks, of a process so far:
 * fields 10, 14 and 15 of /proc/PID/stat. */
static struct proc_stat proc_stat(pid_t pid) {
    char path[64], stat[1024];
    unsigned long long utime = 0, stime = 0;
    struct proc_stat st = {0, 0};
    snprintf(path, sizeof path, "/proc/%d/stat", (int) pid);
    FILE *f = fopen(path, "r");
    if (!f)
        die(path, errno);
    size_t n = fread(stat, 1, sizeof stat - 1, f);
    fclose(f);
    stat[n] = '\0';
    /* After the command's parenthesis: state ppid pgrp session tty tpgid
     * flags minflt cminflt majflt cmajflt utime stime. */
    const char *rest = strrchr(stat, ')');
    if (!rest || sscanf(rest + 1, " %*c %*d %*d %*d %*d %*d %*u %llu %*u %*u %*u %llu %llu", &st.minflt, &utime,
                        &stime) != 3)
        die("reading /proc/PID/stat of a service", EINVAL);
    st.ticks = utime + stime;
    return st;
}

/* User and system CPU time that a process has spent so far, in nanoseconds:
 * its CPU-time clock, the sum that /proc/PID/stat gives as utime + stime in
 * clock ticks (10 ms), read here to the nanosecond. */
static uint64_t cpu_ns(clockid_t clock) {
    struct timespec ts;
    if (clock_gettime(clock, &ts) < 0)
        die("reading a service's CPU-time clock", errno);
    return (uint64_t) ts.tv_sec * 1000000000ULL + (uint64_t) ts.tv_nsec;
}

/* ----- CPU time per call ----- */

static enum kind kind_of(const char *name) {
    for (int kind = 0; kind < KINDS; kind++)
        if (strcmp(kind_names[kind], name) == 0)
            return (enum kind) kind;
    die(name, EINVAL);
    return KINDS;
}

/* Every kind of both services, or only `kinds` (n_kinds of them), in rounds. */
static void cpu(sd_bus *bus, int rounds, size_t calls, char **kinds, int n_kinds) {
    clockid_t clocks[2] = {0, 0};
    pid_t pids[2] = {0, 0};
    /* Each kind that both services serve is measured on one right after the
     * other, so that a change of the machine's speed falls on both alike. */
    enum kind order[KINDS] = {PING, C_PING, GET, C_GET, GETALL, UPDATE};
    int n = KINDS;
    if (n_kinds > 0) {
        n = n_kinds < KINDS ? n_kinds : KINDS;
        for (int i = 0; i < n; i++)
            order[i] = kind_of(kinds[i]);
    }
    for (int i = 0; i < n; i++) {
        int c = order[i] >= OWN_KINDS;
        if (pids[c] == 0) {
            pids[c] = pid_of(bus, bus_names[c]);
            int r = clock_getcpuclockid(pids[c], &clocks[c]);
            if (r != 0)
                die("clock_getcpuclockid", r);
        }
    }
    for (int round = 0; round < rounds; round++)
        for (int i = 0; i < n; i++) {
            /* A different kind goes first in each round, and in every other
             * round the second of a pair goes first. */
            int at = (i + 2 * round) % n;
            if (round % 2 && (at ^ 1) < n && at < 4)
                at ^= 1;
            enum kind kind = order[at];
            int c = kind >= OWN_KINDS;
            struct proc_stat before = proc_stat(pids[c]);
            uint64_t t0 = cpu_ns(clocks[c]);
            for (size_t n = 0; n < calls; n++)
                call(bus, kind);
            uint64_t spent = cpu_ns(clocks[c]) - t0;
            struct proc_stat after = proc_stat(pids[c]);
            printf("cpu %s %d %.1f\n", kind_names[kind], round, (double) spent / (double) calls);
            printf("minflt %s %d %.2f\n", kind_names[kind], round,
                   1000.0 * (double) (after.minflt - before.minflt) / (double) calls);
            printf("ticks %s %d %llu\n", kind_names[kind], round, after.ticks - before.ticks);
        }
}

/* ----- Activation and start-up ----- */

/* Whether each name has an owner, as the bus driver's signals last said. */
static int owned[2];

static int on_name_owner_changed(sd_bus_message *m, void *userdata, sd_bus_error *error) {
    (void) userdata;
    (void) error;
    const char *name, *old_owner, *new_owner;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0)
        return 0;
    for (int i = 0; i < 2; i++)
        if (strcmp(name, bus_names[i]) == 0)
            owned[i] = *new_owner != '\0';
    return 0;
}

/* Dispatches what has arrived, then waits until owned[which] == want. */
static void wait_owned(sd_bus *bus, int which, int want) {
    uint64_t deadline = now_ns() + TIMEOUT_USEC * 1000;
    for (;;) {
        int r;
        while ((r = sd_bus_process(bus, NULL)) > 0) {
        }
        if (r < 0)
            die("processing signals", r);
        if (owned[which] == want)
            return;
        uint64_t now = now_ns();
        if (now >= deadline)
            die("waiting for a name to change its owner", ETIMEDOUT);
        r = sd_bus_wait(bus, (deadline - now) / 1000);
        if (r < 0)
            die("waiting for signals", r);
    }
}

/* Gone or a zombie: the bus daemon leaves its activated child to PID 1,
 * which reaps it once told (the "activated" lines). */
static int is_running(pid_t pid) {
    char path[64], stat[256];
    snprintf(path, sizeof path, "/proc/%d/stat", (int) pid);
    FILE *f = fopen(path, "r");
    if (!f)
        return 0;
    size_t n = fread(stat, 1, sizeof stat - 1, f);
    fclose(f);
    stat[n] = '\0';
    const char *state = strrchr(stat, ')');
    return state && state[1] == ' ' && state[2] != 'Z' && state[2] != 'X';
}

static void wait_gone(pid_t pid) {
    for (int i = 0; i < 10000 && is_running(pid); i++)
        usleep(100);
}

static long rss_kb(pid_t pid) {
    char path[64], line[256];
    long kb = -1;
    snprintf(path, sizeof path, "/proc/%d/status", (int) pid);
    FILE *f = fopen(path, "r");
    if (!f)
        die(path, errno);
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmRSS: %ld", &kb) == 1)
            break;
    fclose(f);
    return kb;
}

/* Starts `binary` as a child, returns the nanoseconds from just before its
 * exec to its owning the name, and its resident memory once it is idle. */
static uint64_t start_by_hand(sd_bus *bus, const char *binary, int which, pid_t *pid, long *rss) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    char *argv[] = {(char *) binary, NULL};
    wait_owned(bus, which, 0);
    uint64_t t0 = now_ns();
    int r = posix_spawn(pid, binary, &actions, NULL, argv, environ);
    if (r != 0)
        die(binary, r);
    wait_owned(bus, which, 1);
    uint64_t elapsed = now_ns() - t0;
    posix_spawn_file_actions_destroy(&actions);
    usleep(200000);
    *rss = rss_kb(*pid);
    return elapsed;
}

static void stop_by_hand(sd_bus *bus, pid_t pid, int which) {
    int status;
    kill(pid, SIGTERM);
    wait_owned(bus, which, 0);
    if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die("a service started by hand did not exit with status 0", ECHILD);
}

/* A service started by the bus is the bus daemon's child: ask the bus for its
 * process, end it, and wait until both its name and the process are gone. */
static void stop_activated(sd_bus *bus, int which) {
    wait_owned(bus, which, 1);
    pid_t pid = pid_of(bus, bus_names[which]);
    kill(pid, SIGTERM);
    wait_owned(bus, which, 0);
    wait_gone(pid);
    printf("activated %d\n", (int) pid);
}

/* The first call to a name nobody owns, so that the bus starts its service:
 * a Get of BootCount, then the median of warm Gets. */
static uint64_t activate(sd_bus *bus, int which, uint64_t *warm_get) {
    uint64_t warm[WARM_CALLS];
    enum kind get = which == 0 ? GET : C_GET;
    wait_owned(bus, which, 0);
    uint64_t t0 = now_ns();
    call(bus, get);
    uint64_t first = now_ns() - t0;
    *warm_get = median_call_ns(bus, get, warm, WARM_CALLS);
    stop_activated(bus, which);
    return first;
}

static void activation(sd_bus *bus, int rounds, const char *service_bin, const char *c_bin) {
    int r = sd_bus_match_signal(bus, NULL, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "NameOwnerChanged", on_name_owner_changed, NULL);
    if (r < 0)
        die("adding the match for NameOwnerChanged", r);
    for (int round = 0; round < rounds; round++) {
        struct {
            uint64_t first, warm, exec;
            long rss;
        } f[2];
        for (int i = 0; i < 2; i++) {
            /* Ours and the C service take turns at going first. */
            int which = (round + i) % 2;
            pid_t pid;
            f[which].first = activate(bus, which, &f[which].warm);
            f[which].exec = start_by_hand(bus, which == 0 ? service_bin : c_bin, which, &pid, &f[which].rss);
            stop_by_hand(bus, pid, which);
        }
        printf("activation %d %llu %llu %llu %llu %llu %llu %ld %ld\n", round, (unsigned long long) f[0].first,
               (unsigned long long) f[1].first, (unsigned long long) f[0].warm, (unsigned long long) f[1].warm,
               (unsigned long long) f[0].exec, (unsigned long long) f[1].exec, f[0].rss, f[1].rss);
        fflush(stdout);
    }
}

/* ----- Latency under a flood ----- */

/* One timed call on a fresh connection; prints its line, errors included. */
static void probe_call(sd_bus *bus, enum kind kind, int sample) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *m = new_call(bus, kind), *reply = NULL;
    uint64_t t0 = now_ns();
    int r = sd_bus_call(bus, m, TIMEOUT_USEC, &error, &reply);
    uint64_t elapsed = now_ns() - t0;
    if (r < 0)
        fprintf(stderr, "client: probe %s: %s\n", kind_names[kind], error.message ? error.message : strerror(-r));
    printf("%s %s %d %llu\n", r < 0 ? "probe-error" : "probe", kind_names[kind], sample,
           (unsigned long long) elapsed);
    fflush(stdout);
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(m);
}

static void probe(int samples, long interval_ms) {
    for (int sample = 0; sample < samples; sample++) {
        sd_bus *bus = NULL;
        int r = sd_bus_open_system(&bus);
        if (r < 0)
            die("connecting to the system bus", r);
        /* Connected and named before the clock starts: the bus's own
         * handshake is not the service's doing. */
        const char *unique = NULL;
        r = sd_bus_get_unique_name(bus, &unique);
        if (r < 0)
            die("getting the unique name", r);
        probe_call(bus, UPDATE, sample);
        probe_call(bus, GET, sample);
        sd_bus_flush_close_unref(bus);
        usleep((useconds_t) (interval_ms * 1000));
    }
}

/* Another service's property, as any client on the bus meets it. */
static void property(int samples, long interval_ms, char **names) {
    sd_bus *bus = NULL;
    const char *unique = NULL;
    int r = sd_bus_open_system(&bus);
    if (r >= 0)
        r = sd_bus_get_unique_name(bus, &unique);
    if (r < 0)
        die("connecting to the system bus", r);
    for (int sample = 0; sample < samples; sample++) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message *reply = NULL;
        uint64_t t0 = now_ns();
        r = sd_bus_call_method(bus, names[0], names[1], "org.freedesktop.DBus.Properties", "Get", &error, &reply,
                               "ss", names[2], names[3]);
        uint64_t elapsed = now_ns() - t0;
        if (r < 0)
            fprintf(stderr, "client: property: %s\n", error.message ? error.message : strerror(-r));
        printf("%s %d %llu\n", r < 0 ? "property-error" : "property", sample, (unsigned long long) elapsed);
        fflush(stdout);
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        usleep((useconds_t) (interval_ms * 1000));
    }
    sd_bus_flush_close_unref(bus);
}

/* ----- The floods of a hostile local user ----- */

#define ACTION SERVICE ".UpdateUsageTime"
#define FLOOD_CALL_TIMEOUT_USEC (3600 * 1000000ULL)

struct flooded {
    sd_bus *bus;
    const char *unique;
    int polkit;
    unsigned long returns, errors;
};

static int send_flood_call(struct flooded *f);

static int on_flood_reply(sd_bus_message *m, void *userdata, sd_bus_error *error) {
    (void) error;
    struct flooded *f = userdata;
    if (sd_bus_message_is_method_error(m, NULL))
        f->errors++;
    else
        f->returns++;
    (void) send_flood_call(f);
    return 0;
}

static int send_flood_call(struct flooded *f) {
    sd_bus_message *m = NULL;
    int r;
    if (f->polkit) {
        r = sd_bus_message_new_method_call(f->bus, &m, "org.freedesktop.PolicyKit1",
                                           "/org/freedesktop/PolicyKit1/Authority",
                                           "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization");
        if (r >= 0)
            r = sd_bus_message_append(m, "(sa{sv})sa{ss}us", "system-bus-name", 1, "name", "s", f->unique, ACTION, 0,
                                      (uint32_t) 0, "");
    } else
        r = sd_bus_message_new_method_call(f->bus, &m, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", "GetId");
    if (r >= 0)
        /* Never given up on: a call in flight stays in flight, as the bus counts it. */
    r = sd_bus_call_async(f->bus, NULL, m, on_flood_reply, f, FLOOD_CALL_TIMEOUT_USEC);
    sd_bus_message_unref(m);
    return r;
}

static void flood(const char *target, int connections, int in_flight, double seconds) {
    struct flooded *f = calloc((size_t) connections, sizeof *f);
    struct pollfd *fds = calloc((size_t) connections, sizeof *fds);
    if (!f || !fds)
        die("calloc", ENOMEM);
    for (int i = 0; i < connections; i++) {
        int r = sd_bus_open_system(&f[i].bus);
        if (r >= 0)
            r = sd_bus_get_unique_name(f[i].bus, &f[i].unique);
        if (r < 0)
            die("connecting a flooder", r);
        f[i].polkit = strcmp(target, "polkit") == 0;
        for (int k = 0; k < in_flight; k++)
            if (send_flood_call(&f[i]) < 0)
                die("sending a flood's call", EIO);
    }
    uint64_t end = now_ns() + (uint64_t) (seconds * 1e9);
    while (now_ns() < end) {
        for (int i = 0; i < connections; i++) {
            int r;
            while ((r = sd_bus_process(f[i].bus, NULL)) > 0) {
            }
            if (r < 0)
                die("processing a flood's replies", r);
            fds[i].fd = sd_bus_get_fd(f[i].bus);
            fds[i].events = (short) sd_bus_get_events(f[i].bus);
        }
        (void) poll(fds, (nfds_t) connections, 100);
    }
    unsigned long returns = 0, errors = 0;
    for (int i = 0; i < connections; i++) {
        returns += f[i].returns;
        errors += f[i].errors;
        sd_bus_close_unref(f[i].bus);
    }
    printf("flood %lu %lu\n", returns, errors);
    free(fds);
    free(f);
}

static void cycle(const char *target, int loops, double seconds) {
    int update = strcmp(target, "update") == 0;
    int pipe_fds[2];
    if (pipe(pipe_fds) < 0)
        die("pipe", errno);
    uint64_t end = now_ns() + (uint64_t) (seconds * 1e9);
    for (int i = 0; i < loops; i++) {
        pid_t pid = fork();
        if (pid < 0)
            die("fork", errno);
        if (pid > 0)
            continue;
        unsigned long made = 0;
        while (now_ns() < end) {
            sd_bus *bus = NULL;
            if (sd_bus_open_system(&bus) < 0)
                continue;
            sd_bus_error error = SD_BUS_ERROR_NULL;
            sd_bus_message *reply = NULL;
            if (update)
                (void) sd_bus_call_method(bus, SERVICE, OBJECT, SERVICE, "UpdateUsageTime", &error, &reply, NULL);
            else
                (void) sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                          "org.freedesktop.DBus", "GetId", &error, &reply, NULL);
            sd_bus_error_free(&error);
            sd_bus_message_unref(reply);
            sd_bus_flush_close_unref(bus);
            made++;
        }
        if (write(pipe_fds[1], &made, sizeof made) != (ssize_t) sizeof made)
            _exit(1);
        _exit(0);
    }
    close(pipe_fds[1]);
    unsigned long total = 0, made;
    while (read(pipe_fds[0], &made, sizeof made) == (ssize_t) sizeof made)
        total += made;
    while (wait(NULL) > 0) {
    }
    printf("cycle %lu\n", total);
}

static void repeat(sd_bus *bus, const char *kind_name, long calls) {
    enum kind kind = kind_of(kind_name);
    for (long i = 0; i < calls; i++)
        call(bus, kind);
}

static int usage(void) {
    fprintf(stderr, "usage: client latency ROUNDS CALLS | throughput ROUNDS CALLS WINDOW | cpu ROUNDS CALLS [KIND...] |"
                    " repeat KIND CALLS | activation ROUNDS SERVICE_BIN C_SERVICE_BIN |"
                    " probe SAMPLES INTERVAL_MS | property SAMPLES INTERVAL_MS DESTINATION PATH INTERFACE PROPERTY |"
                    " flood TARGET CONNECTIONS IN_FLIGHT SECONDS |"
                    " cycle TARGET LOOPS SECONDS\n");
    return 2;
}

int main(int argc, char **argv) {
    if (argc < 4)
        return usage();
    if (strcmp(argv[1], "probe") == 0 && argc == 4) {
        probe(atoi(argv[2]), atol(argv[3]));
        return 0;
    }
    if (strcmp(argv[1], "property") == 0 && argc == 8) {
        property(atoi(argv[2]), atol(argv[3]), argv + 4);
        return 0;
    }
    if (strcmp(argv[1], "flood") == 0 && argc == 6) {
        flood(argv[2], atoi(argv[3]), atoi(argv[4]), atof(argv[5]));
        return 0;
    }
    if (strcmp(argv[1], "cycle") == 0 && argc == 5) {
        cycle(argv[2], atoi(argv[3]), atof(argv[4]));
        return 0;
    }
    sd_bus *bus = NULL;
    int r = sd_bus_open_system(&bus);
    if (r < 0)
        die("connecting to the system bus", r);
    int rounds = atoi(argv[2]);
    if (strcmp(argv[1], "repeat") == 0 && argc == 4)
        repeat(bus, argv[2], atol(argv[3]));
    else if (strcmp(argv[1], "latency") == 0 && argc == 4)
        latency(bus, rounds, (size_t) atol(argv[3]));
    else if (strcmp(argv[1], "throughput") == 0 && argc == 5)
        throughput(bus, rounds, (size_t) atol(argv[3]), (size_t) atol(argv[4]));
    else if (strcmp(argv[1], "cpu") == 0)
        cpu(bus, rounds, (size_t) atol(argv[3]), argv + 4, argc - 4);
    else if (strcmp(argv[1], "activation") == 0 && argc == 5)
        activation(bus, rounds, argv[3], argv[4]);
    else
        return usage();
    sd_bus_flush_close_unref(bus);
    return 0;
}
