// A listener's pauses after accepts the system refused: their lengths, one line each, failures of
// one connection only counted, and the line when accepting works again. On the manual clock.

#include "io/FAcceptBackOff.h"

#include "foundation/FLog.h"
#include "platform/Socket.h"
#include "tests/events/EventTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <cerrno>
#endif

namespace {

// What accept reports on this system: no room (descriptors, buffers, memory), or a connection that
// went away while queued.
#ifdef _WIN32
constexpr int kNoDescriptors = WSAEMFILE;
constexpr int kNoBuffers = WSAENOBUFS;
constexpr int kNoMemory = WSA_NOT_ENOUGH_MEMORY;
constexpr int kWentAway[] = {WSAECONNRESET, WSAECONNABORTED, WSAEINTR};
#else
constexpr int kNoDescriptors = EMFILE;
constexpr int kNoBuffers = ENFILE;
constexpr int kNoMemory = ENOMEM;
constexpr int kWentAway[] = {ECONNABORTED, EPROTO, EINTR};
#endif

using eventtest::gLogLines;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class AcceptBackOffTest : public eventtest::LoopFixture {
protected:
    void SetUp() override {
        LoopFixture::SetUp();
        _savedSysLog = std::exchange(gSysLog, new FSysLog());
        backOff.reset(new FAcceptBackOff(2555));
    }

    void TearDown() override {
        backOff.reset();
        FRef<FSysLog> sysLog(std::exchange(gSysLog, _savedSysLog));
        LoopFixture::TearDown();
    }

    std::vector<std::string> lines() { return std::exchange(gLogLines, {}); }

    // Runs the loop until the pause's timer has fired.
    void runPause() {
        eventtest::clearRequestFlags();
        loop->run();
    }

    static std::string pauseLine(int seconds, int failures) {
        return "(WRN0130)Cannot accept a connection on TCP port 2555: " +
               platform::socketErrorText(kNoDescriptors) + "; not accepting on it for " +
               std::to_string(seconds) + " s (" + std::to_string(failures) +
               (failures == 1 ? " time" : " times") + " since the last accepted one)\n";
    }

    FRef<FAcceptBackOff> backOff;

private:
    FSysLog* _savedSysLog = nullptr;
};

TEST_F(AcceptBackOffTest, EachFailureInARowDoublesThePauseUpToItsLongestWithOneLineEach) {
    const int expected[] = {1, 2, 4, 8, 16, 30, 30};
    int failures = 0;
    for (int seconds : expected) {
        backOff->failed(kNoDescriptors);
        ++failures;
        EXPECT_TRUE(backOff->paused());
        EXPECT_THAT(lines(), ElementsAre(pauseLine(seconds, failures)));
        // Further tries while paused (there should be none) change nothing and write nothing.
        backOff->failed(kNoDescriptors);
        EXPECT_THAT(lines(), IsEmpty());
        double before = timerTime();
        runPause();
        EXPECT_FALSE(backOff->paused());
        EXPECT_NEAR(timerTime() - before, seconds, 0.01);
    }
    EXPECT_EQ(backOff->pauses(), 7u);
}

TEST_F(AcceptBackOffTest, AnAcceptThatWorksEndsTheRowWithOneLine) {
    backOff->succeeded();
    EXPECT_THAT(lines(), IsEmpty()) << "nothing to tell without failures";
    backOff->failed(kNoBuffers);
    runPause();
    backOff->failed(kNoMemory);
    runPause();
    lines();
    backOff->succeeded();
    EXPECT_THAT(lines(), ElementsAre("(WRN0131)Accepting connections on TCP port 2555 again, after 2 failed "
                                     "accepts over 3 s\n"));
    backOff->succeeded();
    EXPECT_THAT(lines(), IsEmpty());
    backOff->failed(kNoDescriptors);
    EXPECT_THAT(lines(), ElementsAre(pauseLine(1, 1))) << "a new row starts with the shortest pause";
}

TEST_F(AcceptBackOffTest, AConnectionThatWentAwayDoesNotPause) {
    for (int error : kWentAway) {
        backOff->failed(error);
        EXPECT_FALSE(backOff->paused()) << error;
    }
    EXPECT_THAT(lines(), IsEmpty());
    EXPECT_EQ(backOff->pauses(), 0u);
}

} // namespace
