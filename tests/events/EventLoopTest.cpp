/*
 * Drives the event loop through whole runs and single fetches on a scripted loop whose waits do
 * not block, and compares what happened with a journal written by the recorders and the
 * application. Tests post events, set callbacks on recorders or on the loop's idle hook, and then
 * call run() or getNextEvent(). A run ends when both the stop request and gModulesStopped are set:
 * unless a test steps in, the idle hook sets the first, and the application's answer to the
 * resulting shutdown event sets the second. Those flags, the log and the manual clock are globals,
 * which the fixture resets around each of its tests.
 */
#include "events/FEventLoop.h"

#include "EventTestSupport.h"
#include "foundation/FDictionary.h"
#include "foundation/FList.h"
#include "foundation/FNumber.h"

#include <gmock/gmock.h>

using namespace eventtest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Adds a way to swap the log to the shared fixture, which supplies the loop, application, journal
// and manual clock.
class EventLoopTest : public LoopFixture {
protected:
    // Makes gLog write its lines at the given debug level.
    void setDebugLevel(int level) {
        FRef<FMutableDictionary> settings(new FMutableDictionary());
        settings->setObjectForKey(FNumber::numberWithInt(level), str("debugLevel"));
        // The old log is given up before the new one takes its place. TearDown releases whatever
        // gLog then points to and puts the saved log back, so a test may call this more than once,
        // even from inside a running loop.
        gLog->release();
        gLog = new FLog(settings.get());
    }
};

// Nothing here asks for the end. Once both events are done the loop waits, the idle hook requests
// the stop, and the shutdown event reaches the application, whose default onShutdown sets
// gModulesStopped. That event leaves "requestShutdown" in the journal but no "will 1700" or "did
// 1700".
TEST_F(EventLoopTest, EventsGoToTheirProcessorsBetweenTheApplicationHooks) {
    auto* a = recorder("a");
    auto* b = recorder("b");
    loop->postEvent(event(SOCKET_NOTIFY, a));
    loop->postEvent(event(HANDLE_SIGNALLED, b));
    loop->run();
    EXPECT_THAT(journal, ElementsAre("will 1400", "a event 1400", "did 1400", "will 1600", "b event 1600",
                                     "did 1600", "requestShutdown"));
}

// Replacing onShutdown removes the default that sets gModulesStopped, so the loop has to keep
// going after the shutdown request. The first link event makes handled 1, the shutdown request
// posts the second, and that one makes it 2 and ends the run.
TEST_F(EventLoopTest, StopRequestGivesOneShutdownEventAndEndsOnceModulesStopped) {
    auto* link = recorder("link");
    int handled = 0;
    // The program closes its link after the shutdown request; its modules stop with the last event.
    application->onShutdown = [&] { loop->postEvent(event(SOCKET_NOTIFY, link)); };
    link->onEvent = [&](FEvent*) {
        if (++handled == 2) {
            gModulesStopped = 1;
        }
    };
    loop->postEvent(event(SOCKET_NOTIFY, link));
    requestEventLoopStop();
    loop->run();
    EXPECT_THAT(journal, ElementsAre("will 1400", "link event 1400", "did 1400", "requestShutdown",
                                     "will 1400", "link event 1400", "did 1400"));
}

TEST_F(EventLoopTest, ShutdownEventIsPostedOnceHoweverManyFetches) {
    auto* a = recorder("a");
    requestEventLoopStop();
    std::vector<std::int32_t> fetched;
    for (int i = 0; i < 5; ++i) {
        // Posting before every fetch keeps the queue from running empty, so the loop has five
        // chances to post a second shutdown event.
        loop->postEvent(event(SOCKET_NOTIFY, a));
        FEvent* next = loop->getNextEvent();
        ASSERT_NE(next, nullptr);
        fetched.push_back(next->type());
        // The shutdown event is addressed to the application, which is how the request gets to
        // requestShutdown() when the loop processes it.
        EXPECT_EQ(next->processor(),
                  next->type() == SHUTDOWN_EVENT ? static_cast<FObject*>(application.get()) : a);
    }
    // Five posts and one shutdown event make six; five were fetched above, so this collects one
    // more. The fetch after it finds nothing and waits, and the idle hook, seeing the stop already
    // requested, sets gModulesStopped, which gives null.
    while (FEvent* next = loop->getNextEvent()) {
        fetched.push_back(next->type());
    }
    EXPECT_THAT(fetched, ElementsAre(SOCKET_NOTIFY, SHUTDOWN_EVENT, SOCKET_NOTIFY, SOCKET_NOTIFY,
                                     SOCKET_NOTIFY, SOCKET_NOTIFY));
    EXPECT_EQ(loop->getNextEvent(), nullptr) << "both end flags are set now";
}

