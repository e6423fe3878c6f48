#pragma once

#include <cstdint>

namespace platform {

// Something the event loop can wait on: a descriptor on POSIX, a HANDLE on Windows.
using WaitHandle = std::intptr_t;
inline constexpr WaitHandle kNoWaitHandle = -1;

} // namespace platform
