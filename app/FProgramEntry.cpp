#include "app/FProgramEntry.h"

#include "app/FApplication.h"

#include <cstdio>
#include <cstring>

namespace {

bool isAnyOf(const char* argument, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (std::strcmp(argument, name) == 0) {
            return true;
        }
    }
    return false;
}

// What a switch that prints and ends answers; -1 for every other argument.
int printingSwitch(const char* argument, char** argv, const ProgramEntry& entry) {
    if (std::strcmp(argument, "-?") == 0) {
        printUsage(argv[0], entry.printVersion != nullptr);
        return 1;
    }
    // Asked for on purpose, so not an error.
    if (isAnyOf(argument, {"-h", "--help"})) {
        printUsage(argv[0], entry.printVersion != nullptr);
        return 0;
    }
    if (entry.printVersion != nullptr && isAnyOf(argument, {"-v", "--version"})) {
        entry.printVersion();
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
    return -1;
}

} // namespace

void printUsage(const char* program, bool withVersion) {
    std::printf("Usage: %s [options]\n", program);
    if (platform::kProgramsInstallServices) {
        std::printf("\t-i install service\n");
        std::printf("\t-u uninstall service\n");
    } else {
        std::printf("\t-i, -u print how the service is installed: here it is a systemd unit\n");
    }
    std::printf("\t-s do not run as service\n");
    std::printf("\t-c <config file>\n");
    std::printf("\t-loadModules <module;module...> load modules before the configuration (not with -c)\n");
    std::printf("\t-svcId <id>/<name> the service name given to modules\n");
    if (withVersion) {
        std::printf("\t-v, --version print version information\n");
    }
    std::printf("\t-?, -h, --help help\n");
}

int runProgramEntry(int argc, char** argv, const ProgramEntry& entry) {
    registerProgram(argc, argv, entry.serviceName, entry.displayName, entry.dependencies);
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
        int status = printingSwitch(argv[i], argv, entry);
        if (status >= 0) {
            std::fflush(stdout);
            return status;
        }
        if (std::strcmp(argv[i], "-s") == 0) {
            asService = false;
        }
        // Everything else ("-c" and its file, "-loadModules", "-svcId") is the frame's.
    }

    if (asService) {
        int error = startServiceDispatcher(entry.server);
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
    return entry.server();
}
