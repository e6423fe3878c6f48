/*
 * Reads wall time from the system clock and monotonic time from the tick count since boot, both in
 * milliseconds. An installed hook answers for both, while the conversion to local time does not
 * consult it.
 */
#include "platform/Clock.h"

#include <time.h>
#include <windows.h>

namespace platform {

namespace {
ClockHook gClockHook = nullptr;

// FILETIME counts 100-nanosecond steps from 1601-01-01.
constexpr std::int64_t kUnixEpochIn100ns = 116444736000000000LL;

} // namespace

std::int64_t wallClockMillis() {
    if (gClockHook != nullptr) {
        return gClockHook();
    }
    FILETIME now{};
    GetSystemTimePreciseAsFileTime(&now);
    // The high half is widened before the shift, which a 32-bit value could not hold.
    std::int64_t ticks = (static_cast<std::int64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    // 10000 steps of 100 ns make one millisecond; a moment 25000 steps after the Unix epoch gives
    // 2.
    return (ticks - kUnixEpochIn100ns) / 10000;
}

std::int64_t monotonicMillis() {
    if (gClockHook != nullptr) {
        return gClockHook();
    }
    return static_cast<std::int64_t>(GetTickCount64());
}

LocalTime localTimeOf(std::int64_t seconds) {
    __time64_t moment = static_cast<__time64_t>(seconds);
    tm local{};
    _localtime64_s(&local, &moment);
    // The local fields read as if they were UTC, less the moment: the offset.
    tm asUtc = local;
    // Two hours east of UTC, shifted is 7200 seconds ahead of the moment, which gives 120 minutes.
    __time64_t shifted = _mkgmtime64(&asUtc);
    return {local.tm_year + 1900,
            local.tm_mon + 1,
            local.tm_mday,
            local.tm_hour,
            local.tm_min,
            local.tm_sec,
            static_cast<int>((shifted - moment) / 60)};
}

void setWallClockHook(ClockHook hook) {
    gClockHook = hook;
}

} // namespace platform
