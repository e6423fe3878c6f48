#include "app/FrameArguments.h"

#include "foundation/FArray.h"
#include "foundation/FLog.h"
#include "foundation/FString.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void commandLineFatal(const char* line) {
    gLog->log("%s", line);
    std::fflush(stdout);
    std::exit(1);
}

// The argument after a switch; fatal when the switch is the last argument.
FString* switchValue(FArray* arguments, std::uint32_t index, const char* missingLine) {
    if (index + 1 >= arguments->count()) {
        commandLineFatal(missingLine);
    }
    return static_cast<FString*>(arguments->objectAtIndex(index + 1));
}

FString* serviceNameOf(FString* serviceId) {
    FRange slash = serviceId->rangeOfCString("/");
    if (slash.length == 0) {
        commandLineFatal("(ASSERTION FAILED) FApplication: unparsable svcId value on commnad line\n. "
                         "Killing process\n");
    }
    std::uint32_t start = slash.location + 1;
    return FString::stringWithBytes(serviceId->bytes() + start, serviceId->length() - start);
}

} // namespace

FrameArguments readFrameArguments(FArray* arguments) {
    FrameArguments given;
    // A switch's value is taken as it is, never as a switch of its own.
    for (std::uint32_t i = 1; i < arguments->count(); ++i) {
        auto* argument = static_cast<FString*>(arguments->objectAtIndex(i));
        if (argument->isEqualToCString("-c")) {
            given.configurationFile =
                switchValue(arguments, i++,
                            "(ASSERTION FAILED) FApplication: switch \"-c\" found on commandline but "
                            "no further argument (Configuration File)\n. Killing process\n");
        } else if (argument->isEqualToCString("-loadModules")) {
            FString* modules =
                switchValue(arguments, i++,
                            "(ASSERTION FAILED) FApplication: switch \"-loadModules\" found on "
                            "commandline but no further argument\n. Killing process\n");
            if (given.modules == nullptr) {
                given.modules = modules;
            }
        } else if (argument->isEqualToCString("-svcId")) {
            FString* serviceId =
                switchValue(arguments, i++,
                            "(ASSERTION FAILED) FApplication: switch \"-svcId\" found on commandline "
                            "but no further argument\n. Killing process\n");
            if (given.serviceName == nullptr) {
                given.serviceName = serviceNameOf(serviceId);
            }
        }
    }
    return given;
}
