#pragma once

// Between the shared signal calls and each platform's own half.

namespace platform {

// The broken-pipe signal's number (a number the platform refuses where it has no such signal).
extern const int kPipeSignal;
// The hang-up signal's number (the one an operator sends to have the configuration read again).
extern const int kHangupSignal;

// Puts the action in place for the signal; false when the platform refused.
bool setSignalAction(int number, void (*action)(int));

} // namespace platform
