#pragma once

// The entry of a link program (dravel, kolmar): registers the program, answers the switches that
// print and end (usage, version listing, service installation) and runs the server as a service
// or in console mode.

#include "app/FServiceHost.h"

#include <cstdio>

// The lines of a program's version listing.
struct VersionListing {
    const char* productName; // also the comment and the file description
    const char* companyName;
    const char* fileVersion;
    const char* internalName;
    const char* legalCopyright;
    const char* originalFilename;
    const char* productVersion;
};

struct ProgramEntry {
    // The program's short name: its configuration and log directories on a system install.
    const char* name;
    // The texts of the service host.
    const char* serviceName;
    const char* displayName;
    const char* dependencies;
    // The version listing; null when the program has none ("-v" is then left to the frame).
    const VersionListing* version;
    // Runs once no switch has ended the program, before the server: 0 goes on, any other answer
    // ends the program with it as the exit status. Null: nothing to prepare. Not run for "-t",
    // whose check reports what it would find.
    int (*prepare)(int argc, char** argv);
    // "-?" writes the usage's first line on standard error, the options on standard output.
    bool usageHeadOnStandardError;
    ServerFunction server;
};

// main's whole work: the exit status. An option the program does not know, or one that needs a
// value and ends the command line, ends it with status kUnknownOptionStatus after naming it and
// the usage on standard error.
int runProgramEntry(int argc, char** argv, const ProgramEntry& entry);

inline constexpr int kUnknownOptionStatus = 2;

// The usage text, to body; its first line to head.
void printUsage(const char* program, bool withVersion, std::FILE* head, std::FILE* body = stdout);

void printVersionListing(const VersionListing& version);

// The product version of the running program's listing; "unknown" before runProgramEntry, or for
// a program without a listing.
const char* programVersion();
