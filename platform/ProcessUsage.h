#pragma once

namespace platform {

// What the process uses of the machine, as exporters report it; a figure the system does not
// give is negative.
struct ProcessUsage {
    double cpuSeconds = -1;      // user and system time
    double residentBytes = -1;   // memory in use (resident set, working set)
    double virtualBytes = -1;    // address space (committed memory on Windows)
    double openDescriptors = -1; // file descriptors (handles on Windows)
    double maxDescriptors = -1;  // the limit of open descriptors
    double startTime = -1;       // seconds since 1970-01-01 UTC
};

ProcessUsage processUsage();

} // namespace platform
