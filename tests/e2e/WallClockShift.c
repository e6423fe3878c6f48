/* Preloaded into a program under test: moves its wall clock (CLOCK_REALTIME) by the number of
   milliseconds written in the file that WALL_CLOCK_SHIFT_FILE names, read at every call. Nothing
   else is touched, so a test changes the clock one program sees without changing the machine's. */

#define _GNU_SOURCE
#include <fcntl.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static long long shiftMillis(void) {
    const char* path = getenv("WALL_CLOCK_SHIFT_FILE");
    if (path == NULL) {
        return 0;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    char text[32];
    ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    if (length <= 0) {
        return 0;
    }
    text[length] = '\0';
    return strtoll(text, NULL, 10);
}

__attribute__((visibility("default"))) int clock_gettime(clockid_t clock, struct timespec* now) {
    long result = syscall(SYS_clock_gettime, clock, now);
    if (result != 0 || (clock != CLOCK_REALTIME && clock != CLOCK_REALTIME_COARSE)) {
        return (int)result;
    }
    long long nanos = (long long)now->tv_sec * 1000000000LL + now->tv_nsec + shiftMillis() * 1000000LL;
    now->tv_sec = (time_t)(nanos / 1000000000LL);
    now->tv_nsec = (long)(nanos % 1000000000LL);
    return 0;
}
