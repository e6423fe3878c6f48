#include "platform/ManualResetEvent.h"
#include "platform/Socket.h"
#include "platform/WaitSet.h"
#include "tests/platform/SocketPair.h"
#include "tests/platform/SocketPass.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

namespace {

using sockettest::kSocketPassMillis;

// Another thread that sets the interrupt after a while, having first noted that it does.
std::thread interruptSoon(platform::ManualResetEvent& interrupt, std::atomic<bool>& requested) {
    return std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        requested = true;
        interrupt.set();
    });
}

TEST(ManualResetEventTest, StaysSetUntilReset) {
    platform::ManualResetEvent event;
    ASSERT_TRUE(event.isValid());
    EXPECT_FALSE(event.isSet());
    EXPECT_TRUE(event.reset());
    EXPECT_TRUE(event.set());
    EXPECT_TRUE(event.set());
    EXPECT_TRUE(event.isSet());
    EXPECT_TRUE(event.isSet());
    EXPECT_TRUE(event.reset());
    EXPECT_FALSE(event.isSet());
}

TEST(WaitSetTest, AnEndlessWaitReturnsOnlyWhenAnotherThreadSetsTheInterrupt) {
    platform::ManualResetEvent interrupt;
    platform::WaitSet waitSet;
    SocketPair idle;
    // Every round cancels its select; the next one must wait just as long with a fresh one.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        waitSet.clear();
        waitSet.addSocket(idle.a, true, false);
        std::atomic<bool> requested{false};
        std::thread other = interruptSoon(interrupt, requested);
        EXPECT_EQ(waitSet.wait(interrupt, -1), 0);
        EXPECT_TRUE(requested);
        EXPECT_TRUE(waitSet.wasInterrupted());
        EXPECT_FALSE(waitSet.isReadable(idle.a));
        other.join();
        interrupt.reset();
    }
}

TEST(WaitSetTest, SetsMadeAndCancelledOneAfterAnotherStillSeeAReadyHandle) {
    platform::ManualResetEvent interrupt;
    platform::ManualResetEvent handOver;
    SocketPair idle;
    // Each set starts an endless select of its own and cancels it at once.
    interrupt.set();
    for (int round = 0; round < 50; ++round) {
        platform::WaitSet waitSet;
        waitSet.addSocket(idle.a, true, false);
        waitSet.addHandle(handOver.waitHandle());
        ASSERT_EQ(waitSet.wait(interrupt, -1), 0);
        ASSERT_TRUE(waitSet.wasInterrupted());
        ASSERT_FALSE(waitSet.isSignalled(0));
    }
    interrupt.reset();
    handOver.set();
    platform::WaitSet waitSet;
    waitSet.addSocket(idle.a, true, false);
    waitSet.addHandle(handOver.waitHandle());
    EXPECT_EQ(waitSet.wait(interrupt, -1), 0);
    EXPECT_TRUE(waitSet.isSignalled(0));
    EXPECT_FALSE(waitSet.wasInterrupted());
}

TEST(WaitSetTest, ACancelledWaitLeavesNoSelectOnASocketNumberGivenOutAgain) {
    // Another thread keeps making sockets and holding them, so that any socket number a wait set
    // frees is soon taken again. Each wait returns at once for its signalled handle and cancels its
    // select, perhaps before the select thread has started it: the select must not end up waiting
    // on one of the other thread's sockets.
    platform::ManualResetEvent interrupt;
    platform::ManualResetEvent ready;
    ready.set();
    std::atomic<bool> stop{false};
    std::vector<int> held;
    std::thread taker([&] {
        while (!stop && held.size() < 2000) {
            held.push_back(platform::createStreamSocket());
            std::this_thread::yield();
        }
    });
    std::atomic<int> rounds{0};
    std::thread waiter([&] {
        platform::WaitSet waitSet;
        for (; rounds < 300; ++rounds) {
            waitSet.clear();
            waitSet.addHandle(ready.waitHandle());
            waitSet.wait(interrupt, -1);
        }
    });
    // A generous limit, only so that a stuck select shows as a failure instead of a hang.
    for (int tenth = 0; tenth < 200 && rounds < 300; ++tenth) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(rounds, 300);
    stop = true;
    taker.join();
    for (int socket : held) {
        platform::closeSocket(socket);
    }
    waiter.join();
}

