/*
 * Reads wall and monotonic time in milliseconds through one helper, so an installed hook takes the
 * place of both clocks at once. Breaking a moment down into local time does not consult the hook.
 */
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

LocalTime localTimeOf(std::int64_t seconds) {
    time_t moment = static_cast<time_t>(seconds);
    tm local{};
    localtime_r(&moment, &local);
    // tm counts years from 1900 and months from 0. tm_gmtoff is in seconds east of UTC, so 7200
    // becomes 120 minutes.
    return {local.tm_year + 1900,
            local.tm_mon + 1,
            local.tm_mday,
            local.tm_hour,
            local.tm_min,
            local.tm_sec,
            static_cast<int>(local.tm_gmtoff / 60)};
}

void setWallClockHook(ClockHook hook) {
    gClockHook = hook;
}

} // namespace platform