TEST_F(EventLoopTest, FetchDoesNotBlockOnceStopIsRequested) {
    // The wait finds a watcher ready, which posts its event.
    auto* a = recorder("a");
    // Replaces the default idle hook, which would request the stop during the first wait and so
    // spoil the comparison between the two fetches.
    loop->onIdle = [&] { loop->postEvent(event(SOCKET_NOTIFY, a)); };
    FEvent* first = loop->getNextEvent();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->type(), SOCKET_NOTIFY);
    EXPECT_THAT(loop->waits, ElementsAre(-1)) << "an idle loop waits before it looks at the flags";

    // Forgets the -1 of the first fetch, so that a wait made after the request would show up.
    loop->waits.clear();
    requestEventLoopStop();
    FEvent* second = loop->getNextEvent();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->type(), SHUTDOWN_EVENT);
    EXPECT_THAT(loop->waits, IsEmpty());
}

// The event has no processor, yet it is neither reported as an error nor framed by "will" and
// "did" lines: the loop turns it into a notification with itself as the sender.
TEST_F(EventLoopTest, ALoopNotificationEventIsPostedAsTheLoopsNotification) {
    auto* watcher = recorder("watcher");
    FObject* sender = nullptr;
    int received = 0;
    watcher->onNotification = [&](FNotification* notification) {
        sender = notification->object();
        EXPECT_EQ(notification->userInfo(), nullptr);
        if (++received == 1) {
            loop->postEvent(event(LOOP_NOTIFICATION_EVENT, nullptr)); // one posted meanwhile is one more
        } else if (received > 2) {
            // Reached only if a third notification arrives. It ends a run that would otherwise
            // repeat for good, and the extra journal line then fails the test.
            requestEventLoopStop();
            gModulesStopped = 1;
        }
    };
    FNotificationCenter::defaultCenter()->addObserver(watcher, str("notification"),
                                                      str("EventLoopNotification"), nullptr);
    loop->postEvent(event(LOOP_NOTIFICATION_EVENT, nullptr));
    loop->run();
    EXPECT_THAT(journal, ElementsAre("watcher.notification EventLoopNotification",
                                     "watcher.notification EventLoopNotification", "requestShutdown"));
    EXPECT_EQ(sender, loop.get());
}

// With both flags set beforehand, run() processes nothing, not even the shutdown event, so
// "requestShutdown" is missing too.
TEST_F(EventLoopTest, RunReturnsWithBothEndFlagsAndDropsQueuedEvents) {
    auto* a = recorder("a");
    loop->postEvent(event(SOCKET_NOTIFY, a));
    loop->postEvent(event(SOCKET_NOTIFY, a));
    requestEventLoopStop();
    gModulesStopped = 1;
    loop->run();
    EXPECT_THAT(journal, IsEmpty());
    // The dropped events, SHUTDOWN_EVENT among them, hold neither their processors nor the
    // application any longer.
    EXPECT_FALSE(loop->hasQueuedEvents());
    // The one reference left is the fixture's own. A higher count would mean that a dropped event
    // still holds its processor.
    EXPECT_EQ(a->retainCount(), 1);
    EXPECT_EQ(application->retainCount(), 1);
}

