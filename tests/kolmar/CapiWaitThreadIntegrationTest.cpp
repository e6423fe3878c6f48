// The thread that waits for CAPI: one wake-up of the loop per permission, and a stop that is
// noticed in every wait and joins the thread.

#include "events/FEventLoop.h"
#include "kolmar/CapiApplication.h"
#include "kolmar/CapiWaitThread.h"
#include "platform/WaitSet.h"
#include "tests/kolmar/FakeCapiBinding.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// The CAPI queue as the fake wait sees it.
std::atomic<bool> gMessageWaiting{false};
std::atomic<int> gWaits{0};
std::atomic<int> gApplicationSeen{0};

// The library's wait with a time-out, as the thread reaches it through the application.
class WaitingCapiBinding : public FakeCapiBinding {
public:
    using FakeCapiBinding::FakeCapiBinding;

    bool waitForMessage(std::uint32_t applicationId, int timeoutMillis) override {
        gApplicationSeen = static_cast<int>(applicationId);
        ++gWaits;
        if (gMessageWaiting) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMillis / 10));
        return false;
    }
};

class CapiWaitThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        gMessageWaiting = false;
        gWaits = 0;
        gLoopNotificationRequested = 0;
        ASSERT_TRUE(_loopWake.isValid());
        _fake.assignedApplId = 7;
        ASSERT_EQ(1, _capi.RegisterCAPI());
    }

    void TearDown() override { gLoopNotificationRequested = 0; }

    // The loop's side: waits (at most a guard's time) until the thread wakes it, then takes the flag.
    bool loopWoken(int millis = 10000) {
        platform::WaitSet waitSet;
        platform::ManualResetEvent never;
        waitSet.addHandle(_loopWake.waitHandle());
        waitSet.wait(never, millis);
        bool woken = waitSet.isSignalled(0);
        _loopWake.reset();
        return woken && gLoopNotificationRequested.exchange(0) != 0;
    }

    platform::ManualResetEvent _loopWake;
    FakeCapi _fake;
    CapiApplication _capi{std::make_unique<WaitingCapiBinding>(_fake)};
};

TEST_F(CapiWaitThreadTest, WakesTheLoopOncePerPermission) {
    CapiWaitThread thread(_capi, _loopWake);
    ASSERT_TRUE(thread.start());
    gMessageWaiting = true;
    EXPECT_FALSE(loopWoken(100)) << "no wait before the first permission";

    thread.allowNextWait();
    EXPECT_TRUE(loopWoken());
    EXPECT_EQ(gApplicationSeen, 7);
    // The loop has not fetched yet: without a new permission the thread does not report again.
    EXPECT_FALSE(loopWoken(200));

    thread.allowNextWait();
    EXPECT_TRUE(loopWoken());
    thread.stop();
}

TEST_F(CapiWaitThreadTest, KeepsWaitingUntilAMessageArrives) {
    CapiWaitThread thread(_capi, _loopWake);
    ASSERT_TRUE(thread.start());
    thread.allowNextWait();
    EXPECT_FALSE(loopWoken(300));
    EXPECT_GT(gWaits, 1) << "the wait runs in slices";
    gMessageWaiting = true;
    EXPECT_TRUE(loopWoken());
    thread.stop();
}

struct StopCase {
    const char* name;
    bool permitted; // the thread is in the CAPI wait (else it waits for its permission)
};

class CapiWaitThreadStopTest : public CapiWaitThreadTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(CapiWaitThreadStopTest, StopEndsTheThreadInEitherWait) {
    {
        CapiWaitThread thread(_capi, _loopWake);
        ASSERT_TRUE(thread.start());
        if (GetParam().permitted) {
            thread.allowNextWait();
            while (gWaits == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        thread.stop();
        int waitsAtStop = gWaits;
        gMessageWaiting = true;
        thread.allowNextWait();
        EXPECT_FALSE(loopWoken(200)) << "a stopped thread reports nothing";
        EXPECT_EQ(gWaits, waitsAtStop);
        // A second stop, and the destructor's, find nothing to do.
        thread.stop();
    }
}

INSTANTIATE_TEST_SUITE_P(Capi, CapiWaitThreadStopTest,
                         ::testing::Values(StopCase{"WaitingForPermission", false},
                                           StopCase{"WaitingForCapi", true}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

} // namespace
