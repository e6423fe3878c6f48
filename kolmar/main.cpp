// kolmar: relays CSTA messages between the CSTA server on TCP and an Octopus E300 PBX over an ISDN
// data call placed through CAPI 2.0. Runs as a service where the platform's service manager starts
// it that way, otherwise (and with "-s") in console mode.

#include "app/FConfig.h"
#include "app/FProgramEntry.h"
#include "events/FdEventLoop.h"
#include "foundation/FRef.h"
#include "foundation/FString.h"
#include "kolmar/KolmarApplication.h"
#include "kolmar/KolmarCapi.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* kProductWord = "Norvane";

constexpr VersionListing kVersion{"Norvane Kolmar Octopus E300", "Brevik", "1.0.0.0", "Kolmar",
                                  "Copyright (C) Brevik",        "kolmar", "1.0"};

char gServiceName[64];
char gDisplayName[64];

// "capiLibrary" of the configuration file named by the last "-c": the library is bound before the
// frame reads the file. Empty: the system's library.
std::string configuredCapiLibrary(int argc, char** argv) {
    const char* file = nullptr;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-c") == 0) {
            file = argv[++i];
        }
    }
    std::string library;
    if (file != nullptr) {
        FRef<FConfig> configuration(new FConfig());
        FString* value =
            configuration->loadFile(file) == 0 ? configuration->valueForKey("capiLibrary") : nullptr;
        library = value != nullptr ? value->cString() : "";
    }
    FAutoreleasePool::currentPool()->drain();
    return library;
}

// Binds CAPI before anything else runs, so that a machine without it is told why at once; the
// switches that only print need no CAPI.
int bindCapi(int argc, char** argv) {
    if (bindKolmarCapi(configuredCapiLibrary(argc, argv).c_str())) {
        return 0;
    }
    std::fprintf(stderr, "kolmar: cannot load the CAPI library %s\n", capiBindFailure().c_str());
    return -1;
}

} // namespace

// The server: one event loop and Kolmar's application on it. Answers the exit status.
int runServer() {
    // The platform layer starts the system's sockets on first use.
    FRef<FdEventLoop> loop(new FdEventLoop());
    FRef<KolmarApplication> application(new KolmarApplication(loop.get()));
    return application->run();
}

int main(int argc, char** argv) {
    std::snprintf(gServiceName, sizeof gServiceName, "%s%s", kProductWord, "KolmarOctopusE300");
    std::snprintf(gDisplayName, sizeof gDisplayName, "%s%s", kProductWord, "Kolmar Octopus E300");
    return runProgramEntry(argc, argv,
                           {.name = "kolmar",
                            .serviceName = gServiceName,
                            .displayName = gDisplayName,
                            .dependencies = "",
                            .version = &kVersion,
                            .prepare = bindCapi,
                            .usageHeadOnStandardError = true,
                            .server = runServer});
}
