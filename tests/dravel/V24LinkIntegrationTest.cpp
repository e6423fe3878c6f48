// The V.24 link against pbxsim on a real pseudo-terminal, driven by the real event loop on the
// test's thread. The clock hook moves time for the acknowledgement timer.

#include "app/FApplication.h"
#include "dravel/BSCTokenizer.h"
#include "relay/LinkLayer.h"
#include "dravel/V24Link.h"
#include "dravel/V24LinkOwner.h"
#include "events/FEvent.h"
#include "events/FNotification.h"
#include "events/FNotificationCenter.h"
#include "events/FNotificationQueue.h"
#include "events/FdEventLoop.h"
#include "foundation/FArray.h"
#include "foundation/FData.h"
#include "foundation/FDictionary.h"
#include "foundation/FLog.h"
#include "foundation/FNumber.h"
#include "foundation/FString.h"
#include "io/FFileHandle.h"
#include "io/FSocket.h"
#include "platform/Clock.h"
#include "platform/Socket.h"
#include "sim/pbxsim/PbxSim.h"
#include "tests/dravel/LoopTestSupport.h"
#include "tests/dravel/StageTestSupport.h"
#include "tests/platform/SocketPair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// A device that opens but is no serial port, one that does not exist, and the system's words (on
// Windows as Wine gives them).
#ifdef _WIN32
const char* const kNoSerialPort = "NUL";
// The error number the missing serial settings give on this platform.
// DeviceThatRefusesTheLineSettingsIsUsedAnyway joins it into the expected "SetCommState() failed,
// error = " line, so device name and error belong together and change together.
const int kNoSerialPortError = ERROR_INVALID_HANDLE;
const char* const kMissingDevice = "COM19";
const char* const kMissingDeviceText = "File not found. (0x2)";
#else
const char* const kNoSerialPort = "/dev/null";
const int kNoSerialPortError = ENOTTY;
const char* const kMissingDevice = "/nonexistent/ttyV24";
const char* const kMissingDeviceText = "No such file or directory (0x2)";
#endif

using Bytes = PbxSim::Bytes;
using stagetest::dataOf;
using Token = PbxSim::Token;

// Guard against a hung exchange; never a measure of speed.
constexpr auto kHangGuard = std::chrono::seconds(10);

// The test's time in milliseconds. It is global because the clock hook is a plain function without
// an argument to carry state. start() sets it to the real time and after that only
// advanceSeconds() moves it, so however long a test waits in runUntil(), no acknowledgement time
// passes for the link.
std::atomic<std::int64_t> gFakeMillis{0};

std::int64_t fakeClock() {
    return gFakeMillis.load();
}

