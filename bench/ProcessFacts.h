#pragma once

// What the benchmark tools share: their failure line, and what /proc tells of a process.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <system_error>

namespace bench {

// The program's name in its error lines.
inline const char* gProgramName = "bench";

[[noreturn]] inline void fail(const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", gProgramName, why.c_str());
    std::exit(1);
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the scheduler counted for the process, all its threads summed (each thread's schedstat).
struct SchedulerFigures {
    double onProcessorNanoseconds = 0;
    double waitingNanoseconds = 0;
    // Times a thread was put on a processor: every wake-up of a sleeping thread is one.
    long long timeslices = 0;
};

inline SchedulerFigures schedulerFigures(pid_t pid) {
    SchedulerFigures sum;
    std::error_code ignored;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        SchedulerFigures thread;
        std::istringstream(readFile(task.path().string() + "/schedstat")) >> thread.onProcessorNanoseconds >>
            thread.waitingNanoseconds >> thread.timeslices;
        sum.onProcessorNanoseconds += thread.onProcessorNanoseconds;
        sum.waitingNanoseconds += thread.waitingNanoseconds;
        sum.timeslices += thread.timeslices;
    }
    return sum;
}

// CPU seconds (user and system) the process's threads have used so far, to the nanosecond: the
// scheduler's own count, not the clock ticks of /proc/PID/stat.
inline double cpuSeconds(pid_t pid) {
    return schedulerFigures(pid).onProcessorNanoseconds * 1e-9;
}

// Resident set size in kilobytes.
inline long residentKilobytes(pid_t pid) {
    std::istringstream lines(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

} // namespace bench