TEST(WaitSetTest, ReportsEachSocketForTheInterestItWasAddedWith) {
    platform::ManualResetEvent interrupt;
    platform::WaitSet waitSet;
    SocketPair withData;
    SocketPair quiet;
    ASSERT_TRUE(withData.makeReadable());
    waitSet.addSocket(withData.a, true, false);
    waitSet.addSocket(quiet.a, true, false);
    waitSet.addSocket(quiet.b, false, true);
    EXPECT_EQ(waitSet.wait(interrupt, kSocketPassMillis), 2);
    EXPECT_TRUE(waitSet.isReadable(withData.a));
    EXPECT_FALSE(waitSet.isWritable(withData.a));
    EXPECT_FALSE(waitSet.isReadable(quiet.a));
    EXPECT_TRUE(waitSet.isWritable(quiet.b));
    EXPECT_FALSE(waitSet.isReadable(quiet.b));
    EXPECT_FALSE(waitSet.isReadable(withData.b)); // never added
    EXPECT_FALSE(waitSet.wasInterrupted());

    // Adding a socket a second time widens its interest; it still counts once.
    waitSet.addSocket(withData.a, false, true);
    EXPECT_EQ(waitSet.wait(interrupt, kSocketPassMillis), 2);
    EXPECT_TRUE(waitSet.isReadable(withData.a));
    EXPECT_TRUE(waitSet.isWritable(withData.a));
}

TEST(WaitSetTest, APeerThatHungUpCountsAsReadable) {
    platform::ManualResetEvent interrupt;
    platform::WaitSet waitSet;
    SocketPair pair;
    platform::closeSocket(pair.b);
    pair.b = -1;
    waitSet.addSocket(pair.a, true, false);
    EXPECT_EQ(waitSet.wait(interrupt, 10000), 1);
    EXPECT_TRUE(waitSet.isReadable(pair.a));
}

TEST(WaitSetTest, HandlesAreReportedByTheirPosition) {
    platform::ManualResetEvent interrupt;
    platform::ManualResetEvent first;
    platform::ManualResetEvent second;
    platform::WaitSet waitSet;
    waitSet.addHandle(first.waitHandle());
    waitSet.addHandle(second.waitHandle());
    second.set();
    EXPECT_EQ(waitSet.wait(interrupt, 10000), 0);
    EXPECT_FALSE(waitSet.isSignalled(0));
    EXPECT_TRUE(waitSet.isSignalled(1));
    EXPECT_FALSE(waitSet.isSignalled(2));

    // Nothing ready and no time to wait: nothing reported, the results of the last wait are gone.
    second.reset();
    EXPECT_EQ(waitSet.wait(interrupt, 0), 0);
    EXPECT_FALSE(waitSet.isSignalled(1));
    waitSet.clear();
    second.set();
    EXPECT_EQ(waitSet.wait(interrupt, 0), 0);
    EXPECT_FALSE(waitSet.isSignalled(1));
}