// A log that keeps its lines instead of writing them.
template <class Base> class CapturingLog : public Base {
public:
    // The default constructor of the base has to be enough, since the logs made in start() are
    // given no file or name.
    CapturingLog() : Base() {}

    // Formats the line the way a real log would and appends it with its newline, if the format has
    // one. vsnprintf cuts at the buffer, so a line longer than 16383 characters is kept only up to
    // there. Returning true tells the caller that the line was taken.
    bool logWithArguments(bool, const char* format, va_list arguments) override {
        char text[16384];
        std::vsnprintf(text, sizeof text, format, arguments);
        lines.emplace_back(text);
        return true;
    }

    // Looks for text inside the lines kept since this log was made, and nothing removes a line. A
    // match can therefore come from an earlier step of the same test; a test that needs "not yet"
    // has to ask before the step, as the test with twoPending does.
    bool contains(const std::string& text) const {
        for (const std::string& line : lines) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // Public because serialLines() counts in it and one test compares whole lines, newline
    // included.
    std::vector<std::string> lines;

protected:
    // Protected, as the log is reference counted: it goes with its last release(), and neither a
    // delete from outside nor a log on the stack compiles.
    ~CapturingLog() override = default;
};

using LinkLog = CapturingLog<FLog>;
using SystemLog = CapturingLog<FSysLog>;

// The router application as far as the V.24 link sees it.
class TestRouter : public FApplication, public V24LinkOwner {
public:
    // Subscribes to "V24SendBufferEmpty" with a null object and leaves the check of the sender to
    // perform(). The second argument of the FApplication constructor is false, and the tests drive
    // the loop themselves through step().
    explicit TestRouter(FEventLoop* loop) : FApplication(loop, false), tcp(new LinkLog()) {
        FNotificationCenter::defaultCenter()->addObserver(
            this, FString::stringWithCString("performNotification"),
            FString::stringWithCString("V24SendBufferEmpty"), nullptr);
    }

    // Counts "V24SendBufferEmpty" only when it names the application and carries an empty
    // dictionary.
    void perform(FString* selector, FObject* argument) override {
        // The cast below is unchecked: this selector must come with an FNotification as its
        // argument, which is what the subscription in the constructor asks for. The user info is
        // checked with dynamic_cast, so a notification without a dictionary is simply not counted.
        if (selector->isEqualToCString("performNotification")) {
            auto* notification = static_cast<FNotification*>(argument);
            auto* userInfo = dynamic_cast<FDictionary*>(notification->userInfo());
            if (notification->object() == this && userInfo != nullptr && userInfo->allKeys()->count() == 0) {
                ++sendBufferEmptyCount;
            }
            // Returns even when nothing was counted, so the base class does not see this selector;
            // the others go on to it below.
            return;
        }
        FApplication::perform(selector, argument);
    }

    FObject* applicationObject() override { return this; }
    FLog* tcpLog() override { return tcp.get(); }
    // Stands in for the reset of the whole chain: it counts the call and puts the V.24 link back,
    // which drops its device and its pending frames. The call comes from the link itself when a
    // frame stays unacknowledged, so link must be set by then.
    void resetLinks() override {
        ++resetCount;
        link->reinit();
    }
    // Hands over to the real stop of the application, which lets the tests see the end of the
    // program as exit status 1 and a raised gStopRequested.
    void stopAfterFault() override { stopModulesAfterFault(); }
    void closeClient() override { ++closeClientCount; }
    void setupFrameReceived() override { ++setupFrameCount; }

    // A plain pointer that owns nothing: the fixture's FRef holds the link. start() sets it right
    // after it makes the link, before any event can lead to resetLinks().
    V24Link* link = nullptr;
    FRef<LinkLog> tcp;
    int resetCount = 0;
    int closeClientCount = 0;
    int sendBufferEmptyCount = 0;
    int setupFrameCount = 0;

protected:
    // The default notification center outlives the application, and a test may make several
    // applications in turn. Without this the center would go on naming one that is gone.
    ~TestRouter() override { FNotificationCenter::defaultCenter()->removeObserver(this); }
};

FString* text(const std::string& value) {
    return FString::stringWithCString(value.c_str());
}

// Holds both ends of the line on one thread: the link with its application and event loop, and the
// simulated PBX. A test calls start(), then open(), openIdle() or openWaiting(), and then lets
// both sides work with runUntil(), fromPbx() or advanceSeconds(). Nothing moves between those
// calls, so what is checked after one of them stays put until the next.
class V24LinkFixture : public ::testing::Test {
protected:
    // Builds the application, the link and the PBX; the settings are applied before the link is
    // set up, as the router application does.
    void start(const std::string& linkedPbx,
               const std::vector<std::pair<std::string, FObject*>>& settings = {}, bool withDevice = true) {
        // The real time is read before the hook goes in, because from then on the clock answers
        // with gFakeMillis itself.
        gFakeMillis = platform::wallClockMillis();
        platform::setWallClockHook(fakeClock);
        sim = std::make_unique<PbxSim>(PbxSim::variantForLinkedPbx(linkedPbx));
        // An ASSERT leaves only this function. Called from SetUp(), a failure here makes the test
        // framework skip the test body; a test that calls start() itself goes on after it.
        ASSERT_TRUE(sim->isOpen()) << sim->error();
        loop.reset(new FdEventLoop());
        app.reset(new TestRouter(loop.get()));
        // The global owns the reference, so the log it held is released and the new one takes its
        // place; linkLog is only a second, borrowed pointer for the checks. As each start() makes
        // new logs, contains() finds nothing from an earlier test or an earlier case of the same
        // test.
        gLog->release();
        gLog = linkLog = new LinkLog();
        gSysLog->release();
        gSysLog = sysLog = new SystemLog();
        setSetting("linkedPbx", text(linkedPbx));
        setSetting("serialDevice", text(withDevice ? sim->devicePath() : kMissingDevice));
        // Applied after the two settings above, so a test may also replace those. They have to be
        // in place before the link is made below.
        for (const auto& [key, value] : settings) {
            setSetting(key, value);
        }
        link.reset(new V24Link(app.get()));
        app->link = link.get();
        // The collector takes the place of the LAN side, so lan.messages shows what the link
        // passes on, in order.
        ASSERT_TRUE(link->setNext(&lan));
        // The link's own trace goes to a third log, apart from gLog and the application's tcp log.
        // tokensTaken() and sentSince() count in it, so they depend on its wording.
        serialLog.reset(new LinkLog());
        link->setLog(serialLog.get());
    }

    // Takes things down against the order of their making: the link was given the application, the
    // application was given the loop, and the simulated PBX holds the other end of the device. The
    // real clock comes back and the two stop flags are cleared, because a test that ends the
    // program leaves them set for the next one. One test also calls this between its cases.
    void TearDown() override {
        link.reset();
        app.reset();
        loop.reset();
        sim.reset();
        platform::setWallClockHook(nullptr);
        gStopRequested = 0;
        gModulesStopped = 0;
    }

    static void setSetting(const std::string& key, FObject* value) {
        gSettings->setObjectForKey(value, text(key));
    }

    // One pass of the loop: due timers, the device, then every queued event and notification.
    void step(int waitMillis) {
        // The order matters: waiting is what queues the events, and the second call delivers them
        // in the same pass, so a timer that has come due has had its effect when step() returns.
        loop->wait(waitMillis);
        looptest::processQueued(loop.get());
    }

    // Lets the link and the PBX work until done() holds.
    template <class Done> bool runUntil(Done done) {
        // The deadline uses the steady clock, as the wall clock stands still under the hook and
        // would never reach it. done() is asked before the first pass: a condition that already
        // holds returns true without letting either side work. False means that ten seconds went
        // by.
        auto giveUp = std::chrono::steady_clock::now() + kHangGuard;
        while (!done()) {
            if (std::chrono::steady_clock::now() > giveUp) {
                return false;
            }
            // Both ends run on this thread, so they take turns; a longer wait on one side would
            // only hold up the other.
            sim->poll(2);
            step(2);
        }
        return true;
    }

    // Counts tokens of each kind, acknowledgements and the setup frame included, since the
    // simulated PBX was made or last cleared. For this reason tests wait for a mark taken earlier
    // plus the number they expect.
    bool receivedCount(std::size_t count) {
        return runUntil([&] { return sim->received().size() >= count; });
    }

    // Lines of the serial log that contain text.
    std::size_t serialLines(const char* text) const {
        // Counts a line once, however often the text occurs in it.
        std::size_t count = 0;
        for (const std::string& line : serialLog->lines) {
            count += line.find(text) != std::string::npos ? 1 : 0;
        }
        return count;
    }

    // Tokens the link has taken from the line (the trace line of TT_PENDING aside).
    std::size_t tokensTaken() const {
        // The tokenizer is asked again after a token until it has no whole one left, and that last
        // answer is traced as TT_PENDING. One ACK1 gives two trace lines, TT_ACK1 and TT_PENDING,
        // so 2 - 1 = 1 token. The second text is part of lines that also hold the first, which
        // keeps the difference from going below zero.
        return serialLines("processV24message got\ttoken:") - serialLines("got\ttoken:TT_PENDING");
    }

    // Lets the link take what the PBX sends, as one read of its own: a link that stops reading
    // at a token leaves what follows in the same read for later.
    template <class Send> void fromPbx(Send send) {
        // Taken before send(), so that only what comes from it can end the wait. One more token is
        // enough: if send() writes two tokens, this does not wait for the second by itself. A
        // failure is reported, but the test goes on.
        std::size_t taken = tokensTaken();
        send();
        EXPECT_TRUE(runUntil([&] { return tokensTaken() > taken; })) << "the link took nothing";
    }

    // Everything the link wrote after the PBX had received mark tokens: waits until every frame
    // the link wrote has arrived.
    std::vector<PbxSim::Received> sentSince(std::size_t mark) {
        // Compares two totals, the frames traced as written and the tokens that arrived, and both
        // must run from the same beginning. After clearReceived() or with a new PbxSim the
        // arrivals start at zero while the log does not, and the wait would run out. The number is
        // taken once, here, so the link must already have written its answer; fromPbx() or
        // advanceSeconds() before it sees to that.
        std::size_t written = serialLines("RouterApplication::send_V24Message(): <");
        EXPECT_TRUE(runUntil([&] { return sim->received().size() >= written; }));
        const auto& received = sim->received();
        // mark is an index into the received tokens, so it has to be an earlier size of the same
        // list.
        return std::vector<PbxSim::Received>(received.begin() + static_cast<std::ptrdiff_t>(mark),
                                             received.end());
    }

    // open() with the PBX acknowledging the setup frame: the link is idle afterwards.
    void openIdle() {
        // Needs a PBX that is not silent and has received no frame yet: the check below wants
        // exactly one payload, the empty one of the setup frame.
        link->open();
        ASSERT_TRUE(runUntil([&] { return link->isAcknowledged(); }));
        ASSERT_EQ(sim->payloads(), std::vector<Bytes>{Bytes{}}) << "the setup frame";
    }

    // A frame is outstanding: the PBX stays silent about it.
    void openWaiting(const Bytes& payload) {
        // The order is needed: the PBX must still answer the setup frame and only then fall
        // silent. As the setup frame took ACK0, the frame left outstanding here is due ACK1, and
        // an ACK0 is the wrong answer to it. The tests that follow build on this.
        openIdle();
        sim->setSilent(true);
        std::size_t mark = sim->received().size();
        link->handleMessage(dataOf(payload));
        ASSERT_TRUE(receivedCount(mark + 1));
        ASSERT_FALSE(link->isAcknowledged());
    }

    // Moves the clock in one jump and runs a single pass without waiting, so what is due at the
    // new time happens before this returns. What the link writes then still has to reach the PBX,
    // which takes a runUntil() or receivedCount().
    void advanceSeconds(double seconds) {
        gFakeMillis += static_cast<std::int64_t>(seconds * 1000);
        step(0);
    }

    std::unique_ptr<PbxSim> sim;
    FRef<FdEventLoop> loop;
    FRef<TestRouter> app;
    FRef<V24Link> link;
    FRef<LinkLog> serialLog;
    // Borrowed from gLog and gSysLog, which hold the references; good until the next start()
    // replaces the logs.
    LinkLog* linkLog = nullptr;
    SystemLog* sysLog = nullptr;
    // The LAN side of the chain: keeps what the V.24 link passes on.
    stagetest::Collector lan;
};

// For tests that get along with the plain "hicom150" setup. A test with settings of its own
// derives from V24LinkFixture and calls start() itself, because the settings must be there before
// the link is made.
class V24LinkTest : public V24LinkFixture {
protected:
    void SetUp() override { start("hicom150"); }
};

// --- The link procedure, row by row ----------------------------------------------------------

enum class Stimulus {
    HandleMessage,
    Ack0,
    Ack1,
    TimerExpiry,
    StrayTimerEvent,
    Nak,
    Enq,
    DataFrame,
    BadFrame
};

// One cell of the link procedure: the state before, one stimulus, and what must follow. The
// columns after the stimulus are each compared by the test body, so a row also says what must not
// happen, for example that nothing was sent or passed on.
struct Row {
    const char* name;
    bool waiting;
    Stimulus stimulus;
    // The tokens the PBX gets after the stimulus, complete and in order; an empty list means the
    // link stays quiet.
    std::vector<Token> linkSends;
    bool waitingAfter;
    const char* linkLogLine; // in gLog; "" for none
    std::uint32_t pendingAfter;
    bool passesPayload;
    // Whether the program ends: exit status, stop request and the ERR0027 line are compared with
    // it in both directions. It is false in the rows below, because a single wrong answer leads
    // only to a repetition; the third one is tested on its own.
    bool fatal;
};

// The test framework finds this by the type of its argument and prints the row's name in a failure
// instead of its raw bytes. It has to stay in the namespace of Row for that.
void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

// On the line these four bytes become nine: 10 02 before them, 10 03 after them and one closing
// byte. In hexadecimal 26 + 80 + 01 + 41 + 10 + 03 = fb, the closing byte in the text below. The
// nine bytes also appear in the operator's line that counts dropped messages.
const Bytes kOutstanding = {0x26, 0x80, 0x01, 0x41};
// Its frame as the log lines show it.
const std::string kOutstandingFrame = "<10 02 26 80 01 41 10 03 fb >";
const Bytes kFromPbx = {0x26, 0x80, 0x01, 0x7a};

// The acknowledgements follow from how a row starts. The setup frame took ACK0, so in a waiting
// row ACK1 is right and ACK0 is wrong. In the other direction nothing has been received yet, so
// ENQ is answered ACK1, and the first data frame gets ACK0.
const Row kRows[] = {
    {"IdleHandleMessageSendsAtOnce",
     false,
     Stimulus::HandleMessage,
     {Token::Frame},
     true,
     "",
     0,
     false,
     false},
    {"IdleAck0IsASecondAcknowledgement",
     false,
     Stimulus::Ack0,
     {},
     false,
     "lastMessage acknowledged a second time with ACK0, ignoring",
     0,
     false,
     false},
    {"IdleAck1IsASecondAcknowledgement",
     false,
     Stimulus::Ack1,
     {},
     false,
     "lastMessage acknowledged a second time with ACK1, ignoring",
     0,
     false,
     false},
    {"IdleTimerIsIgnored",
     false,
     Stimulus::StrayTimerEvent,
     {},
     false,
     "got a TIMER_EVENT but have no un-acknowledged messages, ignoring",
     0,
     false,
     false},
    {"WaitingHandleMessageQueues", true, Stimulus::HandleMessage, {}, true, "", 1, false, false},
    {"WaitingRightAckMakesIdle", true, Stimulus::Ack1, {}, false, "", 0, false, false},
    {"WaitingWrongAckRepeats", true, Stimulus::Ack0, {Token::Frame}, true, "", 0, false, false},
    {"WaitingTimerSendsEnq", true, Stimulus::TimerExpiry, {Token::Enq}, true, "", 0, false, false},
    {"IdleStrayNakIsLoggedAndIgnored",
     false,
     Stimulus::Nak,
     {},
     false,
     "_lastV24Message is empty, but got NAK; ignoring\n",
     0,
     false,
     false},
    {"WaitingNakRepeats", true, Stimulus::Nak, {Token::Frame}, true, "", 0, false, false},
    {"IdleEnqBeforeAnyDataFrameIsAnsweredAck1",
     false,
     Stimulus::Enq,
     {Token::Ack1},
     false,
     "",
     0,
     false,
     false},
    {"WaitingEnqIsAnsweredWithLastAck", true, Stimulus::Enq, {Token::Ack1}, true, "", 0, false, false},
    {"IdleDataFrameIsAcknowledgedAndPassedOn",
     false,
     Stimulus::DataFrame,
     {Token::Ack0},
     false,
     "",
     0,
     true,
     false},
    {"WaitingDataFrameIsAcknowledgedAndPassedOn",
     true,
     Stimulus::DataFrame,
     {Token::Ack0},
     true,
     "",
     0,
     true,
     false},
    {"IdleBadFrameIsAnsweredNak", false, Stimulus::BadFrame, {Token::Nak}, false, "", 0, false, false},
    {"WaitingBadFrameIsAnsweredNak", true, Stimulus::BadFrame, {Token::Nak}, true, "", 0, false, false},
};

class V24LinkStateTable : public V24LinkFixture, public ::testing::WithParamInterface<Row> {
protected:
    void SetUp() override { start("hicom150"); }

    // What comes from the PBX goes through fromPbx(), which returns once the link has taken the
    // token, so sentSince() afterwards knows how many answers to wait for. A message from the LAN
    // side and the passing of time act on the link directly.
    void apply(Stimulus stimulus) {
        switch (stimulus) {
        case Stimulus::HandleMessage:
            // The last byte differs from kOutstanding, so a waiting link that sent this message
            // instead of queueing it would be noticed.
            link->handleMessage(dataOf({0x26, 0x80, 0x01, 0x42}));
            break;
        case Stimulus::Ack0:
            fromPbx([&] { sim->sendAck0(); });
            break;
        case Stimulus::Ack1:
            fromPbx([&] { sim->sendAck1(); });
            break;
        case Stimulus::TimerExpiry:
            advanceSeconds(V24Link::kAcknowledgementSeconds);
            break;
        // An idle link has no timer running, so moving the clock would not produce the event; it
        // is handed over directly.
        case Stimulus::StrayTimerEvent: {
            FRef<FEvent> event(new FEvent());
            event->setType(TIMER_EVENT);
            link->processEvent(event.get());
            break;
        }
        case Stimulus::Nak:
            fromPbx([&] { sim->sendNak(); });
            break;
        case Stimulus::Enq:
            fromPbx([&] { sim->sendEnq(); });
            break;
        case Stimulus::DataFrame:
            fromPbx([&] { sim->sendPayload(kFromPbx); });
            break;
        case Stimulus::BadFrame:
            fromPbx([&] { sim->sendBadChecksum(kFromPbx); });
            break;
        }
    }
};

TEST_P(V24LinkStateTable, Row) {
    const Row& row = GetParam();
    if (row.waiting) {
        openWaiting(kOutstanding);
    } else {
        openIdle();
        // Without this the PBX would acknowledge the frame of the idle HandleMessage row at once,
        // and the link might be idle again before waitingAfter is checked.
        sim->setSilent(true);
    }
    // Leaves the setup frame, and in a waiting row the outstanding one, out of the comparison.
    std::size_t mark = sim->received().size();
    apply(row.stimulus);

    std::vector<Token> sent;
    for (const PbxSim::Received& item : sentSince(mark)) {
        sent.push_back(item.token);
        if (item.token == Token::Frame && row.waiting) {
            EXPECT_EQ(item.payload, kOutstanding) << "a repetition is the outstanding frame";
        }
    }
    EXPECT_EQ(sent, row.linkSends);
    EXPECT_EQ(!link->isAcknowledged(), row.waitingAfter);
    EXPECT_EQ(link->pendingCount(), row.pendingAfter);
    // An empty text means that the row makes no claim about the log, not that the log must be
    // empty.
    if (*row.linkLogLine != '\0') {
        EXPECT_TRUE(linkLog->contains(row.linkLogLine)) << row.linkLogLine;
    }
    EXPECT_EQ(lan.messages, row.passesPayload ? std::vector<Bytes>{kFromPbx} : std::vector<Bytes>{});
    EXPECT_EQ(app->exitStatus(), row.fatal ? 1 : 0);
    EXPECT_EQ(gStopRequested.load() != 0, row.fatal);
    EXPECT_EQ(sysLog->contains("(ERR0027)Dravel: problem while processing serial message. Killing process\n"),
              row.fatal);
}

// The row names become part of the test names, so they must be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Rows, V24LinkStateTable, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.name);
                         });

