// The service host where the platform has no service manager to register with.

#include "app/FApplication.h"
#include "app/FServiceHost.h"
#include "tests/events/FdEventLoopTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// Counts in a global because the dispatcher is handed a plain function, which has no object to
// count in.
int gServerRuns = 0;

int countingServer() {
    ++gServerRuns;
    return 0;
}

class ServiceHostTest : public fdlooptest::FdLoopFixture {
protected:
    void SetUp() override {
        FdLoopFixture::SetUp();
        // The registration is global, so the earlier one is saved before the test's names replace
        // it, and TearDown puts it back.
        _saved = registeredProgram();
        registerProgram(1, _argv, "NorvaneCSTAKolmar", "NorvaneCSTAKolmar Octopus E300", "");
    }

    void TearDown() override {
        registerProgram(_saved.argc, _saved.argv, _saved.serviceName, _saved.displayName,
                        _saved.dependencies);
        FdLoopFixture::TearDown();
    }

    // Answers what the action writes to standard output. The action has to run between the two
    // calls, and it must not capture output itself, as googletest allows one capture of stdout at
    // a time.
    static std::string printed(const std::function<void()>& action) {
        ::testing::internal::CaptureStdout();
        action();
        return ::testing::internal::GetCapturedStdout();
    }

private:
    char _program[32] = "/opt/telelink/bin/kolmar";
    // Shaped like the argv of main: one argument, then the null pointer that the count of 1 leaves
    // out.
    char* _argv[2] = {_program, nullptr};
    ProgramRegistration _saved;
};

#ifdef _WIN32
// From a console the service manager refuses the dispatcher (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT),
// and the program runs in console mode.
constexpr int kDispatcherRefused = 1063;
#else
constexpr int kDispatcherRefused = kServiceCallNotImplemented;
#endif

TEST_F(ServiceHostTest, TheDispatcherIsNotAvailableAndRunsNothing) {
    // Reset here because the counter outlives a single test.
    gServerRuns = 0;
    EXPECT_EQ(startServiceDispatcher(countingServer), kDispatcherRefused);
    EXPECT_EQ(gServerRuns, 0);
    EXPECT_EQ(gStopRequested, 0);
}

#ifdef _WIN32
// The four calls build on each other: the second fails because the first installed the service,
// and the fourth because the third removed it. The third also keeps the test from leaving a
// service behind. For the failures just the prefix and the error code are compared, since the text
// between them comes from the system.
TEST_F(ServiceHostTest, InstallingTwiceIsRefusedWithTheSystemsTextAndRemovingDeletes) {
    EXPECT_EQ(printed(installService), "NorvaneCSTAKolmar Octopus E300 installed.\n");
    std::string again = printed(installService);
    EXPECT_EQ(again.rfind("CreateService failed - ", 0), 0u) << again;
    EXPECT_NE(again.find(" (0x431)\n"), std::string::npos) << again;
    EXPECT_EQ(printed(removeService), "NorvaneCSTAKolmar Octopus E300 removed.\n");
    std::string gone = printed(removeService);
    EXPECT_EQ(gone.rfind("OpenService failed - ", 0), 0u) << gone;
}
#else
// Both calls print the same hint, and removing needs no earlier install.
TEST_F(ServiceHostTest, InstallingAndRemovingPointToTheInstalledUnit) {
    const std::string hint =
        "NorvaneCSTAKolmar Octopus E300: on this platform the service is the systemd unit kolmar.service "
        "installed with the program (systemctl enable --now kolmar); the program itself installs and "
        "removes nothing\n";
    EXPECT_EQ(printed(installService), hint);
    EXPECT_EQ(printed(removeService), hint);
}
#endif

TEST_F(ServiceHostTest, AStopRequestStopsAndWakesTheLoop) {
    // Checked first, so that the set event below can be put down to serviceStop().
    ASSERT_FALSE(loop->interruptEvent().isSet());
    serviceStop();
    EXPECT_EQ(gStopRequested, 1);
    EXPECT_TRUE(loop->interruptEvent().isSet());
}

} // namespace