// Uses the postEvent() overload that takes a type, a processor and user data, so the loop supplies
// the event object. An event retained by its processor must not change when later posts are made.
TEST_F(EventLoopTest, AnEventPostedByTypeAndKeptByItsProcessorStaysAsGiven) {
    // Each event posts the next one, so that the last one processed can carry it.
    struct Post {
        std::int32_t type;
        bool kept;
    };
    const Post posts[] = {{SOCKET_NOTIFY, false},   {ACCEPT_NOTIFY, true}, {CONNECT_NOTIFY, false},
                          {HANDLE_SIGNALLED, true}, {SOCKET_NOTIFY, true}, {ACCEPT_NOTIFY, false}};
    auto* processor = recorder("p");
    std::vector<FRef<FObject>> userData;
    std::vector<FRef<FEvent>> kept;
    std::vector<std::size_t> keptPosts;
    std::size_t next = 0;
    auto postNext = [&] {
        // The FRef takes over the reference from new, so the count starts at 1 and an event
        // carrying the object raises it to 2.
        userData.emplace_back(new FObject());
        loop->postEvent(posts[next].type, processor, userData.back().get());
        ++next;
    };
    processor->onEvent = [&](FEvent* event) {
        // postNext() has already advanced next, so the event in hand is number next - 1. While the
        // first event is processed next is 1, which selects posts[0].
        if (posts[next - 1].kept) {
            // Takes a reference of its own, because the loop gives up its hold on the event after
            // processing.
            kept.push_back(FRef<FEvent>::retain(event));
            keptPosts.push_back(next - 1);
        }
        if (next < std::size(posts)) {
            postNext();
        } else {
            requestEventLoopStop();
            gModulesStopped = 1;
        }
    };
    postNext();
    loop->run();
    ASSERT_EQ(kept.size(), 3u);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(kept[i]->type(), posts[keptPosts[i]].type);
        EXPECT_EQ(kept[i]->processor(), processor);
        EXPECT_EQ(kept[i]->userData(), userData[keptPosts[i]].get());
        // Just the reference in kept remains, so the loop and the pool have let go of the event.
        EXPECT_EQ(kept[i]->retainCount(), 1);
    }
    // What the events that no one kept carried is let go; only the kept ones hold theirs.
    for (std::size_t i = 0; i < userData.size(); ++i) {
        SCOPED_TRACE(i);
        // Posts 1, 3 and 4 were kept, so their user data counts 2: one for this list and one for
        // the event. Posts 0, 2 and 5 are back at 1.
        EXPECT_EQ(userData[i]->retainCount(), posts[i].kept ? 2 : 1);
    }
}

// The event being processed still gets its "did" line. The queued ACCEPT_NOTIFY is not processed,
// and no shutdown request is made because both flags are set by then.
TEST_F(EventLoopTest, EndFlagsSetWhileProcessingEndTheLoopAfterThatEvent) {
    auto* a = recorder("a");
    a->onEvent = [](FEvent*) {
        requestEventLoopStop();
        gModulesStopped = 1;
    };
    loop->postEvent(event(SOCKET_NOTIFY, a));
    loop->postEvent(event(ACCEPT_NOTIFY, a));
    loop->run();
    EXPECT_THAT(journal, ElementsAre("will 1400", "a event 1400", "did 1400"));
}

TEST_F(EventLoopTest, EventWithoutProcessorIsReportedAndTheNextOneIsProcessed) {
    auto* a = recorder("a");
    FEvent* orphan = event(SOCKET_NOTIFY, nullptr);
    // The address is put into the text before the run, since the loop drains the pool and the
    // orphan may be gone afterwards.
    std::string expected =
        "(ASSERTION FAILED)FEventLoop::processEvent: Event has no processor (" + addressOf(orphan) + ")\n";
    loop->postEvent(orphan);
    loop->postEvent(event(CONNECT_NOTIFY, a));
    loop->run();
    EXPECT_THAT(gLogLines, ElementsAre(expected));
    // The application hooks surround the orphan as well; just the call to a processor is left out.
    EXPECT_THAT(journal, ElementsAre("will 1400", "did 1400", "will 1402", "a event 1402", "did 1402",
                                     "requestShutdown"));
}

TEST_F(EventLoopTest, QueuedNotificationsAreDeliveredWhenNoEventWaits) {
    auto* a = recorder("a");
    auto* b = recorder("b");
    auto* watcher = recorder("watcher");
    // With neither a name nor a sender given, the watcher receives both N0, which has no sender,
    // and N1, which a sends.
    FNotificationCenter::defaultCenter()->addObserver(watcher, str("seen"), nullptr, nullptr);
    FNotificationQueue* queue = FNotificationQueue::defaultQueue();
    // An event that queues a notification and posts a further event: the event comes first.
    a->onEvent = [&](FEvent*) {
        queue->enqueueNotification(FNotification::notificationWithName(str("N1"), a, nullptr));
        loop->postEvent(event(SOCKET_NOTIFY, b));
    };
    // A notification whose observer posts an event: that event comes before the next notification.
    watcher->onNotification = [&](FNotification* notification) {
        if (notification->name()->isEqualToCString("N1")) {
            loop->postEvent(event(ACCEPT_NOTIFY, b));
        }
    };
    loop->postEvent(event(SOCKET_NOTIFY, a));
    // N0 is queued before the run starts, yet it is delivered after a's event and the b event that
    // a posts. N1 joins the queue behind it, so the order is N0, N1, and then the 1401 event that
    // N1's observer posts.
    queue->enqueueNotification(FNotification::notificationWithName(str("N0"), nullptr, nullptr));
    loop->run();
    EXPECT_THAT(journal, ElementsAre("will 1400", "a event 1400", "did 1400", "will 1400", "b event 1400",
                                     "did 1400", "watcher.seen N0", "watcher.seen N1", "will 1401",
                                     "b event 1401", "did 1401", "requestShutdown"));
    EXPECT_TRUE(queue->isEmpty());
}

