/* Preloaded into a program under test: moves its wall clock (CLOCK_REALTIME) by the number of
   milliseconds written in the file that WALL_CLOCK_SHIFT_FILE names, and its timers' clock
   (CLOCK_MONOTONIC) by the number in the file that MONOTONIC_CLOCK_SHIFT_FILE names, each read at
   every call. Nothing else is touched, so a test changes the clocks one program sees without
   changing the machine's. */

#define _GNU_SOURCE
#include <fcntl.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static long long shiftMillis(const char* variable) {
    const char* path = getenv(variable);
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
    const char* variable = NULL;
    if (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE) {
        variable = "WALL_CLOCK_SHIFT_FILE";
    } else if (clock == CLOCK_MONOTONIC || clock == CLOCK_MONOTONIC_COARSE) {
        variable = "MONOTONIC_CLOCK_SHIFT_FILE";
    }
    if (result != 0 || variable == NULL) {
        return (int)result;
    }
    long long nanos =
        (long long)now->tv_sec * 1000000000LL + now->tv_nsec + shiftMillis(variable) * 1000000LL;
    now->tv_sec = (time_t)(nanos / 1000000000LL);
    now->tv_nsec = (long)(nanos % 1000000000LL);
    return 0;
}
