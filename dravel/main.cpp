// dravel: relays CSTA messages between the CSTA server on TCP and a Hicom 150 E PBX on a V.24
// line. Runs as a service where the platform's service manager starts it that way, otherwise (and
// with "-s") in console mode.

#include "app/FApplication.h"
#include "app/FProgramEntry.h"
#include "dravel/RouterApplication.h"
#include "events/FdEventLoop.h"
#include "foundation/FRef.h"

#include <cstdio>

namespace {

constexpr const char* kProductWord = "Norvane";

constexpr VersionListing kVersion{"Norvane CSTA Dravel",  "Brevik", "1.0.0.0", "CSTADravel",
                                  "Copyright (C) Brevik", "dravel", "1.0"};

char gServiceName[64];
char gDisplayName[64];

} // namespace

// The server: one event loop and the router application on it. Answers the exit status.
int runServer() {
    // The platform layer starts the system's sockets on first use.
    FRef<FdEventLoop> loop(new FdEventLoop());
    FRef<RouterApplication> application(new RouterApplication(loop.get()));
    return application->run();
}

int main(int argc, char** argv) {
    std::snprintf(gServiceName, sizeof gServiceName, "%sCSTADravelHicom150E", kProductWord);
    std::snprintf(gDisplayName, sizeof gDisplayName, "%sCSTADravel Hicom 150 E", kProductWord);
    return runProgramEntry(argc, argv,
                           {.name = "dravel",
                            .serviceName = gServiceName,
                            .displayName = gDisplayName,
                            .dependencies = "",
                            .version = &kVersion,
                            .prepare = nullptr,
                            .usageHeadOnStandardError = false,
                            .server = runServer});
}
