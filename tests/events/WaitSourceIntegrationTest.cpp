// A wait handle waited on by the loop itself: one HANDLE_SIGNALLED per signal, the action on the
// loop's thread, then waited on again; a stopped source does nothing more.

#include "events/FWaitSource.h"
#include "platform/ManualResetEvent.h"
#include "tests/events/FdEventLoopTestSupport.h"

#include <atomic>
#include <chrono>
#include <thread>

using fdlooptest::FdLoopFixture;

namespace {

class WaitSourceTest : public FdLoopFixture {
protected:
    // A source on the test's event whose action resets it (as a consumer takes what it reported).
    FWaitSource* makeSource(bool resets = true) {
        _source = FRef<FWaitSource>(new FWaitSource(signal.waitHandle(), [this, resets] {
            ++actions;
            if (resets) {
                signal.reset();
            }
            if (onAction) {
                onAction();
            }
        }));
        return _source.get();
    }

    void TearDown() override {
        if (_source) {
            _source->stop();
        }
        _source.reset();
        FdLoopFixture::TearDown();
    }

    platform::ManualResetEvent signal;
    int actions = 0;
    std::function<void()> onAction;

private:
    FRef<FWaitSource> _source;
};

TEST_F(WaitSourceTest, OneEventPerSignalThenItIsWaitedOnAgain) {
    FWaitSource* source = makeSource();
    ASSERT_TRUE(source->start());
    EXPECT_TRUE(loop->isWatching(source));
    idlePasses();
    EXPECT_EQ(actions, 0) << "nothing signalled, nothing done";

    signal.set();
    loop->wait(0);
    EXPECT_FALSE(loop->isWatching(source)) << "signalled: out of the loop until its event is handled";
    loop->wait(0);
    ASSERT_TRUE(loop->hasQueuedEvents());
    FEvent* event = loop->getNextEvent();
    EXPECT_EQ(event->type(), HANDLE_SIGNALLED);
    EXPECT_EQ(event->processor(), source);
    EXPECT_FALSE(loop->hasQueuedEvents()) << "one event, however many passes saw the handle set";
    loop->processEvent(event);
    EXPECT_EQ(actions, 1);
    EXPECT_TRUE(loop->isWatching(source));

    signal.set();
    ASSERT_TRUE(waitUntil([&] { return actions == 2; }));
    idlePasses();
    EXPECT_EQ(actions, 2);
}

TEST_F(WaitSourceTest, AHandleThatStaysSignalledIsReportedOncePerHandledEvent) {
    // A descriptor that stays readable until its owner takes what it holds.
    FWaitSource* source = makeSource(false);
    ASSERT_TRUE(source->start());
    signal.set();
    for (int pass = 1; pass <= 3; ++pass) {
        loop->wait(0);
        loop->wait(0);
        dispatch();
        EXPECT_EQ(actions, pass);
    }
}

struct StopCase {
    const char* name;
    bool signalledFirst; // stop while the event waits in the queue (else while it is waited on)
};

class WaitSourceStopTest : public WaitSourceTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(WaitSourceStopTest, AStoppedSourceIsNotWaitedOnAndItsActionNeverRuns) {
    FWaitSource* source = makeSource();
    ASSERT_TRUE(source->start());
    if (GetParam().signalledFirst) {
        signal.set();
        loop->wait(0);
        ASSERT_TRUE(loop->hasQueuedEvents());
    }
    source->stop();
    EXPECT_FALSE(source->isStarted());
    EXPECT_FALSE(loop->isWatching(source));
    EXPECT_FALSE(loop->hasQueuedEvents());
    signal.set();
    idlePasses();
    EXPECT_EQ(actions, 0);

    // Started again, it reports what is waiting.
    ASSERT_TRUE(source->start());
    ASSERT_TRUE(waitUntil([&] { return actions == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Stop, WaitSourceStopTest,
                         ::testing::Values(StopCase{"WhileWaitedOn", false},
                                           StopCase{"WhileSignalled", true}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

TEST_F(WaitSourceTest, AnActionThatStopsItsSourceEndsTheWaiting) {
    FWaitSource* source = makeSource();
    onAction = [source] { source->stop(); };
    ASSERT_TRUE(source->start());
    signal.set();
    ASSERT_TRUE(waitUntil([&] { return actions == 1; }));
    EXPECT_FALSE(loop->isWatching(source));
    signal.set();
    idlePasses();
    EXPECT_EQ(actions, 1);
}

TEST_F(WaitSourceTest, WithoutAHandleThereIsNothingToStart) {
    FRef<FWaitSource> source(new FWaitSource(platform::kNoWaitHandle, [] {}));
    EXPECT_FALSE(source->start());
    EXPECT_FALSE(loop->isWatching(source.get()));
}

TEST_F(WaitSourceTest, AnotherThreadsSignalEndsAWaitWithNoTimeOut) {
    FWaitSource* source = makeSource();
    ASSERT_TRUE(source->start());
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        signal.set();
    });
    // No timer queued: the wait ends only for the signal.
    ASSERT_EQ(application->timerQueue()->firstTimer(), nullptr);
    while (!loop->hasQueuedEvents()) {
        loop->wait(-1);
    }
    other.join();
    dispatch();
    EXPECT_EQ(actions, 1);
}

} // namespace