// --- Sending ----------------------------------------------------------------------------------

TEST_F(V24LinkTest, FramesHandedOverWhileOneIsOutstandingLeaveInOrderOneAtATime) {
    openWaiting(kOutstanding);
    link->handleMessage(dataOf({0x01}));
    link->handleMessage(dataOf({0x02}));
    EXPECT_EQ(link->pendingCount(), 2u);
    std::string twoPending =
        "RouterApplication::sendPendingMessage: There are currently 2 pending messages\n";
    // The line belongs to the moment of sending, not of queueing: two messages wait here, but it
    // may appear only after the acknowledgement below.
    EXPECT_FALSE(app->tcp->contains(twoPending));

    std::size_t mark = sim->received().size();
    // The PBX is still silent, so the test acknowledges by hand and must keep the alternation:
    // ACK0 went to the setup frame, then ACK1 to kOutstanding, ACK0 to 01 and ACK1 to 02. A wrong
    // one would make the link repeat a frame instead of sending the next.
    sim->sendAck1();
    ASSERT_TRUE(receivedCount(mark + 1));
    EXPECT_EQ(sim->received().back().payload, Bytes{0x01});
    EXPECT_TRUE(app->tcp->contains(twoPending));
    EXPECT_TRUE(serialLog->contains(twoPending));
    EXPECT_EQ(link->pendingCount(), 1u);

    sim->sendAck0();
    ASSERT_TRUE(receivedCount(mark + 2));
    EXPECT_EQ(sim->received().back().payload, Bytes{0x02});

    sim->sendAck1();
    ASSERT_TRUE(runUntil([&] { return link->isAcknowledged(); }));
    // The notice that the buffer is empty goes through the queue; one more pass delivers it if the
    // wait above ended before that.
    step(0);
    // The acknowledgements in between do not count, because another message was still waiting
    // then.
    EXPECT_EQ(app->sendBufferEmptyCount, 2) << "after the setup frame and after the last frame";
    EXPECT_EQ(sim->payloads(), (std::vector<Bytes>{{}, kOutstanding, {0x01}, {0x02}}));
}

