/* The benchmark's bus client. Every figure it prints is one round of one
 * measurement; bench/bench.py interleaves the rounds and takes the medians.
 *
 *   client latency ROUNDS CALLS
 *       CALLS sequential calls of each kind per round; prints the median
 *       nanoseconds of one call:       latency KIND ROUND NS
 *   client throughput ROUNDS CALLS WINDOW
 *       CALLS calls of each kind per round with WINDOW of them in flight;
 *       prints calls per second:       throughput KIND ROUND CALLS_PER_S
 *   client repeat KIND CALLS
 *       CALLS sequential calls of one kind, nothing printed (the service's
 *       instructions per call are counted under callgrind)
 *   client activation ROUNDS SERVICE_BIN EMPTY_SERVICE_BIN
 *       per round, for the service and for the empty service: the first
 *       call that starts it through bus activation, then, started by hand,
 *       the time from exec to owning the name and the idle resident memory;
 *       and the median warm Get after the service's activation:
 *           activation ROUND FIRST EMPTY_FIRST WARM EXEC EMPTY_EXEC RSS_KB EMPTY_RSS_KB
 *
 * The kinds are ping (org.freedesktop.DBus.Peer.Ping, answered by sd-bus in
 * the service itself: the dispatch floor), get (BootCount), getall and update
 * (UpdateUsageTime). Any error reply ends the client with status 1. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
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
#define EMPTY_SERVICE "com.norvane.BenchEmptyService1"
#define WARM_CALLS 50
#define TIMEOUT_USEC (10 * 1000000ULL)

extern char **environ;

enum kind { PING, GET, GETALL, UPDATE, KINDS };
static const char *const kind_names[KINDS] = {"ping", "get", "getall", "update"};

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
                                                  "org.freedesktop.DBus.Properties", SERVICE};
    static const char *const members[KINDS] = {"Ping", "Get", "GetAll", "UpdateUsageTime"};
    sd_bus_message *m = NULL;
    int r = sd_bus_message_new_method_call(bus, &m, SERVICE, OBJECT, interfaces[kind], members[kind]);
    if (r >= 0 && kind == GET)
        r = sd_bus_message_append(m, "ss", SERVICE, "BootCount");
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
        for (int i = 0; i < KINDS; i++) {
            /* A different kind goes first in each round. */
            enum kind kind = (enum kind) ((round + i) % KINDS);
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
        for (int i = 0; i < KINDS; i++) {
            enum kind kind = (enum kind) ((round + i) % KINDS);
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

/* ----- Activation and start-up ----- */

/* Whether each name has an owner, as the bus driver's signals last said. */
static int owned[2];

static int on_name_owner_changed(sd_bus_message *m, void *userdata, sd_bus_error *error) {
    (void) userdata;
    (void) error;
    const char *name, *old_owner, *new_owner;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0)
        return 0;
    if (strcmp(name, SERVICE) == 0)
        owned[0] = *new_owner != '\0';
    else if (strcmp(name, EMPTY_SERVICE) == 0)
        owned[1] = *new_owner != '\0';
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
 * which here reaps nothing until the benchmark ends. */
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

static const char *const bus_names[2] = {SERVICE, EMPTY_SERVICE};

/* A service started by the bus is the bus daemon's child: ask the bus for its
 * process, end it, and wait until both its name and the process are gone. */
static void stop_activated(sd_bus *bus, int which) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *reply = NULL;
    uint32_t pid = 0;
    int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetConnectionUnixProcessID", &error, &reply, "s", bus_names[which]);
    if (r < 0 || sd_bus_message_read(reply, "u", &pid) < 0)
        die("asking for the service's process", r);
    sd_bus_message_unref(reply);
    wait_owned(bus, which, 1);
    kill((pid_t) pid, SIGTERM);
    wait_owned(bus, which, 0);
    wait_gone((pid_t) pid);
}

/* The first call to a name nobody owns, so that the bus starts its service:
 * a Get of ours (then the median warm Get), a Ping of the empty service. */
static uint64_t activate(sd_bus *bus, int which, uint64_t *warm_get) {
    uint64_t warm[WARM_CALLS];
    sd_bus_error error = SD_BUS_ERROR_NULL;
    wait_owned(bus, which, 0);
    uint64_t t0 = now_ns();
    if (which == 0)
        call(bus, GET);
    else if (sd_bus_call_method(bus, EMPTY_SERVICE, "/", "org.freedesktop.DBus.Peer", "Ping", &error, NULL, NULL) < 0)
        die(error.message ? error.message : "Ping of the empty service", EIO);
    uint64_t first = now_ns() - t0;
    if (which == 0)
        *warm_get = median_call_ns(bus, GET, warm, WARM_CALLS);
    stop_activated(bus, which);
    return first;
}

static void activation(sd_bus *bus, int rounds, const char *service_bin, const char *empty_bin) {
    int r = sd_bus_match_signal(bus, NULL, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "NameOwnerChanged", on_name_owner_changed, NULL);
    if (r < 0)
        die("adding the match for NameOwnerChanged", r);
    for (int round = 0; round < rounds; round++) {
        struct {
            uint64_t first, exec;
            long rss;
        } f[2];
        uint64_t warm_get = 0;
        for (int i = 0; i < 2; i++) {
            /* Ours and the empty service take turns at going first. */
            int which = (round + i) % 2;
            pid_t pid;
            f[which].first = activate(bus, which, &warm_get);
            f[which].exec = start_by_hand(bus, which == 0 ? service_bin : empty_bin, which, &pid, &f[which].rss);
            stop_by_hand(bus, pid, which);
        }
        printf("activation %d %llu %llu %llu %llu %llu %ld %ld\n", round, (unsigned long long) f[0].first,
               (unsigned long long) f[1].first, (unsigned long long) warm_get, (unsigned long long) f[0].exec,
               (unsigned long long) f[1].exec, f[0].rss, f[1].rss);
        fflush(stdout);
    }
}

static void repeat(sd_bus *bus, const char *kind_name, long calls) {
    for (int kind = 0; kind < KINDS; kind++)
        if (strcmp(kind_names[kind], kind_name) == 0) {
            for (long i = 0; i < calls; i++)
                call(bus, (enum kind) kind);
            return;
        }
    die(kind_name, EINVAL);
}

static int usage(void) {
    fprintf(stderr, "usage: client latency ROUNDS CALLS | throughput ROUNDS CALLS WINDOW | repeat KIND CALLS |"
                    " activation ROUNDS SERVICE_BIN EMPTY_SERVICE_BIN\n");
    return 2;
}

int main(int argc, char **argv) {
    if (argc < 4)
        return usage();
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
    else if (strcmp(argv[1], "activation") == 0 && argc == 5)
        activation(bus, rounds, argv[3], argv[4]);
    else
        return usage();
    sd_bus_flush_close_unref(bus);
    return 0;
}
