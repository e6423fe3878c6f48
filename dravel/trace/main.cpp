// telelink-trace: the story of a dravel or kolmar link, read from its log files.

#include "dravel/trace/TraceProgram.h"

#include <iostream>

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return runTrace(arguments, std::cout, std::cerr);
}
