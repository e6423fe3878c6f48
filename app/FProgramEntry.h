#pragma once

// The entry of a link program (dravel, kolmar): registers the program, answers the switches that
// print and end (usage, version listing, service installation) and runs the server as a service
// or in console mode.

#include "app/FServiceHost.h"

struct ProgramEntry {
    // The texts of the service host.
    const char* serviceName;
    const char* displayName;
    const char* dependencies;
    // Prints the version listing; null when the program has none ("-v" is then left to the frame).
    void (*printVersion)();
    ServerFunction server;
};

// main's whole work: the exit status.
int runProgramEntry(int argc, char** argv, const ProgramEntry& entry);

// The usage text, to standard output.
void printUsage(const char* program, bool withVersion);
