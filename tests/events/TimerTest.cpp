#include "events/FTimer.h"

#include "EventTestSupport.h"

#include <gmock/gmock.h>

using namespace eventtest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

namespace {

class TimerTest : public LoopFixture {
protected:
    // A timer whose expiries the recorder of the label writes into the journal.
    FTimer* timer(const std::string& label, double seconds) {
        // The label prefix "timer " is what the order tests use to pick the expiries out of the
        // journal.
        return keep(new FTimer(recorder("timer " + label), seconds));
    }

    // Processes what is queued and whatever the timers still produce, until nothing is left.
    void runUntilIdle() { loop->run(); }

    FTimerQueue* queue() { return application->timerQueue(); }
};

struct OrderCase {
    std::vector<std::pair<std::string, double>> started; // label and delay, in start order
    std::vector<std::string> fired;
};

// GoogleTest finds this function by its name and uses it to print the parameter; the third case
// reads "a+2 b+1 c+2 ".
void PrintTo(const OrderCase& c, std::ostream* out) {
    for (const auto& [label, delay] : c.started) {
        *out << label << "+" << delay << " ";
    }
}

class TimerOrderTest : public TimerTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(TimerOrderTest, FiresByDueTimeAndEqualTimesInStartOrder) {
    // The clock is not moved between the starts, so the due times differ by the delays alone and
    // equal delays give real ties.
    for (const auto& [label, delay] : GetParam().started) {
        timer(label, delay)->start();
    }
    runUntilIdle();
    std::vector<std::string> expected;
    for (const std::string& label : GetParam().fired) {
        expected.push_back("timer " + label + " event 0");
    }
    std::vector<std::string> firings;
    for (const std::string& line : journal) {
        // The journal also holds the loop's own entries, such as "will 0" and "did 0". Searching
        // backwards from position 0 tests for the prefix only.
        if (line.rfind("timer ", 0) == 0) {
            firings.push_back(line);
        }
    }
    EXPECT_THAT(firings, ElementsAreArray(expected));
}

// The second case starts c, b, a to show that ties follow the start order and not the label. In
// the third, b falls due at 11 and goes ahead of a and c, which tie at 12 and keep their order.
INSTANTIATE_TEST_SUITE_P(Cases, TimerOrderTest,
                         ::testing::Values(OrderCase{{{"a", 1}, {"b", 1}, {"c", 1}}, {"a", "b", "c"}},
                                           OrderCase{{{"c", 1}, {"b", 1}, {"a", 1}}, {"c", "b", "a"}},
                                           OrderCase{{{"a", 2}, {"b", 1}, {"c", 2}}, {"b", "a", "c"}},
                                           OrderCase{{{"a", 0.5}, {"b", 0}, {"c", 0.5}}, {"b", "a", "c"}}));

TEST_F(TimerTest, ExpiryCarriesTheTimerAndTheFiringTime) {
    FTimer* t = timer("a", 2.5);
    FEvent* seen = nullptr;
    double seenTime = 0;
    static_cast<Recorder*>(t->target())->onEvent = [&](FEvent* event) {
        // The pointer is kept only to show that an event came. The time is copied here, while the
        // event is certain to exist.
        seen = event;
        seenTime = event->timeStamp();
        // The event is addressed to the timer and not to the target, which lets the timer still
        // refuse an expiry before passing it on.
        EXPECT_EQ(event->processor(), t);
        EXPECT_EQ(event->userData(), t);
        EXPECT_EQ(event->type(), TIMER_EVENT);
    };
    t->start();
    runUntilIdle();
    ASSERT_NE(seen, nullptr);
    EXPECT_DOUBLE_EQ(seenTime, timerTimeAt(12.5));
    EXPECT_DOUBLE_EQ(t->lastFired(), timerTimeAt(12.5));
    EXPECT_FALSE(t->isQueued()) << "a one-shot timer leaves the queue when it fires";
}

TEST_F(TimerTest, StoppedAfterFiringButBeforeProcessingDeliversNothing) {
    FTimer* stopped = timer("stopped", 1);
    FTimer* other = timer("other", 1);
    stopped->start();
    other->start();
    // Both timers are due at exactly 11, so a due time equal to the present counts as reached.
    setFrameworkTime(11);
    queue()->fireDueTimers(); // both expiries are now queued events
    stopped->stop();
    runUntilIdle();
    // Just one "will 0" and "did 0" pair appears: the stopped timer's expiry is not even processed
    // as an empty event.
    EXPECT_THAT(journal, ElementsAre("will 0", "timer other event 0", "did 0", "requestShutdown"));
    EXPECT_DOUBLE_EQ(stopped->lastFired(), 0);
}

TEST_F(TimerTest, StartOnAQueuedTimerMovesIt) {
    FTimer* t = timer("a", 5);
    t->start(); // due at 15
    setFrameworkTime(13);
    t->start(); // now due at 18
    // The second start counts from the present, 13 + 5 = 18, and replaces the entry for 15. At 15
    // nothing may therefore be due.
    setFrameworkTime(15);
    queue()->fireDueTimers();
    EXPECT_FALSE(loop->hasQueuedEvents()) << "the earlier expiry is gone";
    runUntilIdle();
    EXPECT_THAT(journal, ElementsAre("will 0", "timer a event 0", "did 0", "requestShutdown"));
    EXPECT_DOUBLE_EQ(t->lastFired(), timerTimeAt(18));
}

TEST_F(TimerTest, RestartAfterFiringDropsTheQueuedExpiry) {
    FTimer* t = timer("a", 1);
    t->start();
    setFrameworkTime(11);
    queue()->fireDueTimers();
    t->start(); // due at 12; the expiry of 11 must not arrive
    runUntilIdle();
    EXPECT_THAT(journal, ElementsAre("will 0", "timer a event 0", "did 0", "requestShutdown"));
    // The journal shows that one expiry arrived, and the time tells which: 11 + 1 = 12, the one
    // from the restart.
    EXPECT_DOUBLE_EQ(t->lastFired(), timerTimeAt(12));
}

TEST_F(TimerTest, SetIntervalMovesOnlyAQueuedTimer) {
    FTimer* idle = timer("idle", 1);
    idle->setInterval(3);
    EXPECT_FALSE(idle->isQueued());

    FTimer* queued = timer("queued", 1);
    queued->start(); // due at 11
    setFrameworkTime(10.5);
    // The new due time is the present plus the new interval, 10.5 + 3 = 13.5, and not the start
    // time plus the interval, which would be 13. The queue then answers 13.5 - 10.5 = 3 seconds to
    // wait.
    queued->setInterval(3); // due at 13.5
    EXPECT_DOUBLE_EQ(queue()->fireDueTimers(), 3);
    runUntilIdle();
    EXPECT_DOUBLE_EQ(queued->lastFired(), timerTimeAt(13.5));
    EXPECT_DOUBLE_EQ(queued->interval(), 3);
    EXPECT_DOUBLE_EQ(queued->delay(), 1) << "the delay of the next start stays";
}

TEST_F(TimerTest, DestroyingAStartedTimerTakesItOutOfTheQueue) {
    // The test holds this timer in its own reference so that the reset really destroys it while it
    // is queued. That works only because the queue does not retain its timers, and so the timer
    // has to take itself out on destruction.
    FRef<FTimer> doomed(new FTimer(recorder("timer doomed"), 1));
    FTimer* survivor = timer("survivor", 2);
    doomed->start();
    survivor->start();
    doomed.reset();
    EXPECT_EQ(queue()->firstTimer(), survivor);
    runUntilIdle();
    EXPECT_THAT(journal, ElementsAre("will 0", "timer survivor event 0", "did 0", "requestShutdown"));
}

TEST_F(TimerTest, TargetMayReleaseItsTimerWhileHandlingTheExpiry) {
    auto* owner = recorder("owner");
    FRef<FTimer> owned(new FTimer(owner, 1));
    // The target drops the test's reference in the middle of the timer's own expiry. The timer
    // must stay alive until its delivery has returned, and "did 0" shows that the loop finished
    // the event.
    owner->onEvent = [&](FEvent*) { owned.reset(); };
    owned->start();
    runUntilIdle();
    EXPECT_THAT(journal, ElementsAre("will 0", "owner event 0", "did 0", "requestShutdown"));
}

TEST_F(TimerTest, RepeatingTimerIsQueuedAgainAfterEachFiring) {
    FTimer* t = timer("tick", 2);
    t->setRepeats(true);
    t->start();
    int firings = 0;
    static_cast<Recorder*>(t->target())->onEvent = [&](FEvent* event) {
        // The counter is raised within the expectation, so the expected times are 12, 14 and 16.
        EXPECT_DOUBLE_EQ(event->timeStamp(), timerTimeAt(10 + 2 * ++firings));
        // Without this stop the timer would queue itself again for ever and the loop would never
        // become idle.
        if (firings == 3) {
            t->stop();
        }
    };
    runUntilIdle();
    EXPECT_EQ(firings, 3);
}

TEST_F(TimerTest, RepeatingTimerWithoutIntervalFiresOnce) {
    // Repeating at an interval of zero would keep the loop busy without end, so such a timer fires
    // once like a one-shot timer.
    FTimer* t = timer("tick", 0);
    t->setRepeats(true);
    t->start();
    runUntilIdle();
    EXPECT_THAT(journal, ElementsAre("will 0", "timer tick event 0", "did 0", "requestShutdown"));
}

TEST_F(TimerTest, QueueAnswersTheTimeToTheNextExpiry) {
    EXPECT_EQ(queue()->fireDueTimers(), 0) << "empty queue";
    FTimer* later = timer("later", 4);
    FTimer* sooner = timer("sooner", 1.5);
    later->start();
    sooner->start();
    bool fired = true;
    EXPECT_DOUBLE_EQ(queue()->fireDueTimers(&fired), 1.5);
    EXPECT_FALSE(fired);
    setFrameworkTime(11.5);
    EXPECT_DOUBLE_EQ(queue()->fireDueTimers(&fired), 2.5) << "sooner fired, later is 2.5 s ahead";
    EXPECT_TRUE(fired);
    EXPECT_TRUE(loop->hasQueuedEvents());
    EXPECT_EQ(queue()->firstTimer(), later);

    // A repeating timer that fired is first again, ahead as far as its interval: it still fired.
    later->stop();
    FTimer* repeating = timer("repeating", 1);
    repeating->setRepeats(true);
    repeating->start();
    setFrameworkTime(12.5);
    EXPECT_DOUBLE_EQ(queue()->fireDueTimers(&fired), 1);
    EXPECT_TRUE(fired);
    EXPECT_EQ(queue()->firstTimer(), repeating);
    EXPECT_DOUBLE_EQ(queue()->fireDueTimers(&fired), 1);
    EXPECT_FALSE(fired);
}

TEST_F(TimerTest, InsertingAQueuedTimerAgainMovesIt) {
    FTimer* a = timer("a", 1);
    FTimer* b = timer("b", 1);
    // insertTimer takes a due time and not a delay. Moving a from 20 to 22 puts b, at 21, in
    // front.
    queue()->insertTimer(a, 20);
    queue()->insertTimer(b, 21);
    queue()->insertTimer(a, 22);
    EXPECT_EQ(queue()->firstTimer(), b);
    queue()->removeTimer(b);
    EXPECT_EQ(queue()->firstTimer(), a);
    // One removal must empty the queue, which shows that the repeated insertion did not leave a in
    // it twice.
    queue()->removeTimer(a);
    EXPECT_EQ(queue()->firstTimer(), nullptr);
    EXPECT_FALSE(queue()->containsTimer(a));
}

TEST_F(TimerTest, WithoutApplicationTimersStayOutOfAnyQueue) {
    FRef<FTimer> t(new FTimer(recorder("timer a"), 1));
    // The timer queue belongs to the application, so from here on start and stop have no queue to
    // use and must simply do nothing.
    application.reset();
    t->start();
    t->stop();
    EXPECT_FALSE(t->isQueued());
}

TEST_F(TimerTest, Equality) {
    auto* target = recorder("target");
    auto* otherTarget = recorder("other");
    auto make = [this](FObject* on, double delay) { return keep(new FTimer(on, delay)); };
    FTimer* t = make(target, 1);
    struct Case {
        const char* what;
        FObject* other;
        bool equal;
    };
    const Case cases[] = {
        {"null", nullptr, false},
        {"itself", t, true},
        {"same target and delay", make(target, 1), true},
        {"other delay", make(target, 2), false},
        {"other target", make(otherTarget, 1), false},
        {"not a timer", target, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(t->isEqual(c.other), c.equal) << c.what;
    }
    // The constructor sets delay and interval alike, here to 3. Changing the delay to 1 leaves the
    // interval at 3, and the timer still equals t.
    FTimer* delayed = make(target, 3);
    delayed->setDelay(1);
    EXPECT_TRUE(t->isEqualToTimer(delayed)) << "equality follows the delay, not the interval";
    EXPECT_FALSE(t->isEqualToTimer(nullptr));
}

TEST_F(TimerTest, UserInfoIsHeldByTheTimer) {
    FTimer* t = timer("a", 1);
    FRef<FString> info(new FString("info"));
    t->setUserInfo(info.get());
    // One reference is the test's and one the timer's; setting null gives the latter back.
    EXPECT_EQ(info->retainCount(), 2);
    t->setUserInfo(nullptr);
    EXPECT_EQ(info->retainCount(), 1);
    EXPECT_TRUE(t->className()->isEqualToCString("FTimer"));
    EXPECT_TRUE(queue()->className()->isEqualToCString("FTimerQueue"));
}

} // namespace