TEST_F(EventLoopTest, RequestMadeWhileNotificationsAreDeliveredIsTakenWithoutWaiting) {
    // The polls between notifications consume the wake-up that came with the request, so a
    // wait after them could sleep for good.
    loop->onIdle = [this] {
        // A wait would leave this line in the journal and then end the run, so a failure shows as
        // a wrong journal instead of a hang.
        journal.push_back("waited");
        requestEventLoopStop();
        gModulesStopped = 1;
    };
    auto* watcher = recorder("watcher");
    watcher->onNotification = [](FNotification*) { requestEventLoopStop(); };
    FNotificationCenter::defaultCenter()->addObserver(watcher, str("sel"), str("Signal"), nullptr);
    FNotificationQueue::defaultQueue()->enqueueNotification(
        FNotification::notificationWithName(str("Signal"), nullptr, nullptr));
    loop->run();
    EXPECT_THAT(journal, ElementsAre("watcher.sel Signal", "requestShutdown"));
}

TEST_F(EventLoopTest, RemoveMatchingEventsComparesProcessorTypeAndUserDataByIdentity) {
    auto* p = recorder("p");
    auto* q = recorder("q");
    FString* data = str("data");
    // A second object with the same text, to tell comparison by identity from comparison by
    // content.
    FString* equalData = str("data");
    FEvent* pattern = event(TIMER_EVENT, p, data);
    struct Case {
        const char* label;
        FEvent* queued;
        bool removed;
    };
    const Case cases[] = {
        {"same", event(TIMER_EVENT, p, data), true},
        {"same again", event(TIMER_EVENT, p, data), true},
        {"other processor", event(TIMER_EVENT, q, data), false},
        {"other type", event(SOCKET_NOTIFY, p, data), false},
        {"equal but other user data", event(TIMER_EVENT, p, equalData), false},
        {"no user data", event(TIMER_EVENT, p), false},
    };
    for (const Case& c : cases) {
        loop->postEvent(c.queued);
    }
    // Both "same" events must go, so removal cannot stop at the first match. The pattern itself
    // was not posted.
    loop->removeMatchingEvents(pattern);
    std::vector<std::string> left;
    for (const Case& c : cases) {
        if (!c.removed) {
            left.push_back(c.label);
        }
    }
    std::vector<std::string> fetched;
    // Setting both flags lets getNextEvent() return null once the queue is empty. Unlike run(), it
    // still hands out events that are queued.
    gModulesStopped = 1;
    requestEventLoopStop();
    while (FEvent* next = loop->getNextEvent()) {
        for (const Case& c : cases) {
            // Events are recognised by address. A shutdown event among those fetched matches no
            // case and adds no label.
            if (c.queued == next) {
                fetched.push_back(c.label);
            }
        }
    }
    EXPECT_EQ(fetched, left);
}

TEST_F(EventLoopTest, TimingTracesAtDebugLevelTen) {
    setDebugLevel(10);
    auto* a = recorder("a");
    // Moving the manual clock is what gives the handling a duration: 250 ms shows as 0.250000, and
    // the shutdown event, created afterwards, is stamped 10.250000 instead of 10.000000.
    a->onEvent = [](FEvent*) { gNowMillis += 250; };
    loop->postEvent(event(SOCKET_NOTIFY, a));
    loop->run();
    EXPECT_THAT(gLogLines,
                ElementsAre("(FEventLoop::run) getNextEvent() took: 0.000000. Event: <FEvent: type=1400, "
                            "_userData=0x0, timeStamp=10.000000>\n",
                            "(FEventLoop::run) process handling took: 0.250000\n",
                            "(FEventLoop::run) getNextEvent() took: 0.000000. Event: <FEvent: type=1700, "
                            "_userData=0x0, timeStamp=10.250000>\n",
                            "(FEventLoop::run) process handling took: 0.000000\n",
                            "(FEventLoop::run) getNextEvent() took: 0.000000. Event: <NULL>\n"));
}

