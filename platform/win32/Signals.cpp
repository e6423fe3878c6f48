#include "platform/Signals.h"

#include "platform/SignalAction.h"

#include <array>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <io.h>
#include <string>

namespace platform {

// Windows has no broken-pipe signal (a send to a gone peer fails instead); it keeps the POSIX
// number so that the frame can still name it, and the calls refuse it.
const int kPipeSignal = 13;
// Nor a hang-up signal: a service's configuration is read again by restarting it.
const int kHangupSignal = 1;

namespace {

// The handler of each signal number that has one.
std::array<std::atomic<void (*)(int)>, NSIG> gHandlers{};

// The C runtime puts a signal back to its default action before it calls the handler: the handler is
// put back in place first, so that a second Ctrl+C is caught like the first, as on POSIX.
void rearmingHandler(int number) {
    std::signal(number, rearmingHandler);
    if (void (*handler)(int) = gHandlers[number].load()) {
        handler(number);
    }
}

} // namespace

bool setSignalAction(int number, void (*action)(int)) {
    if (number == kPipeSignal || number == kHangupSignal || number <= 0 || number >= NSIG) {
        return false;
    }
    bool handled = action != SIG_DFL && action != SIG_IGN;
    gHandlers[number] = handled ? action : nullptr;
    return std::signal(number, handled ? rearmingHandler : action) != SIG_ERR;
}

// The C runtime's own signals, and the broken-pipe number kept for the frame.
std::string signalName(int number) {
    static const struct {
        int number;
        const char* name;
    } kNames[] = {{SIGINT, "SIGINT"},   {SIGILL, "SIGILL"},       {SIGFPE, "SIGFPE"},
                  {SIGSEGV, "SIGSEGV"}, {SIGTERM, "SIGTERM"},     {SIGBREAK, "SIGBREAK"},
                  {SIGABRT, "SIGABRT"}, {kPipeSignal, "SIGPIPE"}, {kHangupSignal, "SIGHUP"}};
    for (const auto& entry : kNames) {
        if (entry.number == number) {
            return entry.name;
        }
    }
    return std::string();
}

void writeFromSignalHandler(const char* text) {
    std::size_t left = std::strlen(text);
    while (left > 0) {
        int written = _write(2, text, static_cast<unsigned>(left));
        if (written <= 0) {
            return;
        }
        text += written;
        left -= static_cast<std::size_t>(written);
    }
}

void exitFromSignalHandler(int status) {
    std::_Exit(status);
}

} // namespace platform
