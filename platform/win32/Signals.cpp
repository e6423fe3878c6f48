#include "platform/Signals.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <io.h>

namespace platform {

namespace {

// Windows has no broken-pipe signal (a send to a gone peer fails instead); it keeps the POSIX
// number so that the frame can still name it, and the calls below refuse it.
constexpr int kNoPipeSignal = 13;

bool setAction(int number, void (*action)(int)) {
    if (number == kNoPipeSignal) {
        return false;
    }
    return std::signal(number, action) != SIG_ERR;
}

} // namespace

int signalNumber(SignalId id) {
    switch (id) {
    case SignalId::Pipe:
        return kNoPipeSignal;
    case SignalId::Interrupt:
        return SIGINT;
    case SignalId::Terminate:
        return SIGTERM;
    case SignalId::SegmentationFault:
        return SIGSEGV;
    case SignalId::Abort:
        return SIGABRT;
    }
    return 0;
}

bool installSignalHandler(int number, SignalHandler handler) {
    return setAction(number, handler);
}

bool ignoreSignal(int number) {
    return setAction(number, SIG_IGN);
}

bool restoreDefaultSignal(int number) {
    return setAction(number, SIG_DFL);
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
