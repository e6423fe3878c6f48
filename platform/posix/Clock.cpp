#include "platform/Clock.h"

#include <time.h>

namespace platform {

namespace {
ClockHook gClockHook = nullptr;
}

std::int64_t wallClockMillis() {
    if (gClockHook != nullptr) {
        return gClockHook();
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void setWallClockHook(ClockHook hook) {
    gClockHook = hook;
}

} // namespace platform
