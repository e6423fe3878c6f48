#pragma once

// The simulators' command lines behave as the daemons' do: "-h" and "--help" print the usage on
// standard output and end with status 0, "-?" with 1; an option the program does not know, or
// one without the value it takes, is named on standard error with the usage, and ends the
// program with status 2.

#include <cstdio>
#include <cstdlib>
#include <string>

namespace simcli {

using Usage = void (*)(std::FILE* stream, const char* program);

inline constexpr int kRefusedStatus = 2;

// The exit status after the usage when the argument asks for help; -1 for any other argument.
inline int helpStatus(const std::string& argument, const char* program, Usage usage) {
    if (argument != "-h" && argument != "--help" && argument != "-?") {
        return -1;
    }
    usage(stdout, program);
    std::fflush(stdout);
    return argument == "-?" ? 1 : 0;
}

// Names what is wrong with the command line, then the usage; the exit status.
inline int refuse(const char* program, const std::string& why, Usage usage) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", program, why.c_str());
    usage(stderr, program);
    std::fflush(stderr);
    return kRefusedStatus;
}

// A whole decimal number from minimum to maximum.
inline bool parseCount(const std::string& text, int minimum, int maximum, int* value) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    int parsed = std::atoi(text.c_str());
    if (parsed < minimum || parsed > maximum) {
        return false;
    }
    *value = parsed;
    return true;
}

} // namespace simcli
