/* Slow storage for a whole process: preloaded (LD_PRELOAD), it delays every fsync and fdatasync
 * by SLOWFSYNC_MS milliseconds, as a phone's eMMC or SD card does, and counts them, the renames
 * (one per atomic file write) and the bytes written to regular files. With SLOWFSYNC_REPORT set,
 * each sync, rename, and close after a counted write rewrites that file with the counts
 * ("fsync N\nrename M\nbytes B\n"), so they survive a kill -9 and are current while the process
 * runs. Build: cc -shared -fPIC -O2 -o slowfsync.so slowfsync.c -ldl
 *
 * Bytes: what write, pwrite and writev (and their 64-bit and vector forms) report written to a
 * descriptor that fstat calls a regular file. Sockets, pipes and devices do not count, nor do
 * the standard streams (0-2): they carry the log, which goes to the journal's socket on a phone
 * and only lands in a file under a test rig. Writes that libc makes internally (stdio's fwrite,
 * sendfile) do not pass through here and are not counted. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

static atomic_long fsyncs;
static atomic_long renames;
static atomic_long bytes;
/* Set by a counted write, cleared by the report that includes it: a close reports only then. */
static atomic_int unreported;

typedef ssize_t (*write_fn)(int, const void*, size_t);
typedef ssize_t (*pwrite_fn)(int, const void*, size_t, off_t);
typedef ssize_t (*pwrite64_fn)(int, const void*, size_t, off64_t);
typedef ssize_t (*writev_fn)(int, const struct iovec*, int);
typedef ssize_t (*pwritev_fn)(int, const struct iovec*, int, off_t);
typedef int (*close_fn)(int);

/* Each real function is looked up once; a lookup that races another stores the same value. */
#define REAL(type, name)                                                        \
    static type real_##name(void) {                                             \
        static _Atomic(type) fn;                                                \
        type f = atomic_load_explicit(&fn, memory_order_relaxed);               \
        if (f == NULL) {                                                        \
            f = (type)dlsym(RTLD_NEXT, #name);                                  \
            atomic_store_explicit(&fn, f, memory_order_relaxed);                \
        }                                                                       \
        return f;                                                               \
    }
REAL(write_fn, write)
REAL(pwrite_fn, pwrite)
REAL(pwrite64_fn, pwrite64)
REAL(writev_fn, writev)
REAL(pwritev_fn, pwritev)
REAL(close_fn, close)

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
    int saved = errno; /* the caller's result stands, whatever happens here */
    atomic_store(&unreported, 0);
    char text[128];
    int n = snprintf(text, sizeof text, "fsync %ld\nrename %ld\nbytes %ld\n",
                     atomic_load(&fsyncs), atomic_load(&renames), atomic_load(&bytes));
    /* Through the real calls, not the wrappers below: a report must not count itself. */
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        if (real_write()(fd, text, (size_t)n) < 0) { /* nothing to do */ }
        real_close()(fd);
    }
    errno = saved;
}

static void count(int fd, ssize_t written) {
    if (written <= 0 || fd <= STDERR_FILENO) return;
    int saved = errno;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        atomic_fetch_add(&bytes, (long)written);
        atomic_store(&unreported, 1);
    }
    errno = saved;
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

ssize_t write(int fd, const void* buf, size_t n) {
    ssize_t r = real_write()(fd, buf, n);
    count(fd, r);
    return r;
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
    ssize_t r = real_pwrite()(fd, buf, n, at);
    count(fd, r);
    return r;
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t at) {
    ssize_t r = real_pwrite64()(fd, buf, n, at);
    count(fd, r);
    return r;
}

ssize_t writev(int fd, const struct iovec* iov, int n) {
    ssize_t r = real_writev()(fd, iov, n);
    count(fd, r);
    return r;
}

ssize_t pwritev(int fd, const struct iovec* iov, int n, off_t at) {
    ssize_t r = real_pwritev()(fd, iov, n, at);
    count(fd, r);
    return r;
}

/* A file written without a sync or a rename (an append, say) is counted by the time it closes. */
int close(int fd) {
    int r = real_close()(fd);
    if (atomic_load(&unreported)) report();
    return r;
}
