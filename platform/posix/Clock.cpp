#include "platform/Clock.h"

#include <time.h>

namespace platform {

namespace {
ClockHook gClockHook = nullptr;

std::int64_t millisOf(clockid_t clock) {
    if (gClockHook != nullptr) {
        return gClockHook();
    }
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

} // namespace

std::int64_t wallClockMillis() {
    return millisOf(CLOCK_REALTIME);
}

std::int64_t monotonicMillis() {
    return millisOf(CLOCK_MONOTONIC);
}

void setWallClockHook(ClockHook hook) {
    gClockHook = hook;
}

} // namespace platform
