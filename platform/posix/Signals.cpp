#include "platform/Signals.h"

#include <csignal>
#include <cstring>
#include <signal.h>
#include <unistd.h>

namespace platform {

namespace {

bool setAction(int number, void (*action)(int)) {
    struct sigaction request {};
    request.sa_handler = action;
    sigemptyset(&request.sa_mask);
    // Restart interrupted system calls: the handler only records the signal.
    request.sa_flags = SA_RESTART;
    return sigaction(number, &request, nullptr) == 0;
}

} // namespace

int signalNumber(SignalId id) {
    switch (id) {
    case SignalId::Pipe:
        return SIGPIPE;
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

std::string signalName(int number) {
    const char* abbreviation = sigabbrev_np(number);
    return abbreviation != nullptr ? std::string("SIG") + abbreviation : std::string();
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
    size_t left = strlen(text);
    while (left > 0) {
        ssize_t written = write(STDERR_FILENO, text, left);
        if (written <= 0) {
            return;
        }
        text += written;
        left -= static_cast<size_t>(written);
    }
}

void exitFromSignalHandler(int status) {
    _exit(status);
}

} // namespace platform
