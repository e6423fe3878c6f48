// kolmar: relays CSTA messages between the CSTA server on TCP and an Octopus E300 PBX over an ISDN
// data call placed through CAPI 2.0. Runs as a service where the platform's service manager starts
// it that way, otherwise (and with "-s") in console mode.

#include "app/FConfig.h"
#include "app/FServiceHost.h"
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

char gServiceName[64];
char gDisplayName[64];

void printUsage(const char* program) {
    std::fprintf(stderr, "Usage: %s [options]\n", program);
    std::printf("  -i install service\n");
    std::printf("  -u uninstall service\n");
    std::printf("  -s do not run as service\n");
    std::printf("  -c <config file>\n");
    std::printf("  -? help\n");
}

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

} // namespace

// The server: one event loop and Kolmar's application on it. Answers the exit status.
int runServer() {
    // Sockets need no start-up call on this platform.
    FRef<FdEventLoop> loop(new FdEventLoop());
    FRef<KolmarApplication> application(new KolmarApplication(loop.get()));
    return application->run();
}

int main(int argc, char** argv) {
    if (!bindKolmarCapi(configuredCapiLibrary(argc, argv).c_str())) {
        std::fprintf(stderr, "kolmar: cannot load the CAPI library %s\n", capiBindFailure().c_str());
        return -1;
    }
    std::snprintf(gServiceName, sizeof gServiceName, "%s%s", kProductWord, "KolmarOctopusE300");
    std::snprintf(gDisplayName, sizeof gDisplayName, "%s%s", kProductWord, "Kolmar Octopus E300");
    registerProgram(argc, argv, gServiceName, gDisplayName, "");

    if (argc > 1 && std::strcmp(argv[1], "/REGSERVER") == 0) {
        installService();
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "/UNREGSERVER") == 0) {
        removeService();
        return 0;
    }
    bool asService = true;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (std::strcmp(argument, "-?") == 0) {
            printUsage(argv[0]);
            return 1;
        }
        if (std::strcmp(argument, "-i") == 0) {
            installService();
            return 0;
        }
        if (std::strcmp(argument, "-u") == 0) {
            removeService();
            return 0;
        }
        if (std::strcmp(argument, "-s") == 0) {
            asService = false;
        }
        // Everything else ("-c" and its file, "-loadModules", "-svcId") is the frame's.
    }

    if (asService) {
        int error = startServiceDispatcher(runServer);
        if (error == 0) {
            return 0;
        }
        if (error == kServiceCallNotImplemented) {
            std::fputs("Running as service not possible.\n", stderr);
        } else {
            std::fprintf(stderr, "StartServiceCtrlDispatcher failed with error code %d\n", error);
        }
    }
    std::fputs("Starting server in console mode\n", stderr);
    return runServer();
}
