#pragma once

#include <cstdint>

namespace platform {

// A replacement for the system clocks, for tests that move time forward.
using ClockHook = std::int64_t (*)();

// Milliseconds since 1970-01-01 00:00 UTC: the hook's answer when one is set, else the system clock.
std::int64_t wallClockMillis();

// Milliseconds on a clock that setting the system's time does not move (its start is arbitrary):
// what timers measure. The hook's answer when one is set, so that one hook drives both clocks.
std::int64_t monotonicMillis();

// A moment in the machine's local time, with its offset from UTC.
struct LocalTime {
    int year;
    int month; // 1 to 12
    int day;
    int hour;
    int minute;
    int second;
    int utcOffsetMinutes;
};

// The local time of a moment given in seconds since 1970-01-01 00:00 UTC.
LocalTime localTimeOf(std::int64_t seconds);

// Installs a replacement for both clocks; nullptr restores the system clocks.
void setWallClockHook(ClockHook hook);

} // namespace platform
