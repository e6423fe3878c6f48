#include "platform/ProcessUsage.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <system_error>
#include <unistd.h>

// Linux's /proc, read the way the usual exporters read it.

namespace platform {

namespace {

// The machine's start in seconds since 1970 ("btime" of /proc/stat); -1 when unknown.
double bootTime() {
    std::ifstream stat("/proc/stat");
    std::string key;
    double value = -1;
    while (stat >> key) {
        if (key == "btime") {
            stat >> value;
            return value;
        }
        stat.ignore(1 << 20, '\n');
    }
    return -1;
}

double openDescriptors() {
    std::error_code error;
    double count = 0;
    for (std::filesystem::directory_iterator entry("/proc/self/fd", error), end; !error && entry != end;
         entry.increment(error)) {
        ++count;
    }
    return error ? -1 : count;
}

// The fields of /proc/self/stat from the state on (the third field), which follows the
// parenthesised command name; that name may hold blanks and parentheses of its own.
bool readStat(ProcessUsage& usage) {
    std::ifstream file("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return false;
    }
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    double values[22] = {};
    // Fields 3 to 24: state, ..., utime (14), stime (15), ..., starttime (22), vsize (23), rss (24).
    for (int number = 3; number <= 24 && fields >> field; ++number) {
        values[number - 3] = std::strtod(field.c_str(), nullptr);
    }
    double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    if (ticks <= 0 || page <= 0) {
        return false;
    }
    usage.cpuSeconds = (values[14 - 3] + values[15 - 3]) / ticks;
    usage.virtualBytes = values[23 - 3];
    usage.residentBytes = values[24 - 3] * page;
    double boot = bootTime();
    usage.startTime = boot >= 0 ? boot + values[22 - 3] / ticks : -1;
    return true;
}

} // namespace

ProcessUsage processUsage() {
    ProcessUsage usage;
    readStat(usage);
    usage.openDescriptors = openDescriptors();
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        usage.maxDescriptors = static_cast<double>(limit.rlim_cur);
    }
    return usage;
}

} // namespace platform
