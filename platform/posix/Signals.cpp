/*
 * Installs signal handlers, names signals, and gives handlers a way to write text and to end the
 * process that relies on async-signal-safe calls.
 */
#include "platform/Signals.h"

#include "platform/SignalAction.h"

#include <csignal>
#include <cstring>
#include <signal.h>
#include <string>
#include <unistd.h>

namespace platform {

const int kPipeSignal = SIGPIPE;
const int kHangupSignal = SIGHUP;

bool setSignalAction(int number, void (*action)(int)) {
    struct sigaction request {};
    request.sa_handler = action;
    sigemptyset(&request.sa_mask);
    // Restart interrupted system calls: the handler only records the signal.
    request.sa_flags = SA_RESTART;
    return sigaction(number, &request, nullptr) == 0;
}

std::string signalName(int number) {
    const char* abbreviation = sigabbrev_np(number);
    // The abbreviation comes without its prefix: "HUP" becomes "SIGHUP". An unknown number gives
    // an empty string.
    return abbreviation != nullptr ? std::string("SIG") + abbreviation : std::string();
}

void writeFromSignalHandler(const char* text) {
    size_t left = strlen(text);
    while (left > 0) {
        ssize_t written = write(STDERR_FILENO, text, left);
        // A write may take only part of the text, so the loop goes on with the rest; an error or a
        // zero result drops what is left.
        if (written <= 0) {
            return;
        }
        text += written;
        left -= static_cast<size_t>(written);
    }
}

void exitFromSignalHandler(int status) {
    // Unlike exit, this runs no atexit handlers and flushes no stdio buffers, neither of which is
    // allowed inside a handler.
    _exit(status);
}

} // namespace platform
