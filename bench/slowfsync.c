/* Slow storage for a whole process: preloaded (LD_PRELOAD), it delays every fsync and fdatasync
 * by SLOWFSYNC_MS milliseconds, as a phone's eMMC or SD card does, and counts them and the
 * renames (one per atomic file write). With SLOWFSYNC_REPORT set, each call rewrites that file
 * with the counts ("fsync N\nrename M\n"), so they survive a kill -9 and are current while the
 * process runs. Build: cc -shared -fPIC -O2 -o slowfsync.so slowfsync.c -ldl */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static atomic_long fsyncs;
static atomic_long renames;

static long delay_ms(void) {
    static long value = -1;
    if (value < 0) {
        const char* text = getenv("SLOWFSYNC_MS");
        value = text != NULL ? atol(text) : 0;
    }
    return value;
}

static void report(void) {
    const char* path = getenv("SLOWFSYNC_REPORT");
    if (path == NULL || *path == '\0') return;
    char text[96];
    int n = snprintf(text, sizeof text, "fsync %ld\nrename %ld\n", atomic_load(&fsyncs),
                     atomic_load(&renames));
    /* Not through the wrapped calls: a report must not count itself. */
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (write(fd, text, (size_t)n) < 0) { /* nothing to do */ }
    close(fd);
}

static void slow(void) {
    long ms = delay_ms();
    if (ms <= 0) return;
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0) {
    }
}

int fsync(int fd) {
    static int (*real)(int);
    if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    slow();
    atomic_fetch_add(&fsyncs, 1);
    int r = real(fd);
    report();
    return r;
}

int fdatasync(int fd) {
    static int (*real)(int);
    if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    slow();
    atomic_fetch_add(&fsyncs, 1);
    int r = real(fd);
    report();
    return r;
}

int rename(const char* from, const char* to) {
    static int (*real)(const char*, const char*);
    if (real == NULL) real = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
    atomic_fetch_add(&renames, 1);
    int r = real(from, to);
    report();
    return r;
}
