#pragma once

#include "platform/WaitHandle.h"

namespace platform {

// An event that stays set until it is reset. Any thread (and a signal handler) may set it;
// the event-loop thread waits on it and resets it.
class ManualResetEvent {
public:
    ManualResetEvent();
    ~ManualResetEvent();
    ManualResetEvent(const ManualResetEvent&) = delete;
    ManualResetEvent& operator=(const ManualResetEvent&) = delete;

    // False when the system could not create the event (see lastSystemError).
    bool isValid() const { return _handle != kNoWaitHandle; }
    bool set();
    bool reset();
    bool isSet() const;
    // Waits until the event is set or the time-out (milliseconds; negative: none) passes; true when set.
    bool waitUntilSet(int timeoutMillis) const;
    WaitHandle waitHandle() const { return _handle; }

private:
    WaitHandle _handle;
};

} // namespace platform
