/*
 * Turns the platform's wall and monotonic millisecond counts into seconds.
 */
#include "foundation/FTime.h"

#include "platform/Clock.h"

#include <cstdint>

namespace {

// Seconds from 1970-01-01 to 2001-01-01.
constexpr double kEpochOffset = 978307200.0;

double secondsOf(std::int64_t millis) {
    // Whole seconds and remainder are converted apart: 1234 gives 1 + 234 * 0.001 = 1.234.
    return static_cast<double>(millis / 1000) + static_cast<double>(millis % 1000) * 0.001;
}

} // namespace

double currentUnixTime() {
    return secondsOf(platform::wallClockMillis());
}

double currentTime() {
    return currentUnixTime() - kEpochOffset;
}

double timerTime() {
    return secondsOf(platform::monotonicMillis());
}
