#pragma once

namespace sockettest {

// The time-out of a wait that is to see sockets that are ready. Windows' select runs on a thread of
// its own, and a wait with a time-out of 0 cancels it before it reports; a wait that allows it time
// still returns as soon as it reports.
#ifdef _WIN32
inline constexpr int kSocketPassMillis = 1000;
#else
inline constexpr int kSocketPassMillis = 0;
#endif

} // namespace sockettest
