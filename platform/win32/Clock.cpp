#include "platform/Clock.h"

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
    std::int64_t ticks = (static_cast<std::int64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return (ticks - kUnixEpochIn100ns) / 10000;
}

std::int64_t monotonicMillis() {
    if (gClockHook != nullptr) {
        return gClockHook();
    }
    return static_cast<std::int64_t>(GetTickCount64());
}

void setWallClockHook(ClockHook hook) {
    gClockHook = hook;
}

} // namespace platform