TEST_F(V24LinkTest, SerialLogTracesEachFrameSentAndEachTokenTaken) {
    openIdle();
    link->handleMessage(dataOf(kOutstanding));
    ASSERT_TRUE(runUntil([&] { return link->isAcknowledged(); }));
    const std::vector<std::string> expected = {
        "RouterApplication::sendPendingMessage: There are currently 1 pending messages\n",
        "RouterApplication::send_V24Message sending to V24:\n" + kOutstandingFrame + "\n",
        // The frame's plain text form, which brings its own brackets.
        "RouterApplication::send_V24Message(): <<1002268001411003 fb>>\n",
        "RouterApplication::processV24message got\ttoken:TT_ACK1\n",
        "RouterApplication::processV24message got\ttoken:TT_PENDING\n",
    };
    // Whole lines are compared, newline included, but not their order. The first one says 1
    // although no other message waits: the frame about to be sent is counted too.
    for (const std::string& line : expected) {
        EXPECT_NE(std::find(serialLog->lines.begin(), serialLog->lines.end(), line), serialLog->lines.end())
            << line;
    }
}

TEST_F(V24LinkTest, AcknowledgedByARealPbxEveryFrameLeavesWithItsAlternatingAcknowledgement) {
    openIdle();
    std::vector<Bytes> payloads;
    for (std::uint8_t i = 0; i < 5; ++i) {
        // 10, 11 and 13 pass through the framing untouched.
        payloads.push_back({0x26, 0x80, 0x02, static_cast<std::uint8_t>(0x10 + i), 0x13});
        // Handed over without waiting, so the later ones queue behind the first and go out one by
        // one as the PBX answers.
        link->handleMessage(dataOf(payloads.back()));
    }
    ASSERT_TRUE(runUntil([&] { return link->isAcknowledged() && link->pendingCount() == 0; }));
    std::vector<Bytes> received = sim->payloads();
    // The first payload is the empty one of the setup frame and is left out.
    EXPECT_EQ(std::vector<Bytes>(received.begin() + 1, received.end()), payloads);
    // A wrong acknowledgement would have raised this count, so zero shows that both sides kept the
    // same alternation through all five frames.
    EXPECT_EQ(link->enquiryCount(), 0u);
}

// --- Receiving --------------------------------------------------------------------------------

TEST_F(V24LinkTest, ReceivedFramesAreAnsweredAck0Ack1Ack0AndPassedOnInOrder) {
    openIdle();
    sim->setSilent(true);
    std::size_t mark = sim->received().size();
    // The second payload contains 10 03, the pair that also ends a frame, so it arrives whole only
    // if the framing tells data from its own marks.
    std::vector<Bytes> sent = {{0x26, 0x80, 0x01, 0x01}, {0x02, 0x10, 0x03}, {0x26, 0x80, 0x01, 0x03}};
    for (const Bytes& payload : sent) {
        sim->sendPayload(payload);
    }
    ASSERT_TRUE(receivedCount(mark + 3));
    EXPECT_EQ(sim->tokens(), (std::vector<Token>{Token::Frame, Token::Ack0, Token::Ack1, Token::Ack0}));
    EXPECT_EQ(lan.messages, sent);
}

TEST_F(V24LinkTest, EnqIsAnsweredWithTheAcknowledgementSentLast) {
    openIdle();
    sim->setSilent(true);
    // In each round the frame moves the alternation on by one and the ENQ does not: it gets the
    // same acknowledgement again, and the next frame gets the other one. Frame and ENQ are sent as
    // separate reads, and the list then shows one answer to each.
    for (Token due : {Token::Ack0, Token::Ack1, Token::Ack0}) {
        std::size_t mark = sim->received().size();
        fromPbx([&] { sim->sendPayload(kFromPbx); });
        fromPbx([&] { sim->sendEnq(); });
        std::vector<Token> sent;
        for (const PbxSim::Received& item : sentSince(mark)) {
            sent.push_back(item.token);
        }
        EXPECT_EQ(sent, (std::vector<Token>{due, due})) << "the frame's acknowledgement, then the same again";
    }
}

TEST_F(V24LinkTest, GarbageOnTheLineIsDroppedAndTheNextFrameStillArrives) {
    openIdle();
    sim->sendRaw({0x41, 0x42, 0x43});
    // Waits until the garbage has been taken and logged, so that the good frame comes after it and
    // not in the same read.
    ASSERT_TRUE(runUntil([&] { return linkLog->contains("invalid token at first position"); }));
    sim->sendPayload(kFromPbx);
    ASSERT_TRUE(runUntil([&] { return !lan.messages.empty(); }));
    EXPECT_EQ(lan.messages, std::vector<Bytes>{kFromPbx});
}

// One way the exchange can go after the PBX's setup frame. The first three flags choose what
// happens; the last two say what the link must make of it.
struct SetupWhileWaiting {
    const char* what;
    bool dueAck0;    // the outstanding frame is the second data frame, due ACK0
    bool lateAnswer; // the PBX's answer to the frame follows its setup frame in the same write
    bool answerAck1; // the PBX's answer to the link's ENQ
    bool sentAgain;  // the outstanding frame goes again
    bool maybeTwice; // ... and is counted as possibly duplicated, with its line
};

