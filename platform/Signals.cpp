/*
 * Maps signal ids to platform numbers, installs actions and carries caught signals from handlers
 * to the event loop. A handler raises a counter through rememberSignal; the loop calls
 * takeRememberedSignal until it returns 0. The counters are the only shared state.
 */
#include "platform/Signals.h"

#include "platform/SignalAction.h"

#include <array>
#include <atomic>
#include <csignal>

namespace platform {

namespace {

// Indexed by signal number, 1 to 64; slot 0 stays unused because 0 means no signal.
constexpr int kSignalSlots = 65;

// Lock-free counters, so that a handler may bump them at any moment.
std::array<std::atomic<int>, kSignalSlots> gRemembered{};
static_assert(std::atomic<int>::is_always_lock_free);

} // namespace

int signalNumber(SignalId id) {
    switch (id) {
    case SignalId::Pipe:
        return kPipeSignal;
    case SignalId::Interrupt:
        return SIGINT;
    case SignalId::Terminate:
        return SIGTERM;
    case SignalId::SegmentationFault:
        return SIGSEGV;
    case SignalId::Abort:
        return SIGABRT;
    case SignalId::Hangup:
        return kHangupSignal;
    }
    return 0;
}

bool installSignalHandler(int number, SignalHandler handler) {
    return setSignalAction(number, handler);
}

bool ignoreSignal(int number) {
    return setSignalAction(number, SIG_IGN);
}

bool restoreDefaultSignal(int number) {
    return setSignalAction(number, SIG_DFL);
}

void rememberSignal(int number) {
    if (number > 0 && number < kSignalSlots) {
        gRemembered[number].fetch_add(1);
    }
}

int takeRememberedSignal() {
    for (int number = 1; number < kSignalSlots; ++number) {
        int count = gRemembered[number].load();
        while (count > 0) {
            // A failed exchange reloads count, so the loop retries or moves on at 0.
            if (gRemembered[number].compare_exchange_weak(count, count - 1)) {
                return number;
            }
        }
    }
    return 0;
}

} // namespace platform
