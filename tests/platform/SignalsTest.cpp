#include "platform/Signals.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

struct NamedSignal {
    int number;
    const char* name;
};

// The names follow this platform's numbering (SIGUSR1 is 10 here, SIGCHLD 17; Windows' C runtime
// has SIGBREAK 21 and SIGABRT 22), not a table of another system's.
#ifdef _WIN32
const NamedSignal kPlatformCases[] = {{SIGBREAK, "SIGBREAK"}, {SIGABRT, "SIGABRT"}, {SIGFPE, "SIGFPE"}};
#else
const NamedSignal kPlatformCases[] = {{SIGUSR1, "SIGUSR1"}, {SIGCHLD, "SIGCHLD"}, {SIGSTOP, "SIGSTOP"}};
#endif

TEST(SignalsTest, NamesAreThePlatformsOwn) {
    const NamedSignal common[] = {{SIGINT, "SIGINT"},
                                  {SIGTERM, "SIGTERM"},
                                  {SIGSEGV, "SIGSEGV"},
                                  {platform::signalNumber(platform::SignalId::Pipe), "SIGPIPE"},
                                  {0, ""},
                                  {1000, ""}};
    auto expectNames = [](const auto& cases) {
        for (const NamedSignal& c : cases) {
            EXPECT_EQ(platform::signalName(c.number), c.name) << c.number;
        }
    };
    expectNames(common);
    expectNames(kPlatformCases);
}

} // namespace