// The setup frame of a PBX may mean that it restarted and forgot the frame it was given, or not:
// the link acknowledges it and, once the answer to the frame has come or its time is up, asks
// with ENQ which acknowledgement the PBX gave last. Due ACK0, that answer shows whether the frame
// was taken; due ACK1 it cannot, and the frame goes again, counted as one the PBX may now hold
// twice.
TEST_F(V24LinkTest, SetupFrameFromThePbxWhileAFrameIsOutstandingIsAnsweredByAskingWithEnq) {
    // With ACK0 due, the frame before got ACK1. An ACK1 to the ENQ therefore shows that the
    // outstanding frame was not taken, and it goes again without being counted as a possible
    // duplicate.
    const SetupWhileWaiting cases[] = {
        {"due ACK0, answered ACK0: taken", true, false, false, false, false},
        {"due ACK0, answered ACK1: not taken", true, true, true, true, false},
        {"due ACK1, answered ACK1: taken, or forgotten by a restart", false, true, true, true, true},
        {"due ACK1, answered ACK0: not taken, or taken after a restart", false, false, false, true, true},
    };
    for (const SetupWhileWaiting& c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp() has already started one link, and each case needs new logs, new counts and a new
        // alternation.
        TearDown();
        start("hicom150");
        openIdle();
        // The setup frame took ACK0 and this message takes ACK1, so the next one is due ACK0.
        // Without it, kOutstanding would be due ACK1.
        if (c.dueAck0) {
            link->handleMessage(dataOf({0x01}));
            ASSERT_TRUE(runUntil([&] { return link->isAcknowledged(); }));
        }
        sim->setSilent(true);
        link->handleMessage(dataOf(kOutstanding));
        ASSERT_TRUE(
            runUntil([&] { return !sim->payloads().empty() && sim->payloads().back() == kOutstanding; }));
        std::size_t mark = sim->received().size();
        // An empty payload is what makes a setup frame.
        Bytes setup = sim->frameOf({});
        if (c.lateAnswer) {
            // The frame's own answer, late: it tells nothing once the setup frame came.
            Bytes answer = {0x10, c.dueAck0 ? std::uint8_t(0x30) : std::uint8_t(0x31)};
            setup.insert(setup.end(), answer.begin(), answer.end());
        }
        fromPbx([&] { sim->sendRaw(setup); });
        std::vector<Token> sent;
        for (const PbxSim::Received& item : sentSince(mark)) {
            sent.push_back(item.token);
        }
        // Without the late answer the link first sends only its ACK0 and leaves the PBX the rest
        // of the acknowledgement time. The ENQ comes when that is up; mark + 1 skips the ACK0 that
        // is already in the list.
        if (!c.lateAnswer) {
            EXPECT_EQ(sent, std::vector<Token>{Token::Ack0}) << "no ENQ while the frame's answer may come";
            advanceSeconds(V24Link::kAcknowledgementSeconds);
            for (const PbxSim::Received& item : sentSince(mark + 1)) {
                sent.push_back(item.token);
            }
        }
        EXPECT_EQ(sent, (std::vector<Token>{Token::Ack0, Token::Enq}));
        EXPECT_TRUE(
            linkLog->contains("RouterApplication : Got empty message from V24 (setup ?) => ignoring\n"));
        EXPECT_EQ(app->setupFrameCount, 1) << "the LAN side drops the fragments it was joining";

        mark = sim->received().size();
        fromPbx([&] { c.answerAck1 ? sim->sendAck1() : sim->sendAck0(); });
        std::vector<PbxSim::Received> again = sentSince(mark);
        ASSERT_EQ(again.size(), c.sentAgain ? 1u : 0u);
        if (c.sentAgain) {
            EXPECT_EQ(again[0].payload, kOutstanding);
            // The PBX takes it with the acknowledgement after the one it answered.
            fromPbx([&] { c.answerAck1 ? sim->sendAck0() : sim->sendAck1(); });
        }
        // Holds in both kinds of case: either the answer to the ENQ settled the frame, or the
        // repetition was acknowledged just above.
        EXPECT_TRUE(link->isAcknowledged());
        EXPECT_EQ(link->possiblyDuplicatedFrames(), c.maybeTwice ? 1 : 0);
        EXPECT_EQ(sysLog->contains("(WRN0071)Dravel: the PBX started its link anew before it acknowledged a "
                                   "message; the message is sent again and may reach the PBX twice\n"),
                  c.maybeTwice);
        EXPECT_TRUE(lan.messages.empty());
        EXPECT_EQ(app->exitStatus(), 0);
    }
}

// --- Faults -----------------------------------------------------------------------------------

TEST_F(V24LinkTest, WrongAcknowledgementRepeatsTheFrameAndTheThirdOneEndsTheProgram) {
    openWaiting(kOutstanding);
    // ACK1 is due, so each ACK0 is wrong, sends the frame again and raises the count: 1, then 2.
    // The third finds the two tries used up and ends the program instead of sending once more.
    for (int repetition = 1; repetition <= 2; ++repetition) {
        std::size_t mark = sim->received().size();
        sim->sendAck0();
        ASSERT_TRUE(receivedCount(mark + 1));
        EXPECT_EQ(sim->received().back().payload, kOutstanding);
        EXPECT_EQ(link->enquiryCount(), static_cast<std::uint32_t>(repetition));
        EXPECT_EQ(app->exitStatus(), 0);
    }
    sim->sendAck0();
    ASSERT_TRUE(runUntil([&] { return app->exitStatus() == 1; }));
    EXPECT_TRUE(
        linkLog->contains("(ASSERTION FAILED) RouterApplication::processV24message: _lastV24Message (" +
                          kOutstandingFrame + ") NOT acknowledged after 2 enquiries\n"));
    EXPECT_TRUE(
        sysLog->contains("(ERR0027)Dravel: problem while processing serial message. Killing process\n"));
    EXPECT_TRUE(linkLog->contains("(ASSERTION FAILED) RouterApplication::processEvent:Got a problem while "
                                  "processEvent\nKilling Process..."));
    EXPECT_NE(gStopRequested.load(), 0) << "the loop is asked to stop, so the program really ends";
}

TEST_F(V24LinkTest, RightAcknowledgementAfterARepetitionStartsTheCountAgain) {
    openWaiting(kOutstanding);
    std::size_t mark = sim->received().size();
    sim->sendAck0();
    ASSERT_TRUE(receivedCount(mark + 1));
    // This is still the acknowledgement due: a repetition does not move the alternation.
    sim->sendAck1();
    ASSERT_TRUE(runUntil([&] { return link->isAcknowledged(); }));
    EXPECT_EQ(link->enquiryCount(), 0u);
}

TEST_F(V24LinkTest, UnansweredFrameGetsEnqAt20And40SecondsAndTheLinksAreResetAt60) {
    openWaiting(kOutstanding);
    link->handleMessage(dataOf({0x01}));
    std::size_t mark = sim->received().size();
    for (std::uint32_t enquiry = 1; enquiry <= 2; ++enquiry) {
        // Stopping 0.1 s short and then going the rest checks both sides of the limit. The steps
        // add up to 20, 40 and 60 seconds, so the time runs anew from each ENQ, and the third
        // expiry resets the links.
        advanceSeconds(19.9);
        EXPECT_EQ(link->enquiryCount(), enquiry - 1) << "not before 20 seconds";
        advanceSeconds(0.1);
        EXPECT_EQ(link->enquiryCount(), enquiry);
        ASSERT_TRUE(receivedCount(mark + enquiry));
        EXPECT_EQ(sim->received().back().token, Token::Enq);
    }
    advanceSeconds(19.9);
    EXPECT_EQ(app->resetCount, 0);
    advanceSeconds(0.1);
    EXPECT_EQ(app->resetCount, 1);
    EXPECT_TRUE(linkLog->contains("(ASSERTION FAILED) RouterApplication::processEvent: _lastV24Message (" +
                                  kOutstandingFrame +
                                  ") NOT acknowledged after 2 enquiries\nClosing V24-connection...\n"));
    EXPECT_FALSE(link->hasDevice());
    EXPECT_EQ(link->pendingCount(), 0u) << "pending frames are dropped with the reset";
    // The operator's line counts the outstanding frame (9 bytes) and the pending one (6 bytes).
    EXPECT_TRUE(
        sysLog->contains("(ERR0070)Dravel: the PBX did not acknowledge a frame within 60 seconds (ENQ "
                         "after 20 and 40 seconds), resetting the links and closing the TCP-client "
                         "connection; messages for the PBX dropped: 2 (15 bytes), 1 of them sent "
                         "but not acknowledged\n"));
    // After the reset no frame is outstanding, so the link counts as acknowledged although the PBX
    // never answered.
    EXPECT_TRUE(link->isAcknowledged());
    EXPECT_EQ(app->exitStatus(), 0) << "a reset, not the end of the program";
}

