// dravel: relays CSTA messages between the CSTA server on TCP and a Hicom 150 E PBX on a V.24
// line. Runs as a service where the platform's service manager starts it that way, otherwise (and
// with "-s") in console mode.

#include "app/FApplication.h"
#include "app/FServiceHost.h"
#include "dravel/RouterApplication.h"
#include "events/FdEventLoop.h"
#include "foundation/FRef.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kProductWord = "Norvane";

// The program's version strings.
constexpr const char* kProductName = "Norvane CSTA Dravel";
constexpr const char* kCompanyName = "Brevik";
constexpr const char* kFileVersion = "1.0.0.0";
constexpr const char* kInternalName = "CSTADravel";
constexpr const char* kLegalCopyright = "Copyright (C) Brevik";
constexpr const char* kOriginalFilename = "dravel";
constexpr const char* kProductVersion = "1.0";

char gServiceName[64];
char gDisplayName[64];

void printUsage(const char* program) {
    std::printf("Usage: %s [options]\n", program);
    std::printf("\t-i install service\n");
    std::printf("\t-u uninstall service\n");
    std::printf("\t-s do not run as service\n");
    std::printf("\t-c <config file>\n");
    std::printf("\t-v print version information\n");
    std::printf("\t-? help\n");
}

void printVersion() {
    std::printf("Comments          %s\n", kProductName);
    std::printf("CompanyName       %s\n", kCompanyName);
    std::printf("FileDescription   %s\n", kProductName);
    std::printf("FileVersion       %s\n", kFileVersion);
    std::printf("InternalName      %s\n", kInternalName);
    std::printf("LegalCopyright    %s\n", kLegalCopyright);
    std::printf("OriginalFilename  %s\n", kOriginalFilename);
    std::printf("ProductName       %s\n", kProductName);
    std::printf("ProductVersion    %s\n", kProductVersion);
}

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
        if (std::strcmp(argument, "-v") == 0) {
            printVersion();
            return 0;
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
