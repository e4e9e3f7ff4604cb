/* A caller of the access-policy library that makes a check on a thread of
 * its own, then on its main thread, and says how many sockets the process
 * holds at each step: one while a thread's connection is open, none once
 * the only thread that had one has ended. The thread never runs its event
 * loop, so nothing but the library's own clean-up closes its connection.
 *
 * Usage: tellu_threads SENDER (a unique name on the system bus, root's). */

#include <dirent.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/stat.h>

#include <tellu.h>

#define ACTION "com.norvane.UsageStatistics1.UpdateUsageTime"

static const char *sender;

static int open_sockets(void) {
    DIR *fds = opendir("/proc/self/fd");
    if (!fds)
        return -1;
    int sockets = 0;
    struct dirent *entry;
    while ((entry = readdir(fds))) {
        struct stat st;
        if (fstatat(dirfd(fds), entry->d_name, &st, 0) == 0 && S_ISSOCK(st.st_mode))
            sockets++;
    }
    closedir(fds);
    return sockets;
}

static void check(const char *who) {
    g_autoptr(GError) error = NULL;
    if (!tellu_init(&error) || !tellu_check_auth(sender, ACTION, &error))
        printf("%s: %s\n", who, error ? error->message : "no reason given");
    else
        printf("%s: granted, %d sockets\n", who, open_sockets());
    tellu_release();
}

static void *run_thread(void *arg) {
    (void) arg;
    check("thread");
    return NULL;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s SENDER\n", argv[0]);
        return 2;
    }
    sender = argv[1];
    /* Each line as it is made, so that a crash at exit leaves them. */
    setvbuf(stdout, NULL, _IOLBF, 0);
    pthread_t thread;
    if (pthread_create(&thread, NULL, run_thread, NULL) != 0 || pthread_join(thread, NULL) != 0) {
        perror("thread");
        return 1;
    }
    printf("ended: %d sockets\n", open_sockets());
    check("main");
    return 0;
}