class V24LinkTimeOutTest : public V24LinkTest {
protected:
    // The PBX sends a frame of its own every 6 seconds; the outstanding frame is chased with ENQ
    // 20 seconds after it went out all the same.
    void expectEnqTwentySecondsAfterTheSend() {
        // Three times 6 s makes 18, and 1.9 more makes 19.9, just short of the limit. If a
        // received frame started the timer again, the ENQ would not be due until 20 s after the
        // last of them, and the check at 20 s would fail.
        for (int i = 0; i < 3; ++i) {
            advanceSeconds(6);
            fromPbx([&] { sim->sendPayload(kFromPbx); });
        }
        advanceSeconds(1.9);
        EXPECT_EQ(link->enquiryCount(), 0u) << "not before 20 seconds";
        advanceSeconds(0.1);
        EXPECT_EQ(link->enquiryCount(), 1u);
        ASSERT_TRUE(runUntil([&] { return sim->tokens().back() == Token::Enq; }));
        EXPECT_EQ(lan.messages.size(), 3u);
    }
};

TEST_F(V24LinkTimeOutTest, DataFrameTimesOutFromItsLastSendWhateverThePbxSaysMeanwhile) {
    openWaiting(kOutstanding);
    expectEnqTwentySecondsAfterTheSend();
}

TEST_F(V24LinkTimeOutTest, SetupFrameWithItsAcknowledgementLostIsChasedLikeAnyFrame) {
    // Silent before open(), unlike in openIdle(), so that the setup frame itself stays unanswered.
    sim->setSilent(true);
    link->open();
    ASSERT_TRUE(receivedCount(1));
    expectEnqTwentySecondsAfterTheSend();
    sim->sendAck0(); // the acknowledgement that was lost, given again on ENQ
    ASSERT_TRUE(runUntil([&] { return link->isAcknowledged(); }));
    link->handleMessage(dataOf(kOutstanding));
    // The frame goes out at once, which shows that the link is idle after the late ACK0. The PBX
    // is still silent, so only the arrival is awaited.
    ASSERT_TRUE(runUntil([&] { return sim->payloads().back() == kOutstanding; }));
}

// Tokens after an ENQ, a NAK or a damaged frame in the same read are answered at once: the PBX
// waits for those answers and sends nothing more meanwhile.
TEST_F(V24LinkTest, EveryTokenOfOneReadIsTakenAtOnce) {
    openIdle();
    sim->setSilent(true);
    Bytes damaged = sim->frameOf(kFromPbx);
    // Turning over all bits of the last byte makes sure that it no longer fits the frame.
    damaged.back() ^= 0xff;
    struct Case {
        Bytes leading;
        std::vector<Token> answers; // to the leading token and to the frame after it
    };
    // Nothing was received before the first case: ENQ is answered with ACK1, the frame with ACK0.
    const Case cases[] = {{sim->enqFrame(), {Token::Ack1, Token::Ack0}},
                          {{0x15}, {Token::Ack1}}, // a stray NAK: logged and ignored
                          {damaged, {Token::Nak, Token::Ack0}}};
    for (const Case& c : cases) {
        std::size_t mark = sim->received().size();
        std::size_t passed = lan.messages.size();
        Bytes both = c.leading;
        Bytes frame = sim->frameOf(kFromPbx);
        both.insert(both.end(), frame.begin(), frame.end());
        // Both go out in one write, so that the second token is already there when the link deals
        // with the first.
        sim->sendRaw(both);
        ASSERT_TRUE(runUntil([&] { return lan.messages.size() > passed; })) << "the frame is passed on";
        std::vector<Token> sent;
        for (const PbxSim::Received& item : sentSince(mark)) {
            sent.push_back(item.token);
        }
        EXPECT_EQ(sent, c.answers);
    }
    EXPECT_EQ(app->exitStatus(), 0);
    EXPECT_TRUE(linkLog->contains("_lastV24Message is empty, but got NAK; ignoring\n"));
}

TEST_F(V24LinkTest, EmptyMessageFromTheLanIsDroppedNotSentAsASetupFrame) {
    openIdle();
    std::size_t mark = sim->received().size();
    link->handleMessage(dataOf({}));
    link->handleMessage(dataOf({0x01}));
    // Two payloads are the setup frame and 01. Had the empty message been sent, it would look like
    // a second setup frame, and the total below would be one higher.
    ASSERT_TRUE(runUntil([&] { return sim->payloads().size() == 2; }));
    EXPECT_EQ(sim->payloads().back(), (Bytes{0x01}));
    EXPECT_EQ(sim->received().size(), mark + 1);
    EXPECT_TRUE(
        sysLog->contains("Dravel: empty message from the CSTA client dropped; it is not sent to the PBX\n"));
}

TEST_F(V24LinkFixture, PendingFramesBeyondWriteBufferCapacityCloseTheClient) {
    // A frame of one byte is 6 bytes on the line: two fit, the third does not.
    start("hicom150", {{"writeBufferCapacity", FNumber::numberWithInt(16)}});
    openWaiting(kOutstanding);
    // The first two take 6 + 6 = 12 of the 16 bytes, and a third would make 18. The outstanding
    // frame does not count: with its 9 bytes even the second message would have no room.
    for (std::uint8_t payload : {0x01, 0x02, 0x03}) {
        link->handleMessage(dataOf({payload}));
    }
    EXPECT_EQ(link->pendingCount(), 2u);
    EXPECT_EQ(app->closeClientCount, 1);
    EXPECT_TRUE(
        sysLog->contains("Dravel: 2 pending messages (12 bytes) wait for the PBX, no room for one of 6 "
                         "bytes (writeBufferCapacity 16): message dropped, closing TCP-client "
                         "connection\n"));
    // kOutstanding arrived while the PBX was silent, so it is acknowledged by hand; the PBX
    // answers the frames after it by itself.
    sim->setSilent(false);
    sim->sendAck1();
    ASSERT_TRUE(runUntil([&] { return link->pendingCount() == 0 && link->isAcknowledged(); }));
    std::vector<Bytes> payloads = sim->payloads();
    EXPECT_EQ(payloads.back(), (Bytes{0x02})) << "the rest is flushed";
    EXPECT_EQ(std::count(payloads.begin(), payloads.end(), Bytes{0x03}), 0) << "the one without room is not";
}

// A device that hangs up (a USB adapter pulled) is closed at once with a line; the messages wait.
// The name is tried again after 1 s and then at doubled intervals; once a device is there the link
// starts anew with the setup frame, and the frame that was outstanding goes again, counted.
TEST_F(V24LinkTest, DeviceThatHangsUpIsOpenedAgainOnABackOffAndTheLinkGoesOn) {
    openWaiting(kOutstanding);
    link->handleMessage(dataOf({0x01}));
    // Kept because the PBX is replaced below, and its device path with it.
    const std::string gone = sim->devicePath();
    sim->hangUp();
    ASSERT_TRUE(runUntil([&] { return !link->hasDevice(); }));
    EXPECT_TRUE(sysLog->contains("(WRN0072)Dravel: serial device " + gone));
    EXPECT_TRUE(sysLog->contains("; it is closed and opened again after 1 s, then at growing intervals up to "
                                 "30 s until it is back; messages for the PBX wait for it\n"));
    EXPECT_EQ(app->resetCount, 0);
    EXPECT_EQ(link->pendingCount(), 1u);
    // Nothing under the name at 1, 3 and 7 seconds; the next try is 8 seconds later.
    advanceSeconds(1);
    advanceSeconds(2);
    advanceSeconds(4);
    sim = std::make_unique<PbxSim>(PbxSim::Variant::Hicom150);
    // The link reads the name again at each try, so a device that comes back under another name is
    // found once the setting says so.
    setSetting("serialDevice", text(sim->devicePath()));
    // The tries come after 1, 2, 4 and then 8 seconds. 7.9 is just short of the fourth, and the
    // next 0.1 reaches it.
    advanceSeconds(7.9);
    EXPECT_FALSE(link->hasDevice());
    advanceSeconds(0.1);
    ASSERT_TRUE(link->hasDevice());
    EXPECT_TRUE(sysLog->contains("Dravel: serial device " + sim->devicePath() + " is back\n"));
    ASSERT_TRUE(runUntil([&] { return link->isAcknowledged() && link->pendingCount() == 0; }));
    // The new PBX has a list of its own, so this is only what came after the return: setup frame,
    // the repeated frame, then the one that had waited.
    EXPECT_EQ(sim->payloads(), (std::vector<Bytes>{{}, kOutstanding, {0x01}}));
    EXPECT_EQ(link->possiblyDuplicatedFrames(), 1);
    EXPECT_TRUE(
        sysLog->contains("(WRN0073)Dravel: a message was not acknowledged before the serial device went "
                         "away; it is sent again and may reach the PBX twice\n"));
    EXPECT_EQ(app->resetCount, 0);
    EXPECT_EQ(app->exitStatus(), 0);
}

