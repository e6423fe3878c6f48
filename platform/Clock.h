#pragma once

#include <cstdint>

namespace platform {

// A replacement for the system clock, for tests that move time forward.
using ClockHook = std::int64_t (*)();

// Milliseconds since 1970-01-01 00:00 UTC: the hook's answer when one is set, else the system clock.
std::int64_t wallClockMillis();

// Installs a replacement clock; nullptr restores the system clock.
void setWallClockHook(ClockHook hook);

} // namespace platform
