/*
 * Turns a command line into one outcome: something printed and an exit status, a configuration
 * check, or the server run as a service or in console mode. runProgramEntry registers the names,
 * the version and the module handler's maker first, because installing the service and the usage
 * text rely on the registered names. It then looks up the first unknown option and an option left
 * without its value, and walks the arguments from left to right, so the earliest deciding argument
 * wins. Only a walk that ends without an answer reaches the check, the prepare hook and the
 * server.
 */
#include "app/FProgramEntry.h"

#include "app/FApplication.h"
#include "app/FModuleHost.h"
// The program's entry is the one place of the frame that knows the floor above it.
#include "modules/FLoadModuleHandler.h"
#include "platform/SystemPaths.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Points into the caller's listing rather than copying it, so that text has to live as long as
// programVersion may be called.
const char* gProgramVersion = "unknown";

FModuleHost* makeModuleHandler() {
    return new FLoadModuleHandler();
}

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
    bool withVersion = entry.version != nullptr;
    if (std::strcmp(argument, "-?") == 0) {
        printUsage(argv[0], withVersion, entry.usageHeadOnStandardError ? stderr : stdout);
        return 1;
    }
    // Asked for on purpose, so not an error, and all of it on standard output.
    if (isAnyOf(argument, {"-h", "--help"})) {
        printUsage(argv[0], withVersion, stdout);
        return 0;
    }
    // Without a listing "-v" is no printing switch, and unknownOption does not know it then
    // either; the two conditions have to change together.
    if (withVersion && isAnyOf(argument, {"-v", "--version"})) {
        printVersionListing(*entry.version);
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

// The options the frame reads, each with the argument after it.
bool takesArgument(const char* argument) {
    // unknownOption, optionWithoutValue and hasSwitch step over the argument after these options,
    // so a new option with a value has to be added here, or its value would be judged as an
    // option.
    return isAnyOf(argument, {"-c", "-loadModules", "-svcId"});
}

// The first argument that is no option of the program, or null.
const char* unknownOption(int argc, char** argv, const ProgramEntry& entry) {
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (takesArgument(argument)) {
            ++i; // a missing argument is the frame's to report
            continue;
        }
        bool known = isAnyOf(argument, {"-?", "-h", "--help", "-i", "-u", "-s", "-t"}) ||
                     (entry.version != nullptr && isAnyOf(argument, {"-v", "--version"})) ||
                     // Honoured as the first argument only, and ignored elsewhere.
                     isAnyOf(argument, {"/REGSERVER", "/UNREGSERVER"});
        if (!known) {
            return argument;
        }
    }
    return nullptr;
}

// The option that ends the command line without its value, or null.
const char* optionWithoutValue(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (takesArgument(argv[i])) {
            // With "-c a -c" argc is 4: the first "-c" skips to index 2, the second stands at
            // index 3, and 3 + 1 == 4 returns it. In "-c -c" the second is the value of the first,
            // so the answer is null.
            if (i + 1 == argc) {
                return argv[i];
            }
            ++i;
        }
    }
    return nullptr;
}

int usageError(char** argv, const ProgramEntry& entry, const std::string& problem) {
    std::fprintf(stderr, "%s: %s\n", argv[0], problem.c_str());
    std::fflush(stderr);
    // What standard output still holds goes out before the usage, which here goes wholly to
    // standard error, whatever usageHeadOnStandardError says.
    std::fflush(stdout);
    printUsage(argv[0], entry.version != nullptr, stderr, stderr);
    return kUnknownOptionStatus;
}

// Skips option values: in "-c -t" the "-t" is a file name, so asking for "-t" answers false.
bool hasSwitch(int argc, char** argv, const char* name) {
    for (int i = 1; i < argc; ++i) {
        if (takesArgument(argv[i])) {
            ++i;
        } else if (std::strcmp(argv[i], name) == 0) {
            return true;
        }
    }
    return false;
}

// Which configuration file is read without "-c", for the usage.
std::string defaultConfigurationText() {
    const char* system = platform::systemConfigurationDirectory();
    const char* name = registeredProgram().name;
    if (system == nullptr || name == nullptr) {
        return "Default.conf beside the program";
    }
    const std::string separator(1, platform::pathSeparator());
    // With the directory "/etc", the separator '/' and the name "dravel" the path reads
    // "/etc/dravel/dravel.conf".
    return std::string(system) + separator + name + separator + name +
           ".conf when it exists, else Default.conf beside the program";
}

} // namespace