TEST_F(V24LinkTest, TimeOutsAndWrongAcknowledgementsShareOneCount) {
    openWaiting(kOutstanding);
    std::size_t mark = sim->received().size();
    // The expiry is the first try and the wrong ACK0 below the second, so one more wrong answer
    // ends the program. With separate counts it would only be the second of its kind.
    advanceSeconds(V24Link::kAcknowledgementSeconds);
    ASSERT_TRUE(receivedCount(mark + 1));
    ASSERT_EQ(sim->received().back().token, Token::Enq);
    mark = sim->received().size();
    sim->sendAck0();
    ASSERT_TRUE(receivedCount(mark + 1));
    EXPECT_EQ(sim->received().back().payload, kOutstanding) << "the second try";
    EXPECT_EQ(app->exitStatus(), 0);
    sim->sendAck0();
    ASSERT_TRUE(runUntil([&] { return app->exitStatus() == 1; })) << "the third try is one too many";
}

TEST_F(V24LinkTest, EnqAnsweredAfterATimeOutLetsTheFrameThrough) {
    openWaiting(kOutstanding);
    advanceSeconds(V24Link::kAcknowledgementSeconds);
    ASSERT_EQ(link->enquiryCount(), 1u);
    sim->sendAck1(); // the PBX answers the ENQ with the acknowledgement that was lost
    ASSERT_TRUE(runUntil([&] { return link->isAcknowledged(); }));
    EXPECT_EQ(link->enquiryCount(), 0u);
    // Three times the limit would be enough for two ENQs and a reset if the timer still ran.
    advanceSeconds(V24Link::kAcknowledgementSeconds * 3);
    EXPECT_EQ(app->resetCount, 0) << "the timer stopped with the acknowledgement";
}

TEST_F(V24LinkTest, SetupFrameSeenDamagedByThePbxIsSentAgain) {
    sim->setSilent(true);
    link->open();
    ASSERT_TRUE(receivedCount(1));
    const Bytes setup;
    // A NAK and a wrong acknowledgement both make the link repeat the setup frame, for which ACK0
    // is right. Two rounds are the most that fit, since a third failure would end the program.
    for (Stimulus damaged : {Stimulus::Nak, Stimulus::Ack1}) {
        std::size_t mark = sim->received().size();
        damaged == Stimulus::Nak ? sim->sendNak() : sim->sendAck1();
        ASSERT_TRUE(receivedCount(mark + 1));
        EXPECT_EQ(sim->received().back().token, Token::Frame);
        EXPECT_EQ(sim->received().back().payload, setup);
        EXPECT_EQ(app->exitStatus(), 0);
    }
    sim->sendAck0();
    ASSERT_TRUE(runUntil([&] { return link->isAcknowledged(); }));
    link->handleMessage(dataOf(kOutstanding));
    // Four tokens: the setup frame three times and then the data frame.
    ASSERT_TRUE(receivedCount(4));
    sim->sendAck1();
    ASSERT_TRUE(runUntil([&] { return link->isAcknowledged(); }));
    EXPECT_EQ(sim->payloads(), (std::vector<Bytes>{setup, setup, setup, kOutstanding}));
}

TEST_F(V24LinkTest, ReopenedAfterAResetTheLinkStartsAfresh) {
    openWaiting(kOutstanding);
    // Unlike a device that hangs up, a reset forgets the outstanding frame: after the new setup
    // frame only the new message reaches the PBX.
    link->reinit();
    EXPECT_FALSE(link->hasDevice());
    sim->setSilent(false);
    // Starts the list anew so that the count of two below means the frames after the reset.
    // sentSince() does not work from here on, as it compares with the log, which keeps its lines.
    sim->clearReceived();
    link->open();
    ASSERT_TRUE(runUntil([&] { return link->isAcknowledged(); }));
    link->handleMessage(dataOf({0x01}));
    ASSERT_TRUE(runUntil([&] { return link->isAcknowledged() && sim->payloads().size() == 2; }));
    EXPECT_EQ(sim->payloads(), (std::vector<Bytes>{{}, {0x01}}));
}

TEST_F(V24LinkTest, ShutDownLinkIgnoresTheDeviceAndDropsPendingFrames) {
    openWaiting(kOutstanding);
    link->handleMessage(dataOf({0x01}));
    link->shutdown();
    EXPECT_EQ(link->pendingCount(), 0u);
    EXPECT_FALSE(link->hasDevice());
    FRef<FEvent> event(new FEvent());
    event->setType(TIMER_EVENT);
    link->processEvent(event.get());
    // An idle link that is still in use would log the stray timer event, as the IdleTimerIsIgnored
    // row shows, so the missing line tells the two apart.
    EXPECT_FALSE(linkLog->contains("TIMER_EVENT")) << "events are ignored once shut down";
}

// A read completion without data (the device has gone) ends the use of the device; completions
// of other objects and other notifications are not the link's.
struct ReadCompletionCase {
    const char* name;
    const char* notification;
    bool fromDevice;
    bool deviceGone;
};

class V24LinkReadCompletion : public V24LinkFixture,
                              public ::testing::WithParamInterface<ReadCompletionCase> {
protected:
    void SetUp() override { start("hicom150"); }
};

