#include "platform/Signals.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

// The names follow this platform's numbering (SIGUSR1 is 10 here, SIGCHLD 17), not a table of
// another system's.
TEST(SignalsTest, NamesAreThePlatformsOwn) {
    const struct {
        int number;
        const char* name;
    } cases[] = {{SIGINT, "SIGINT"},
                 {SIGTERM, "SIGTERM"},
                 {SIGUSR1, "SIGUSR1"},
                 {SIGCHLD, "SIGCHLD"},
                 {SIGSTOP, "SIGSTOP"},
                 {SIGSEGV, "SIGSEGV"},
                 {0, ""},
                 {1000, ""}};
    for (const auto& c : cases) {
        EXPECT_EQ(platform::signalName(c.number), c.name) << c.number;
    }
}

} // namespace
