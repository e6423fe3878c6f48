// The frame's switches on the command line: which occurrence counts, what a switch's value may be,
// and that the program's own arguments pass by. (The fatal ones end a real program: see the
// frame's integration tests.)

#include "app/FrameArguments.h"
#include "foundation/FArray.h"
#include "foundation/FRef.h"
#include "foundation/FString.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// "-" for a switch that was not given.
std::string shown(FString* value) {
    return value != nullptr ? std::string(value->cString(), value->length()) : "-";
}

struct ArgumentsCase {
    std::vector<const char*> arguments;
    std::string configurationFile;
    std::string modules;
    std::string serviceName;
};

TEST(FrameArgumentsTest, SwitchesAreReadAsTheFrameTakesThem) {
    const ArgumentsCase cases[] = {
        {{}, "-", "-", "-"},
        {{"-c", "a.conf", "-c", "b.conf"}, "b.conf", "-", "-"},
        {{"-loadModules", "m1;m2", "-loadModules", "m3"}, "-", "m1;m2", "-"},
        {{"-svcId", "7/A/B"}, "-", "-", "A/B"},
        {{"-svcId", "7/"}, "-", "-", ""},
        // Only the first service id is looked into.
        {{"-svcId", "7/One", "-svcId", "8"}, "-", "-", "One"},
        // A switch's value is never a switch itself.
        {{"-c", "-svcId"}, "-svcId", "-", "-"},
        {{"-loadModules", "-c", "x.conf"}, "-", "-c", "-"},
        // The program's own arguments, and switches spelt otherwise, pass by.
        {{"-s", "-C", "x.conf", "-t", "-c", "y.conf", "extra"}, "y.conf", "-", "-"},
    };
    for (const ArgumentsCase& given : cases) {
        FRef<FMutableArray> arguments(new FMutableArray());
        arguments->addObject(FString::stringWithCString("/opt/telelink/bin/dravel"));
        std::string trace;
        for (const char* argument : given.arguments) {
            arguments->addObject(FString::stringWithCString(argument));
            trace += std::string(argument) + " ";
        }
        SCOPED_TRACE(trace);
        FrameArguments read = readFrameArguments(arguments.get());
        EXPECT_EQ(shown(read.configurationFile), given.configurationFile);
        EXPECT_EQ(shown(read.modules), given.modules);
        EXPECT_EQ(shown(read.serviceName), given.serviceName);
    }
    FAutoreleasePool::currentPool()->drain();
}

} // namespace