TEST_P(V24LinkReadCompletion, EmptyDataFromTheDeviceClosesIt) {
    const ReadCompletionCase& item = GetParam();
    openWaiting(kOutstanding);
    link->handleMessage(dataOf({0x01}));
    // Data of length zero under the usual key is how a read reports that the device has no more to
    // give.
    FRef<FData> empty(new FData());
    FRef<FMutableDictionary> userInfo(new FMutableDictionary());
    userInfo->setObjectForKey(empty.get(), text("FFileHandleNotificationDataItem"));
    // When the sender is to be a stranger, the empty data object serves as one. The cast gives
    // both branches the same type.
    FObject* sender = item.fromDevice ? static_cast<FObject*>(link->device()) : empty.get();
    link->perform(text("performNotification"),
                  FNotification::notificationWithName(text(item.notification), sender, userInfo.get()));

    EXPECT_EQ(link->hasDevice(), !item.deviceGone);
    // Holds in all cases: the loss of the device does not drop what waits, and the outstanding
    // frame is not part of this count.
    EXPECT_EQ(link->pendingCount(), 1u) << "the messages wait for the device";
    EXPECT_EQ(sysLog->contains("(WRN0072)Dravel: serial device " + sim->devicePath() +
                               " reported the end of its data; it is closed and opened again after 1 s"),
              item.deviceGone);
    EXPECT_EQ(linkLog->contains(
                  "(ASSERTION FAILED) RouterApplication::processEvent: Got empty data on V24 Socket\n"),
              item.deviceGone);
    EXPECT_EQ(app->exitStatus(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, V24LinkReadCompletion,
    ::testing::Values(
        ReadCompletionCase{"FromTheDevice", "FFileHandleReadCompletionNotification", true, true},
        ReadCompletionCase{"FromAnotherObject", "FFileHandleReadCompletionNotification", false, false},
        ReadCompletionCase{"OtherName", "V24SendBufferEmpty", true, false}),
    [](const ::testing::TestParamInfo<ReadCompletionCase>& info) { return std::string(info.param.name); });

TEST_F(V24LinkTest, ReadReportOfASocketIsTakenAndLogged) {
    SocketPair pair;
    ASSERT_NE(pair.a, -1);
    // A socket that reports to the link but is not its device. The link must still read it, or the
    // unread bytes would be reported again and again.
    FRef<FSocket> stranger(new FSocket(pair.a, link.get()));
    ASSERT_EQ(platform::sendTo(pair.b, "xy", 2), 2);
    ASSERT_EQ(stranger->watchForRead(0), 0);
    std::string line = std::string("(ASSERTION FAILED) RouterApplication::processEvent:Got SOCKET_NOTIFY for "
                                   "unknown fd ") +
                       stranger->description()->cString() + "\n";
    ASSERT_TRUE(runUntil([&] { return linkLog->contains(line); }));
    char rest;
    // Needed before the read below, which would otherwise block on a socket that has been emptied.
    ASSERT_TRUE(platform::setNonBlocking(pair.a));
    EXPECT_EQ(platform::receiveFrom(pair.a, &rest, 1), -1) << "the bytes were read";
    stranger->close();
    // The socket object has closed the descriptor; the pair must not keep its number and close it
    // a second time.
    pair.a = -1;
}

TEST_F(V24LinkTest, UnknownEventIsReported) {
    FRef<FEvent> event(new FEvent());
    event->setType(CONNECT_NOTIFY);
    link->processEvent(event.get());
    EXPECT_TRUE(linkLog->contains("(ASSERTION FAILED) Link::processEvent:Got an unknown  event\n"));
}

// --- The device -------------------------------------------------------------------------------

struct LinkedPbxCase {
    const char* linkedPbx;
    const char* tokenizer;
};

// Has no SetUp(), because the name of the PBX comes from the parameter and start() needs it before
// the link is made.
class V24LinkLinkedPbx : public V24LinkFixture, public ::testing::WithParamInterface<LinkedPbxCase> {};

TEST_P(V24LinkLinkedPbx, FramesFollowTheLinkedPbxRespectingCase) {
    // The same name chooses the link's tokenizer and the variant of the simulated PBX. Both could
    // be wrong in the same way and still understand each other, so the class name is checked as
    // well.
    start(GetParam().linkedPbx);
    EXPECT_STREQ(link->tokenizer()->className()->cString(), GetParam().tokenizer);
    openIdle();
    // 11 and 13 are escaped in the A6 form only; a PBX of the other form would refuse the frame.
    Bytes payload = {0x26, 0x80, 0x03, 0x10, 0x11, 0x13};
    link->handleMessage(dataOf(payload));
    ASSERT_TRUE(runUntil([&] { return link->isAcknowledged() && sim->payloads().size() == 2; }));
    EXPECT_EQ(sim->payloads().back(), payload);
    sim->sendPayload(payload);
    ASSERT_TRUE(runUntil([&] { return !lan.messages.empty(); }));
    EXPECT_EQ(lan.messages.back(), payload);
}

INSTANTIATE_TEST_SUITE_P(Values, V24LinkLinkedPbx,
                         ::testing::Values(LinkedPbxCase{"hicom150", "BSCTokenizer"},
                                           LinkedPbxCase{"Hicom150", "A6BSCTokenizer"},
                                           LinkedPbxCase{"a6", "A6BSCTokenizer"}),
                         [](const ::testing::TestParamInfo<LinkedPbxCase>& info) {
                             return std::string(info.param.linkedPbx);
                         });

// The settings as written, followed by what the link must open with. They differ where a value is
// not known: rate 12345 opens at 9600 and parity "mark" as none.
struct LineCase {
    const char* name;
    int baudRate;
    int dataBits;
    const char* parity;
    int stopBits;
    std::uint32_t openedBaudRate;
    platform::SerialParity openedParity;
};

class V24LinkLineSettings : public V24LinkFixture, public ::testing::WithParamInterface<LineCase> {};

TEST_P(V24LinkLineSettings, DeviceIsOpenedWithTheSettings) {
    const LineCase& line = GetParam();
    start("hicom150", {{"baudRate", FNumber::numberWithInt(line.baudRate)},
                       {"dataBits", FNumber::numberWithInt(line.dataBits)},
                       {"parity", text(line.parity)},
                       {"stopBits", FNumber::numberWithInt(line.stopBits)}});
    openIdle();
    // A pseudo-terminal keeps the rate and the stop bits; it always reports 8 data bits without
    // parity, so those are taken from what the link configured.
    PseudoTerminal::LineSettings opened = sim->lineSettings();
    EXPECT_EQ(opened.baudRate, line.openedBaudRate);
    EXPECT_EQ(opened.stopBits, line.stopBits);
    const platform::SerialSettings& configured = link->lineSettings();
    EXPECT_EQ(configured.baudRate, line.openedBaudRate);
    EXPECT_EQ(configured.dataBits, line.dataBits);
    EXPECT_EQ(configured.parity, line.openedParity);
    EXPECT_EQ(configured.stopBits, line.stopBits);
    auto* baudRate = dynamic_cast<FNumber*>(gSettings->objectForCStringKey("baudRate"));
    ASSERT_NE(baudRate, nullptr);
    // The link writes the rate it really uses back into the settings, so after a start with 12345
    // the setting reads 9600.
    EXPECT_EQ(static_cast<unsigned>(baudRate->intValue()), line.openedBaudRate);
    EXPECT_TRUE(sysLog->contains("Dravel Serial Device initialized.\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Values, V24LinkLineSettings,
    ::testing::Values(
        LineCase{"UnknownRateOpensAt9600", 12345, 8, "none", 1, 9600, platform::SerialParity::none},
        LineCase{"Rate19200SevenOddTwo", 19200, 7, "odd", 2, 19200, platform::SerialParity::odd},
        LineCase{"Rate115200EightEvenOne", 115200, 8, "even", 1, 115200, platform::SerialParity::even},
        LineCase{"OtherParityIsNone", 300, 7, "mark", 2, 300, platform::SerialParity::none}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST_F(V24LinkFixture, DeviceThatRefusesTheLineSettingsIsUsedAnyway) {
    start("hicom150");
    // Replaces the path that start() put in; it takes effect because the device is opened only in
    // open().
    setSetting("serialDevice", text(kNoSerialPort)); // opens, but is no serial port
    link->open();
    EXPECT_TRUE(linkLog->contains("RouterApplication::init_serial_device()\n"));
    EXPECT_TRUE(linkLog->contains("RouterApplication::init_serial_device(): SetCommState() failed, error = " +
                                  std::to_string(kNoSerialPortError) + "\n"));
    // Only the settings failed, not the opening, so the link keeps the device and reports it as
    // initialized.
    EXPECT_TRUE(link->hasDevice());
    EXPECT_FALSE(sysLog->contains("(ERR0021)"));
    EXPECT_TRUE(sysLog->contains("Dravel Serial Device initialized.\n"));
}

// The application closes the client and resets the links when open leaves the link without a
// device; the link itself reports only what happened and sends nothing.
TEST_F(V24LinkFixture, MissingDeviceIsReportedWithoutSuccessLineAndNothingIsSent) {
    start("hicom150", {}, false);
    link->open();
    EXPECT_TRUE(sysLog->contains(std::string("(ERR0021)Dravel: Could not open serial device ") +
                                 kMissingDevice + ": -1 = " + kMissingDeviceText + " \n"));
    EXPECT_FALSE(sysLog->contains("Dravel Serial Device initialized.\n"));
    // Shows that open() stops after the failure and does not go on to send a setup frame without a
    // device.
    EXPECT_FALSE(linkLog->contains("no v24Socket"));
    EXPECT_FALSE(link->hasDevice());
    EXPECT_TRUE(link->isAcknowledged()) << "no setup frame is outstanding, so no timer runs";
}

} // namespace
