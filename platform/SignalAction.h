#pragma once

// Between the shared signal calls and each platform's own half.

namespace platform {

// The broken-pipe signal's number (a number the platform refuses where it has no such signal).
extern const int kPipeSignal;

// Puts the action in place for the signal; false when the platform refused.
bool setSignalAction(int number, void (*action)(int));

} // namespace platform