// What one wait watched that the next one no longer asks for must not wake the next one: it then
// waits until another thread sets the interrupt.
TEST(WaitSetTest, AWaitIsNotWokenByWhatOnlyTheWaitBeforeItWatched) {
    struct Interest {
        bool readySocket; // the socket made readable, else its quiet peer
        bool forRead;
        bool forWrite;
    };
    struct Case {
        const char* name;
        Interest before;
        Interest after;
    };
    const Case cases[] = {
        {"a readable socket, then only a quiet one", {true, true, false}, {false, true, false}},
        {"a writable socket, then the same one for reading only", {false, false, true}, {false, true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::ManualResetEvent interrupt;
        platform::WaitSet waitSet;
        SocketPair pair;
        ASSERT_TRUE(pair.makeReadable());
        auto add = [&](const Interest& interest) {
            waitSet.clear();
            waitSet.addSocket(interest.readySocket ? pair.a : pair.b, interest.forRead, interest.forWrite);
        };
        add(c.before);
        ASSERT_EQ(waitSet.wait(interrupt, 10000), 1);
        add(c.after);
        std::atomic<bool> requested{false};
        std::thread other = interruptSoon(interrupt, requested);
        EXPECT_EQ(waitSet.wait(interrupt, -1), 0);
        EXPECT_TRUE(requested);
        other.join();
    }
}

// The loop's watchers come back in another order as they leave and return, and one may take the
// place of another: each wait reports what its own sockets hold, and sleeps through what only an
// earlier wait watched.
TEST(WaitSetTest, SuccessiveWaitsOverSocketsInAnotherOrderReportOnlyTheirOwn) {
    enum Which { ready, quiet, other };
    struct Watch {
        Which socket;
        bool forRead;
        bool forWrite;
    };
    struct Step {
        const char* name;
        std::vector<Watch> watches;
        int expected;
    };
    const Step steps[] = {
        {"the ready socket and a quiet one", {{ready, true, false}, {quiet, true, false}}, 1},
        {"the same two in the other order", {{quiet, true, false}, {ready, true, false}}, 1},
        {"the ready one's place taken by another quiet one", {{quiet, true, false}, {other, true, false}}, 0},
        {"all three", {{other, true, false}, {quiet, true, false}, {ready, true, false}}, 1},
        {"the ready one for writing only",
         {{ready, false, true}, {quiet, true, false}, {other, true, false}},
         1},
        {"the quiet ones alone", {{other, true, false}, {quiet, true, false}}, 0},
        {"the ready one for reading again",
         {{quiet, true, false}, {other, true, false}, {ready, true, false}},
         1},
    };
    SocketPair pairs[3];
    ASSERT_TRUE(pairs[ready].makeReadable());
    platform::ManualResetEvent interrupt;
    platform::WaitSet waitSet;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        waitSet.clear();
        for (const Watch& watch : step.watches) {
            waitSet.addSocket(pairs[watch.socket].a, watch.forRead, watch.forWrite);
        }
        if (step.expected == 0) {
            // Only the interrupt may end this wait.
            std::atomic<bool> requested{false};
            std::thread setter = interruptSoon(interrupt, requested);
            EXPECT_EQ(waitSet.wait(interrupt, -1), 0);
            EXPECT_TRUE(requested);
            setter.join();
            interrupt.reset();
            continue;
        }
        EXPECT_EQ(waitSet.wait(interrupt, 10000), step.expected);
        for (const Watch& watch : step.watches) {
            int socket = pairs[watch.socket].a;
            EXPECT_EQ(waitSet.isReadable(socket), watch.socket == ready && watch.forRead) << watch.socket;
            EXPECT_EQ(waitSet.isWritable(socket), watch.forWrite) << watch.socket;
        }
    }
}

// A socket closed between two waits may hand its number to the next one: the wait after that
// watches the new socket, not the registration of the old.
TEST(WaitSetTest, ASocketNumberGivenOutAgainIsWatchedForTheNewSocket) {
    platform::ManualResetEvent interrupt;
    platform::WaitSet waitSet;
    auto first = std::make_unique<SocketPair>();
    ASSERT_TRUE(first->makeReadable());
    int number = first->a;
    waitSet.addSocket(number, true, false);
    ASSERT_EQ(waitSet.wait(interrupt, kSocketPassMillis), 1);
    platform::closeSocket(first->a);
    first->a = -1;
    first.reset();
    SocketPair second;
    // The system hands out the lowest free number (Windows picks its own; the check still holds).
    waitSet.clear();
    waitSet.addSocket(second.a, true, false);
    ASSERT_TRUE(second.makeReadable());
    EXPECT_EQ(waitSet.wait(interrupt, 10000), 1);
    EXPECT_TRUE(waitSet.isReadable(second.a));
    if (second.a != number) {
        std::printf("the socket number was not given out again; the check ran on a new one\n");
    }
}

#ifndef _WIN32
// A descriptor may be in a wait more than once (POSIX waits on descriptors for sockets and
// handles alike; Windows refuses one handle twice): what the kernel found reaches every entry.
TEST(WaitSetTest, ADescriptorInTheWaitTwiceIsReportedInBothPlaces) {
    struct Case {
        const char* name;
        bool asSocket; // else as a second wait handle
    };
    for (const Case& c : {Case{"socket and handle", true}, Case{"handle twice", false}}) {
        SCOPED_TRACE(c.name);
        platform::ManualResetEvent interrupt;
        platform::WaitSet waitSet;
        SocketPair pair;
        SocketPair other;
        ASSERT_TRUE(pair.makeReadable());
        waitSet.addSocket(other.a, true, false);
        waitSet.addHandle(pair.a);
        if (c.asSocket) {
            waitSet.addSocket(pair.a, true, false);
        } else {
            waitSet.addHandle(pair.a);
        }
        // Twice, the second time over the registrations the first one made.
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(waitSet.wait(interrupt, kSocketPassMillis), c.asSocket ? 1 : 0);
            EXPECT_TRUE(waitSet.isSignalled(0));
            EXPECT_EQ(waitSet.isSignalled(1), !c.asSocket);
            EXPECT_EQ(waitSet.isReadable(pair.a), c.asSocket);
            EXPECT_FALSE(waitSet.isReadable(other.a));
        }
    }
}
#endif

} // namespace
