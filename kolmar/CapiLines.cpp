/*
 * Turns printf-style calls into finished lines on standard output and, for failures, into coded
 * entries in the system log as well. Both entry points expand their text once and print it first;
 * the failure path then trims that same text, appends the detail and picks the code by kind.
 */
#include "kolmar/CapiLines.h"

#include "foundation/FLog.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

// Formats in two passes, one to measure and one to write. The measuring pass uses a copy because a
// va_list cannot be used again after vsnprintf. An empty result or a formatting error gives an
// empty string.
std::string formatted(const char* format, va_list arguments) {
    va_list copy;
    va_copy(copy, arguments);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0) {
        std::vsnprintf(text.data(), text.size() + 1, format, arguments);
    }
    return text;
}

void printNow(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

} // namespace

void capiLine(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::string line = formatted(format, arguments);
    va_end(arguments);
    printNow(line);
}

void capiFailure(CapiFailure kind, const char* detail, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::string printed = formatted(format, arguments);
    va_end(arguments);
    printNow(printed);
    if (gSysLog == nullptr) {
        return;
    }
    // "\nBusy\n" gives start 1 and end 4, hence "Busy"; a line of newlines alone becomes empty.
    std::size_t start = printed.find_first_not_of('\n');
    std::size_t end = printed.find_last_not_of('\n');
    std::string text = start == std::string::npos ? std::string() : printed.substr(start, end - start + 1);
    if (detail != nullptr && detail[0] != '\0') {
        text += "; ";
        text += detail;
    }
    const char* line = text.c_str();
    switch (kind) {
    case CapiFailure::Refused:
        gSysLog->log("(ERR0080)Kolmar: %s\n", line);
        break;
    case CapiFailure::Fetch:
        gSysLog->log("(ERR0081)Kolmar: %s\n", line);
        break;
    case CapiFailure::Connect:
        gSysLog->log("(ERR0082)Kolmar: %s\n", line);
        break;
    case CapiFailure::Unusable:
        gSysLog->log("(ERR0083)Kolmar: %s\n", line);
        break;
    case CapiFailure::Unexpected:
        gSysLog->log("(WRN0080)Kolmar: %s\n", line);
        break;
    }
}
