#pragma once

#include <cstdint>

namespace platform {

// Something the event loop can wait on: a descriptor on POSIX, a HANDLE on Windows.
using WaitHandle = std::intptr_t;
inline constexpr WaitHandle kNoWaitHandle = -1;

// Waits until the handle is signalled (a descriptor is readable, an event is set) or the time-out
// (milliseconds; negative: none) passes; true when signalled. For a wait outside the event loop.
bool waitUntilSignalled(WaitHandle handle, int timeoutMillis);

} // namespace platform