// The first fetch happens at level 9 and leaves no trace, but the handling is still timed in full
// at 0.250000. The loop must therefore note the start time whatever the level, and look at gLog
// again after the event, since the log was replaced meanwhile.
TEST_F(EventLoopTest, ATimingTraceSwitchedOnByAnEventTimesWhatFollowsIt) {
    setDebugLevel(9);
    auto* a = recorder("a");
    a->onEvent = [this](FEvent*) {
        setDebugLevel(10);
        gNowMillis += 250;
    };
    loop->postEvent(event(SOCKET_NOTIFY, a));
    loop->run();
    EXPECT_THAT(gLogLines,
                ElementsAre("(FEventLoop::run) process handling took: 0.250000\n",
                            "(FEventLoop::run) getNextEvent() took: 0.000000. Event: <FEvent: type=1700, "
                            "_userData=0x0, timeStamp=10.250000>\n",
                            "(FEventLoop::run) process handling took: 0.000000\n",
                            "(FEventLoop::run) getNextEvent() took: 0.000000. Event: <NULL>\n"));
}

TEST_F(EventLoopTest, NoTimingTracesBelowDebugLevelTen) {
    // Nine is the highest level below the threshold, so this pins the boundary at ten.
    setDebugLevel(9);
    loop->postEvent(event(SOCKET_NOTIFY, recorder("a")));
    loop->run();
    EXPECT_THAT(gLogLines, IsEmpty());
}

TEST_F(EventLoopTest, EventDescription) {
    FString* data = str("x");
    struct Case {
        std::int32_t type;
        FObject* userData;
        double timeStamp;
        std::string expected;
    };
    const Case cases[] = {
        {SOCKET_NOTIFY, nullptr, 1.5, "<FEvent: type=1400, _userData=0x0, timeStamp=1.500000>"},
        {TIMER_EVENT, data, 12.25,
         "<FEvent: type=0, _userData=" + addressOf(data) + ", timeStamp=12.250000>"},
        {-7, nullptr, -3, "<FEvent: type=-7, _userData=0x0, timeStamp=-3.000000>"},
    };
    for (const Case& c : cases) {
        FRef<FEvent> made(new FEvent(c.timeStamp));
        made->setType(c.type);
        made->setUserData(c.userData);
        EXPECT_EQ(made->description()->cString(), c.expected);
    }
    // Made without a time, so it takes the manual clock's, which SetUp put at 10.0. Its type is
    // the default one, which prints as 0.
    FRef<FEvent> stamped(new FEvent());
    EXPECT_DOUBLE_EQ(stamped->timeStamp(), 10.0) << "a new event carries the current time";
    EXPECT_EQ(stamped->type(), TIMER_EVENT);
    EXPECT_TRUE(stamped->className()->isEqualToCString("FEvent"));
    EXPECT_TRUE(loop->className()->isEqualToCString("FEventLoop"));
}

TEST_F(EventLoopTest, EventHoldsProcessorAndUserData) {
    FRef<FString> processor(new FString("p"));
    FRef<FString> data(new FString("d"));
    FRef<FEvent> made(new FEvent());
    made->setProcessor(processor.get());
    made->setUserData(data.get());
    made->setUserData(data.get()); // the same object again must survive
    // One reference is the test's and one the event's. Setting the same user data twice must not
    // count twice, which would give 3.
    EXPECT_EQ(processor->retainCount(), 2);
    EXPECT_EQ(data->retainCount(), 2);
    made.reset();
    EXPECT_EQ(processor->retainCount(), 1);
    EXPECT_EQ(data->retainCount(), 1);
}

// Runs without the fixture, so it installs and removes the clock hook itself for each case.
TEST(FrameworkClockTest, CountsFrom2001AndFrom1970) {
    struct Case {
        std::int64_t millis;
        double frameworkTime;
        double unixTime;
    };
    const Case cases[] = {
        {978307200000, 0.0, 978307200.0},
        {978307201500, 1.5, 978307201.5},
        {978307199999, -0.001, 978307199.999},
        {1700000000123, 721692800.123, 1700000000.123},
    };
    for (const Case& c : cases) {
        gNowMillis = c.millis;
        platform::setWallClockHook(manualClock);
        // The two results differ by 978307200 seconds, so 978307201500 ms gives 1.5 and
        // 978307201.5. Near 1.7e9 neighbouring doubles lie about 2.4e-7 apart, hence a tolerance
        // of 1e-6 instead of an exact comparison.
        EXPECT_NEAR(currentTime(), c.frameworkTime, 1e-6) << c.millis;
        EXPECT_NEAR(currentUnixTime(), c.unixTime, 1e-6) << c.millis;
        platform::setWallClockHook(nullptr);
    }
}

} // namespace
