/*
 * Gathers the process's figures from independent system queries. When one fails, its fields keep
 * the values ProcessUsage gave them and the others are still filled in.
 */
#include "platform/ProcessUsage.h"

#include <windows.h>

#include <psapi.h>

namespace platform {

namespace {

// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr double kIntervalsTo1970 = 116444736000000000.0;

// Joins the two 32-bit halves: high 1 and low 5 give 4294967301. The cast comes before the shift,
// which would otherwise exceed 32 bits.
double intervals(const FILETIME& time) {
    return static_cast<double>((static_cast<unsigned long long>(time.dwHighDateTime) << 32) |
                               time.dwLowDateTime);
}

} // namespace

ProcessUsage processUsage() {
    ProcessUsage usage;
    // This is a pseudo-handle, so it needs no closing.
    HANDLE process = GetCurrentProcess();
    FILETIME creation, exit, kernel, user;
    if (GetProcessTimes(process, &creation, &exit, &kernel, &user)) {
        // There are 1e7 intervals of 100 ns in a second: 20000000 in the kernel and 5000000 in
        // user code make 2.5 seconds.
        usage.cpuSeconds = (intervals(kernel) + intervals(user)) / 1e7;
        usage.startTime = (intervals(creation) - kIntervalsTo1970) / 1e7;
    }
    PROCESS_MEMORY_COUNTERS_EX memory{};
    memory.cb = sizeof memory;
    if (K32GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory),
                                sizeof memory)) {
        usage.residentBytes = static_cast<double>(memory.WorkingSetSize);
        // PrivateUsage counts the memory committed to this process alone, not its whole address
        // space.
        usage.virtualBytes = static_cast<double>(memory.PrivateUsage);
    }
    DWORD handles = 0;
    if (GetProcessHandleCount(process, &handles)) {
        usage.openDescriptors = handles;
    }
    // The most handles a process can have open.
    usage.maxDescriptors = 16 * 1024 * 1024;
    return usage;
}

} // namespace platform
