// Kolmar's wait for CAPI inside the event loop: no thread and no time-out while idle, one fetch
// round per report, and a library that cannot deliver is looked at again only after a pause.

#include "kolmar/CapiApplication.h"
#include "kolmar/CapiWatcher.h"
#include "tests/events/FdEventLoopTestSupport.h"
#include "tests/kolmar/FakeCapiBinding.h"

#include <atomic>
#include <chrono>
#include <thread>

using fdlooptest::FdLoopFixture;

namespace {

// Guard against a wait that never ends; never a measure of speed.
constexpr auto kHangGuard = std::chrono::seconds(10);

class CapiWatcherTest : public FdLoopFixture {
protected:
    void SetUp() override {
        FdLoopFixture::SetUp();
        eventtest::setFrameworkTime(10.0);
        platform::setWallClockHook(eventtest::manualClock);
        ASSERT_EQ(1, capi.RegisterCAPI());
        watcher = FRef<CapiWatcher>(new CapiWatcher(capi, [this] { return fetchRound(); }));
    }

    void TearDown() override {
        watcher->stop();
        watcher.reset();
        FdLoopFixture::TearDown();
    }

    // As the controller's round: at most six messages, then the last fetch's result.
    std::uint32_t fetchRound() {
        ++rounds;
        for (int i = 0; i < 6; ++i) {
            std::uint32_t result = capi.CAPI_GET_CMSG(capi.receivedMessage(), capi.applicationId());
            if (result != 0) {
                return result;
            }
            ++handled;
        }
        return 0;
    }

    void queueMessages(int count) {
        for (int i = 0; i < count; ++i) {
            CapiMessage indication;
            initHeader(indication, 1, CAPI_INFO, CAPI_IND, static_cast<std::uint16_t>(i), 0x101);
            fake.queue(indication);
        }
    }

    void advanceTestClock(double seconds) {
        eventtest::gNowMillis += static_cast<std::int64_t>(seconds * 1000 + 0.5);
    }

    FakeCapi fake;
    CapiApplication capi{std::make_unique<FakeCapiBinding>(fake)};
    FRef<CapiWatcher> watcher;
    int rounds = 0;
    int handled = 0;
};

TEST_F(CapiWatcherTest, WaitsWithNoTimeOutWhileIdleAndWakesOnlyForAMessage) {
    ASSERT_TRUE(watcher->start());
    EXPECT_EQ(fake.arms, 1);
    // Nothing on the clock: the loop's wait has no time-out.
    EXPECT_EQ(application->timerQueue()->firstTimer(), nullptr);

    // An hour of the test clock: no look at CAPI, no wake-up of any kind.
    advanceTestClock(3600);
    idlePasses();
    EXPECT_EQ(fake.fetches, 0);
    EXPECT_EQ(rounds, 0);
    EXPECT_EQ(application->timerQueue()->firstTimer(), nullptr);

    // An endless wait on the loop's thread stays asleep until CAPI has a message.
    std::atomic<bool> returned{false};
    std::thread loopThread([&] {
        loop->wait(-1);
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(returned) << "the wait ended by itself";
    queueMessages(1);
    auto giveUp = std::chrono::steady_clock::now() + kHangGuard;
    while (!returned && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!returned) {
        loop->interruptEvent().set();
    }
    loopThread.join();
    ASSERT_TRUE(returned) << "a message did not end the wait";

    dispatch();
    EXPECT_EQ(rounds, 1);
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(fake.arms, 2) << "armed again once the round fetched what waited";
    idlePasses();
    EXPECT_EQ(rounds, 1) << "nothing more waits: no further round";
}

TEST_F(CapiWatcherTest, WhatOneRoundLeftIsFetchedByTheNext) {
    ASSERT_TRUE(watcher->start());
    queueMessages(8);
    ASSERT_TRUE(waitUntil([&] { return handled == 8; }));
    EXPECT_EQ(rounds, 2);
    idlePasses();
    EXPECT_EQ(rounds, 2);
}

TEST_F(CapiWatcherTest, ALibraryThatCannotDeliverIsLookedAtAgainOnlyAfterAPause) {
    ASSERT_TRUE(watcher->start());
    // Reports a message and fails every fetch of it.
    fake.getResult = 0x1101;
    fake.messageWaiting.set();
    ASSERT_TRUE(waitUntil([&] { return rounds == 1; }));
    EXPECT_TRUE(watcher->isPaused());
    idlePasses();
    EXPECT_EQ(rounds, 1) << "no round while paused, however often the loop passes";

    advanceTestClock(CapiWatcher::kPauseSeconds - 0.01);
    idlePasses();
    EXPECT_EQ(rounds, 1);
    advanceTestClock(0.01);
    ASSERT_TRUE(waitUntil([&] { return rounds == 2; }));

    // Delivering again: the next round takes what waits, and no pause follows.
    fake.getResult = 0;
    advanceTestClock(CapiWatcher::kPauseSeconds);
    queueMessages(1);
    ASSERT_TRUE(waitUntil([&] { return handled == 1; }));
    EXPECT_FALSE(watcher->isPaused());
}

struct WatcherStopCase {
    const char* name;
    bool paused; // stopped during a pause (else while waiting)
};

class CapiWatcherStopTest : public CapiWatcherTest, public ::testing::WithParamInterface<WatcherStopCase> {};

TEST_P(CapiWatcherStopTest, AStoppedWatcherFetchesNothingMore) {
    ASSERT_TRUE(watcher->start());
    if (GetParam().paused) {
        fake.getResult = 0x1101;
        fake.messageWaiting.set();
        ASSERT_TRUE(waitUntil([&] { return watcher->isPaused(); }));
        fake.getResult = 0;
    }
    int roundsAtStop = rounds;
    watcher->stop();
    EXPECT_FALSE(watcher->isPaused());
    queueMessages(1);
    advanceTestClock(2 * CapiWatcher::kPauseSeconds);
    idlePasses();
    EXPECT_EQ(rounds, roundsAtStop);
    EXPECT_EQ(application->timerQueue()->firstTimer(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Capi, CapiWatcherStopTest,
                         ::testing::Values(WatcherStopCase{"WhileWaiting", false},
                                           WatcherStopCase{"WhilePaused", true}),
                         [](const ::testing::TestParamInfo<WatcherStopCase>& info) {
                             return info.param.name;
                         });

TEST_F(CapiWatcherTest, ALibraryWithoutAWaitHandleCannotBeWatched) {
    class NoHandleBinding : public FakeCapiBinding {
    public:
        using FakeCapiBinding::FakeCapiBinding;
        platform::WaitHandle messageWaitHandle(std::uint32_t) override { return platform::kNoWaitHandle; }
    };
    CapiApplication without(std::make_unique<NoHandleBinding>(fake));
    ASSERT_EQ(1, without.RegisterCAPI());
    FRef<CapiWatcher> none(new CapiWatcher(without, [] { return kCapiQueueEmpty; }));
    EXPECT_FALSE(none->start());
    EXPECT_FALSE(without.waitForMessage(0));
}

} // namespace
