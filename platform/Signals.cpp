#include "platform/Signals.h"

#include <array>
#include <atomic>

namespace platform {

namespace {

constexpr int kSignalSlots = 65;

// Lock-free counters, so that a handler may bump them at any moment.
std::array<std::atomic<int>, kSignalSlots> gRemembered{};
static_assert(std::atomic<int>::is_always_lock_free);

} // namespace

void rememberSignal(int number) {
    if (number > 0 && number < kSignalSlots) {
        gRemembered[number].fetch_add(1);
    }
}

int takeRememberedSignal() {
    for (int number = 1; number < kSignalSlots; ++number) {
        int count = gRemembered[number].load();
        while (count > 0) {
            if (gRemembered[number].compare_exchange_weak(count, count - 1)) {
                return number;
            }
        }
    }
    return 0;
}

} // namespace platform
