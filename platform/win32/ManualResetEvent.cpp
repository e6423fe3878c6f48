/*
 * Owns a Win32 event that starts unsignalled and, once set, stays signalled until reset, so
 * waiting does not use the signal up. Waits go through waitUntilSignalled.
 */
#include "platform/ManualResetEvent.h"

#include <windows.h>

namespace platform {

namespace {

HANDLE eventOf(WaitHandle handle) {
    return reinterpret_cast<HANDLE>(handle);
}

WaitHandle createEvent() {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // CreateEventA reports failure as null, which becomes the value that marks an event without a
    // handle.
    return event != nullptr ? reinterpret_cast<WaitHandle>(event) : kNoWaitHandle;
}

} // namespace

ManualResetEvent::ManualResetEvent() : _handle(createEvent()) {}

ManualResetEvent::~ManualResetEvent() {
    if (isValid()) {
        CloseHandle(eventOf(_handle));
    }
}

bool ManualResetEvent::set() {
    return SetEvent(eventOf(_handle)) != 0;
}

bool ManualResetEvent::reset() {
    return ResetEvent(eventOf(_handle)) != 0;
}

bool ManualResetEvent::isSet() const {
    // A time-out of 0 only looks at the state and returns at once.
    return waitUntilSet(0);
}

bool ManualResetEvent::waitUntilSet(int timeoutMillis) const {
    return waitUntilSignalled(_handle, timeoutMillis);
}

} // namespace platform
