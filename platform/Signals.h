#pragma once

#include <string>

namespace platform {

// The signals the application frame handles. A signal this platform does not have still has a
// number, so that the frame can record it.
enum class SignalId { Pipe, Interrupt, Terminate, SegmentationFault, Abort, Hangup };

int signalNumber(SignalId id);

// The platform's own name of a signal number ("SIGTERM"); empty for a number it does not know.
std::string signalName(int number);

// Runs in signal context: only async-signal-safe work (flags, rememberSignal, waking the loop).
using SignalHandler = void (*)(int number);

// Each returns false when the platform refused, for instance for a signal it does not know.
bool installSignalHandler(int number, SignalHandler handler);
bool ignoreSignal(int number);
bool restoreDefaultSignal(int number);

// Signals caught but not yet handled on the event-loop thread. rememberSignal is safe in a
// handler; takeRememberedSignal answers one remembered signal (lowest number first) and forgets
// it, or 0 when none is left. A signal caught twice is answered twice.
void rememberSignal(int number);
int takeRememberedSignal();

// For a handler that must end the process at once: write a fixed text to standard error and
// exit without running any clean-up.
void writeFromSignalHandler(const char* text);
[[noreturn]] void exitFromSignalHandler(int status);

} // namespace platform