void printUsage(const char* program, bool withVersion, std::FILE* head, std::FILE* body) {
    std::fprintf(head, "Usage: %s [options]\n", program);
    std::fflush(head);
    if (platform::kProgramsInstallServices) {
        std::fprintf(body, "\t-i install service\n");
        std::fprintf(body, "\t-u uninstall service\n");
    } else {
        std::fprintf(body, "\t-i, -u print how the service is installed: here it is a systemd unit\n");
    }
    std::fprintf(body, "\t-s do not run as service\n");
    std::fprintf(body, "\t-c <config file> (without -c: %s)\n", defaultConfigurationText().c_str());
    std::fprintf(body,
                 "\t-t check the configuration file, report every problem on standard error and end: 0 when "
                 "it has none, 1 when it has any\n");
    std::fprintf(body,
                 "\t-loadModules <module;module...> load modules before the configuration (not with -c)\n");
    std::fprintf(body, "\t-svcId <id>/<name> the service name given to modules\n");
    if (withVersion) {
        std::fprintf(body, "\t-v, --version print version information\n");
    }
    std::fprintf(body, "\t-?, -h, --help help\n");
}

// Every field is printed with %s, so none may be null.
void printVersionListing(const VersionListing& version) {
    std::printf("Comments          %s\n", version.productName);
    std::printf("CompanyName       %s\n", version.companyName);
    std::printf("FileDescription   %s\n", version.productName);
    std::printf("FileVersion       %s\n", version.fileVersion);
    std::printf("InternalName      %s\n", version.internalName);
    std::printf("LegalCopyright    %s\n", version.legalCopyright);
    std::printf("OriginalFilename  %s\n", version.originalFilename);
    std::printf("ProductName       %s\n", version.productName);
    std::printf("ProductVersion    %s\n", version.productVersion);
}

const char* programVersion() {
    return gProgramVersion;
}

int runProgramEntry(int argc, char** argv, const ProgramEntry& entry) {
    registerProgram(argc, argv, entry.serviceName, entry.displayName, entry.dependencies);
    if (entry.version != nullptr) {
        gProgramVersion = entry.version->productVersion;
    }
    registerProgramName(entry.name);
    setModuleHostMaker(makeModuleHandler);
    // Returns before the arguments are checked, so whatever follows "/REGSERVER" is not looked at.
    if (argc > 1 && std::strcmp(argv[1], "/REGSERVER") == 0) {
        installService();
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "/UNREGSERVER") == 0) {
        removeService();
        return 0;
    }
    // Looked at in order: a switch that prints and ends before the unknown option still does.
    const char* unknown = unknownOption(argc, argv, entry);
    bool asService = true;
    const char* withoutValue = optionWithoutValue(argc, argv);
    for (int i = 1; i < argc; ++i) {
        // Compares addresses, not text: in "-c x x" the unknown option is argv[3], and the equal
        // text at argv[2] does not match. A null unknown matches nothing, since the entries below
        // argc are not null.
        if (argv[i] == unknown) {
            return usageError(argv, entry, std::string("unknown option ") + unknown);
        }
        if (argv[i] == withoutValue) {
            return usageError(argv, entry, std::string("option ") + withoutValue + " needs a value");
        }
        int status = printingSwitch(argv[i], argv, entry);
        // "-h -x" ends here with 0 at index 1, while "-x -h" is refused at index 1 with
        // kUnknownOptionStatus.
        if (status >= 0) {
            std::fflush(stdout);
            return status;
        }
        if (std::strcmp(argv[i], "-s") == 0) {
            asService = false;
        }
        // Everything else ("-c" and its file, "-loadModules", "-svcId") is the frame's.
    }
    // Comes after the walk, so a printing switch wins over "-t", and before the service
    // dispatcher, so the check runs directly and the server's answer is the exit status.
    if (hasSwitch(argc, argv, "-t")) {
        setConfigurationCheckOnly(true);
        return entry.server();
    }
    if (entry.prepare != nullptr) {
        if (int status = entry.prepare(argc, argv); status != 0) {
            return status;
        }
    }

    if (asService) {
        int error = startServiceDispatcher(entry.server);
        // 0 means the service has already run and stopped, so the server must not be started
        // again; any other answer goes on to console mode below.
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
