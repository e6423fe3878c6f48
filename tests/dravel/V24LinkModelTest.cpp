// The V.24 link against a model PBX over every interleaving of the PBX's behaviour up to a depth.
//
// The link is the real one with its line in memory, its acknowledgement timer on the test clock.
// The model PBX reads what the link writes in order, as a real station does. At each step it may
// answer the frame or ENQ at the head of what it read (a frame: right, with the wrong - its last -
// acknowledgement, with the acknowledgement lost, with the acknowledgement held back and sent after
// its next output of its own, or NAK; an ENQ: with its last acknowledgement, or lost), send ENQ,
// send its setup frame after a restart (it forgets a frame it took without acknowledging it and
// counts anew) or without one, send a data frame of its own (stop and wait: it repeats the frame on
// a wrong acknowledgement or NAK), send line noise, or stay silent until the link's time-out. A
// time-out means the answer was lost: the PBX answers within 20 seconds, so the timer fires only
// when everything asked has been answered.
//
// Each sequence is run from the start on a new link, checked after every step, and then followed
// by a PBX that answers everything right, after which every message must have arrived.

#include "app/FApplication.h"
#include "dravel/BSCTokenizer.h"
#include "relay/LinkLayer.h"
#include "dravel/V24Link.h"
#include "dravel/V24LinkOwner.h"
#include "events/FNotification.h"
#include "events/FNotificationQueue.h"
#include "events/FdEventLoop.h"
#include "foundation/FData.h"
#include "foundation/FDictionary.h"
#include "foundation/FLog.h"
#include "foundation/FString.h"
#include "platform/Clock.h"
#include "tests/dravel/LoopTestSupport.h"
#include "tests/dravel/StageTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

std::int64_t gMillis = 0;

std::int64_t modelClock() {
    return gMillis;
}

// Keeps the operator lines that carry a code; every other line is dropped unformatted, so that a
// run costs little.
template <class Base> class CodeLineLog : public Base {
public:
    bool logWithArguments(bool, const char* format, va_list arguments) override {
        if (std::strncmp(format, "(ERR", 4) == 0 || std::strncmp(format, "(WRN", 4) == 0) {
            char text[512];
            std::vsnprintf(text, sizeof text, format, arguments);
            lines.emplace_back(text);
        }
        return true;
    }

    bool has(const char* start) const {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.rfind(start, 0) == 0; });
    }

    std::vector<std::string> lines;

protected:
    ~CodeLineLog() override = default;
};

enum class Event : std::uint8_t {
    Right,
    Wrong,
    Lose,
    Late,
    Nak,
    AnswerEnq,
    LoseEnqAnswer,
    Enq,
    SetupRestart,
    SetupKeep,
    Data,
    Noise,
    TimeOut,
    Client, // the client hands over its next message
};

const char* nameOf(Event event) {
    static const char* const names[] = {
        "right", "wrong",         "lose",       "late", "nak",   "answer-enq", "lose-enq-answer",
        "enq",   "setup-restart", "setup-keep", "data", "noise", "time-out",   "client"};
    return names[static_cast<int>(event)];
}

// How much of each spontaneous output one sequence may hold.
struct Limits {
    int depth;
    int messages;          // client messages handed over after the link opened
    int laterMessages = 0; // more, each handed over as an event of the sequence
    int setups = 2;
    int dataFrames = 2;
    int noise = 1;
    int enqs = 1;
};

// What the link wrote, as the PBX reads it.
struct FromLink {
    int token;
    Bytes payload;
};

// The link with its line in memory: what it writes is kept for the PBX.
class ModelLink : public V24Link {
public:
    using V24Link::V24Link;

    Bytes written;

protected:
    ~ModelLink() override = default;

    bool openDevice() override { return true; }
    void writeToDevice(FData* frame) override {
        written.insert(written.end(), frame->bytes(), frame->bytes() + frame->length());
    }
};

// One run: a new link, the model PBX and what both have done.
struct World {
    FRef<ModelLink> link;
    stagetest::Collector lan;
    FRef<BSCTokenizer> reader{new BSCTokenizer()};
    FRef<BSCTokenizer> framer{new BSCTokenizer()};
    std::deque<FromLink> input;
    Bytes toLink;
    bool lastAckWas1 = true; // a PBX that has taken nothing answers ENQ with ACK1
    std::optional<bool> heldAck;
    std::vector<Bytes> delivered;         // payloads taken, setup frames aside, in order
    std::vector<std::size_t> unconfirmed; // delivered without an acknowledgement sent since
    std::optional<Bytes> ownOutstanding;
    bool ownExpectAck1 = false;
    // For each answer due from the link, the number of the own frame it is about (0: none, an ENQ
    // sent while none was outstanding); the link answers everything, so they match in order.
    std::deque<int> ownAsked;
    int ownNumber = 0;
    int ownSent = 0;
    std::size_t ownConfirmed = 0; // own data frames the link acknowledged right
    std::vector<Bytes> ownPayloads;
    int setups = 0;
    int dataFrames = 0;
    int noise = 0;
    int enqs = 0;
    int handedOver = 0;
    bool ended = false; // the link reset the links or ended the program
    std::string failure;
};

Bytes messagePayload(int i) {
    return {0x26, 0x80, 0x01, static_cast<std::uint8_t>(0x40 + i)};
}

Bytes ownPayload(int i) {
    return {0x26, 0x80, 0x01, static_cast<std::uint8_t>(0x70 + i)};
}

Bytes bytesOf(FData* data) {
    return data == nullptr ? Bytes{} : Bytes(data->bytes(), data->bytes() + data->length());
}

class ModelRouter : public FApplication, public V24LinkOwner {
public:
    explicit ModelRouter(FEventLoop* loop) : FApplication(loop, false) {}

    FObject* applicationObject() override { return this; }
    FLog* tcpLog() override { return nullptr; }
    void closeClient() override {}
    void resetLinks() override {
        world->ended = true;
        world->link->reinit();
    }
    void setupFrameReceived() override {}
    void stopAfterFault() override {
        world->ended = true;
        // What the program does on its way out.
        world->link->shutdown();
    }

    World* world = nullptr;

protected:
    ~ModelRouter() override = default;
};

class V24LinkModel : public ::testing::Test {
protected:
    void SetUp() override {
        gMillis = platform::wallClockMillis();
        platform::setWallClockHook(modelClock);
        loop.reset(new FdEventLoop());
        app.reset(new ModelRouter(loop.get()));
        gLog->release();
        gLog = new CodeLineLog<FLog>();
        gSysLog->release();
        gSysLog = sysLog = new CodeLineLog<FSysLog>();
        gSettings->setObjectForKey(FString::stringWithCString("hicom150"),
                                   FString::stringWithCString("linkedPbx"));
    }

    void TearDown() override {
        app.reset();
        loop.reset();
        platform::setWallClockHook(nullptr);
        gStopRequested = 0;
        gModulesStopped = 0;
    }

    // --- the PBX ---------------------------------------------------------------------------

    void write(World& w, const Bytes& bytes) { w.toLink.insert(w.toLink.end(), bytes.begin(), bytes.end()); }

    void writeAck(World& w, bool ack1) {
        write(w, bytesOf(ack1 ? w.framer->ack1Frame() : w.framer->ack0Frame()));
        w.unconfirmed.clear();
    }

    void flushHeldAck(World& w) {
        if (w.heldAck) {
            writeAck(w, *w.heldAck);
            w.heldAck.reset();
        }
    }

    void take(World& w, const Bytes& payload) {
        if (payload.empty()) {
            w.lastAckWas1 = false; // a setup frame starts the count anew: it is acknowledged with ACK0
            return;
        }
        w.lastAckWas1 = !w.lastAckWas1;
        w.unconfirmed.push_back(w.delivered.size());
        w.delivered.push_back(payload);
    }

    void answerFrame(World& w, Event event) {
        flushHeldAck(w);
        Bytes payload = w.input.front().payload;
        w.input.pop_front();
        switch (event) {
        case Event::Right:
            take(w, payload);
            writeAck(w, w.lastAckWas1);
            break;
        case Event::Wrong:
            writeAck(w, w.lastAckWas1);
            break;
        case Event::Lose:
            take(w, payload);
            break;
        case Event::Late:
            take(w, payload);
            w.heldAck = w.lastAckWas1;
            break;
        default:
            write(w, bytesOf(w.framer->nakFrame()));
            break;
        }
    }

    void sendOwn(World& w, const Bytes& payload) {
        if (!w.ownOutstanding) {
            ++w.ownNumber;
        }
        w.ownOutstanding = payload;
        w.ownAsked.push_back(w.ownNumber);
        write(w, bytesOf(w.framer->frameMessage(stagetest::dataOf(payload))));
    }

    void sendEnq(World& w) {
        w.ownAsked.push_back(w.ownOutstanding ? w.ownNumber : 0);
        write(w, bytesOf(w.framer->enqFrame()));
    }

    // What the PBX's sending side does with an acknowledgement or NAK from the link.
    void ownAnswer(World& w, int token) {
        int askedAbout = w.ownAsked.empty() ? -1 : w.ownAsked.front();
        if (!w.ownAsked.empty()) {
            w.ownAsked.pop_front();
        }
        if (!w.ownOutstanding || askedAbout != w.ownNumber) {
            return;
        }
        bool right = (token == BSCTokenizer::TT_ACK1) == w.ownExpectAck1 && token != BSCTokenizer::TT_NAK;
        if (!right) {
            // Sent again once, when no later answer about it is to come.
            if (std::find(w.ownAsked.begin(), w.ownAsked.end(), w.ownNumber) == w.ownAsked.end()) {
                sendOwn(w, *w.ownOutstanding);
            }
            return;
        }
        w.ownExpectAck1 = !w.ownExpectAck1;
        if (!w.ownOutstanding->empty()) {
            ++w.ownConfirmed;
        }
        w.ownOutstanding.reset();
    }

    void apply(World& w, Event event) {
        switch (event) {
        case Event::Right:
        case Event::Wrong:
        case Event::Lose:
        case Event::Late:
        case Event::Nak:
            answerFrame(w, event);
            break;
        case Event::AnswerEnq:
            flushHeldAck(w);
            w.input.pop_front();
            writeAck(w, w.lastAckWas1);
            break;
        case Event::LoseEnqAnswer:
            flushHeldAck(w);
            w.input.pop_front();
            break;
        case Event::Enq:
            ++w.enqs;
            sendEnq(w);
            flushHeldAck(w);
            break;
        case Event::SetupRestart:
            ++w.setups;
            // What it took without a word is gone, and it counts from the start both ways.
            for (auto index = w.unconfirmed.rbegin(); index != w.unconfirmed.rend(); ++index) {
                w.delivered.erase(w.delivered.begin() + static_cast<std::ptrdiff_t>(*index));
            }
            w.unconfirmed.clear();
            w.heldAck.reset();
            w.lastAckWas1 = true;
            w.ownExpectAck1 = false;
            sendOwn(w, {});
            break;
        case Event::SetupKeep:
            ++w.setups;
            sendOwn(w, {});
            flushHeldAck(w);
            break;
        case Event::Data:
            ++w.dataFrames;
            w.ownPayloads.push_back(ownPayload(w.ownSent++));
            sendOwn(w, w.ownPayloads.back());
            flushHeldAck(w);
            break;
        case Event::Noise:
            ++w.noise;
            write(w, {BSCTokenizer::DLE, BSCTokenizer::STX, 0x41, 0x42, 0x43});
            flushHeldAck(w);
            break;
        case Event::Client:
            w.link->handleMessage(stagetest::dataOf(messagePayload(w.handedOver++)));
            break;
        case Event::TimeOut:
            gMillis += static_cast<std::int64_t>(V24Link::kAcknowledgementSeconds * 1000) + 1;
            runLoop(true);
            break;
        }
        settle(w);
    }

    // --- the line between them -------------------------------------------------------------

    // Due timers (when asked), then every queued event and notification.
    void runLoop(bool timers) {
        if (timers) {
            loop->wait(0);
        }
        looptest::processQueued(loop.get());
    }

    void deliverToLink(World& w) {
        if (w.toLink.empty() || !w.link->hasDevice()) {
            w.toLink.clear();
            return;
        }
        FMutableDictionary* info = FMutableDictionary::dictionary();
        info->setObjectForKey(stagetest::dataOf(w.toLink),
                              FString::stringWithCString("FFileHandleNotificationDataItem"));
        w.toLink.clear();
        w.link->performNotification(FNotification::notificationWithName(
            FString::stringWithCString("FFileHandleReadCompletionNotification"), nullptr, info));
    }

    // Reads what the link wrote; false when there was nothing.
    bool readFromLink(World& w) {
        if (w.link->written.empty()) {
            return false;
        }
        w.reader->appendData(stagetest::dataOf(w.link->written));
        w.link->written.clear();
        for (int token = w.reader->getNextToken(); token != BSCTokenizer::TT_PENDING;
             token = w.reader->getNextToken()) {
            w.input.push_back(
                {token, token == BSCTokenizer::TT_MESSAGE ? bytesOf(w.reader->tokenMessage()) : Bytes{}});
        }
        return true;
    }

    // Lets the bytes flow until neither side has anything to say; what the PBX must decide waits at
    // the head of its input.
    void settle(World& w) {
        for (int round = 0; round < 50; ++round) {
            bool moved = !w.toLink.empty();
            deliverToLink(w);
            runLoop(false);
            moved = readFromLink(w) || moved;
            while (!w.input.empty() && w.input.front().token != BSCTokenizer::TT_MESSAGE &&
                   w.input.front().token != BSCTokenizer::TT_ENQ) {
                ownAnswer(w, w.input.front().token);
                w.input.pop_front();
                moved = true;
            }
            if (!moved) {
                return;
            }
        }
        fail(w, "the link and the PBX never fall silent");
    }

    // --- what must hold ---------------------------------------------------------------------

    void fail(World& w, const std::string& what) {
        if (w.failure.empty()) {
            w.failure = what;
        }
    }

    double dropped(World& w) {
        return w.link->droppedMessages("link_reset") + w.link->droppedMessages("shutdown");
    }

    void check(World& w) {
        // Each message reaches the PBX in order; copies only where counted.
        std::vector<int> count(static_cast<std::size_t>(w.handedOver), 0);
        int nextFirst = 0;
        for (const Bytes& payload : w.delivered) {
            int i = payload.back() - 0x40;
            if (i < 0 || i >= w.handedOver) {
                return fail(w, "the PBX got a message nobody sent");
            }
            if (count[static_cast<std::size_t>(i)]++ == 0 && i != nextFirst++) {
                return fail(w, "messages reached the PBX out of order");
            }
        }
        int copies = 0;
        int missing = 0;
        for (int c : count) {
            copies += std::max(c - 1, 0);
            missing += c == 0 ? 1 : 0;
        }
        if (copies > w.link->possiblyDuplicatedFrames()) {
            return fail(w, "a message reached the PBX twice without being counted");
        }
        std::uint32_t held = w.link->pendingCount() + (w.link->isAcknowledged() ? 0 : 1);
        if (static_cast<double>(missing) > held + dropped(w)) {
            return fail(w, "a message neither reached the PBX, nor waits, nor was dropped with a count");
        }
        if (dropped(w) > 0 && !sysLog->has("(ERR0070)")) {
            return fail(w, "messages dropped without their line");
        }
        // The PBX's frames reach the client once each, in order.
        if (w.lan.messages.size() > w.ownPayloads.size() ||
            !std::equal(w.lan.messages.begin(), w.lan.messages.end(), w.ownPayloads.begin())) {
            return fail(w, "the PBX's frames reached the client repeated or out of order");
        }
        if (w.lan.messages.size() < w.ownConfirmed) {
            return fail(w, "a frame the link acknowledged did not reach the client");
        }
        // Nothing waits without the timer that moves it.
        if (!w.ended && (!w.link->isAcknowledged() || w.link->pendingCount() > 0) &&
            !w.link->acknowledgementTimerRunning()) {
            return fail(w, "the link waits without its timer");
        }
    }

    // The PBX answers everything right from now on; afterwards everything must have arrived.
    void drain(World& w) {
        for (int step = 0; step < 40 && !w.ended && w.failure.empty(); ++step) {
            if (!w.input.empty()) {
                apply(w, w.input.front().token == BSCTokenizer::TT_ENQ ? Event::AnswerEnq : Event::Right);
            } else if (w.heldAck) {
                flushHeldAck(w);
                settle(w);
            } else if (w.link->acknowledgementTimerRunning()) {
                apply(w, Event::TimeOut);
            } else if (w.ownOutstanding) {
                apply(w, Event::Enq);
            } else {
                break;
            }
            check(w);
        }
        if (!w.failure.empty() || w.ended) {
            return;
        }
        if (!w.link->isAcknowledged() || w.link->pendingCount() > 0 || !w.input.empty()) {
            return fail(w, "a PBX that answers everything right does not get the link to rest");
        }
        std::vector<Bytes> firsts;
        for (const Bytes& payload : w.delivered) {
            if (std::find(firsts.begin(), firsts.end(), payload) == firsts.end()) {
                firsts.push_back(payload);
            }
        }
        if (static_cast<int>(firsts.size()) != w.handedOver) {
            return fail(w, "a message never reached the PBX");
        }
        if (w.lan.messages != w.ownPayloads) {
            return fail(w, "a frame of the PBX never reached the client");
        }
    }

    // The events the PBX may choose now.
    std::vector<Event> choices(World& w, const Limits& limits) {
        std::vector<Event> events;
        if (!w.input.empty()) {
            if (w.input.front().token == BSCTokenizer::TT_ENQ) {
                events = {Event::AnswerEnq, Event::LoseEnqAnswer};
            } else {
                events = {Event::Right, Event::Wrong, Event::Lose, Event::Late, Event::Nak};
            }
        }
        if (w.enqs < limits.enqs) {
            events.push_back(Event::Enq);
        }
        if (!w.ownOutstanding && w.setups < limits.setups) {
            events.push_back(Event::SetupRestart);
            events.push_back(Event::SetupKeep);
        }
        if (!w.ownOutstanding && w.dataFrames < limits.dataFrames) {
            events.push_back(Event::Data);
        }
        if (w.noise < limits.noise) {
            events.push_back(Event::Noise);
        }
        if (w.handedOver < limits.messages + limits.laterMessages) {
            events.push_back(Event::Client);
        }
        if (w.input.empty() && !w.heldAck && w.link->acknowledgementTimerRunning()) {
            events.push_back(Event::TimeOut);
        }
        return events;
    }

    // Runs one sequence from the start; answers the events that could follow it.
    std::vector<Event> run(const std::vector<Event>& sequence, const Limits& limits, std::string* failure) {
        World w;
        app->world = &w;
        sysLog->lines.clear();
        w.link.reset(new ModelLink(app.get()));
        w.link->setNext(&w.lan);
        w.link->open();
        settle(w);
        for (int i = 0; i < limits.messages; ++i) {
            ++w.handedOver;
            w.link->handleMessage(stagetest::dataOf(messagePayload(i)));
        }
        settle(w);
        check(w);
        for (Event event : sequence) {
            if (!w.failure.empty() || w.ended) {
                break;
            }
            apply(w, event);
            check(w);
        }
        std::vector<Event> next;
        if (w.failure.empty() && !w.ended) {
            next = choices(w, limits);
        }
        drain(w);
        *failure = w.failure;
        w.link.reset();
        app->world = nullptr;
        FAutoreleasePool::currentPool()->drain();
        return next;
    }

    // Every sequence up to the depth; stops at the first one that breaks a rule and names it.
    void explore(std::vector<Event>& sequence, const Limits& limits) {
        std::string failure;
        std::vector<Event> next = run(sequence, limits, &failure);
        ++sequences;
        if (!failure.empty()) {
            std::string events;
            for (Event event : sequence) {
                events += std::string(" ") + nameOf(event);
            }
            ADD_FAILURE() << failure << " after:" << events;
            failed = true;
            return;
        }
        if (static_cast<int>(sequence.size()) >= limits.depth) {
            return;
        }
        for (Event event : next) {
            if (failed) {
                return;
            }
            sequence.push_back(event);
            explore(sequence, limits);
            sequence.pop_back();
        }
    }

    void exploreAll(const Limits& limits) {
        std::vector<Event> sequence;
        auto start = std::chrono::steady_clock::now();
        explore(sequence, limits);
        auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%d client messages, %d more among the events, depth %d: %llu sequences in %.1f s\n",
                    limits.messages, limits.laterMessages, limits.depth,
                    static_cast<unsigned long long>(sequences), took);
        sequences = 0;
    }

    FRef<FdEventLoop> loop;
    FRef<ModelRouter> app;
    CodeLineLog<FSysLog>* sysLog = nullptr;
    unsigned long long sequences = 0;
    bool failed = false;
};

// Smaller where each run costs many times as much: under the sanitizers (a debug build) and Wine.
#if defined(_WIN32) || defined(__SANITIZE_ADDRESS__)
constexpr int kDepth = 4;
#else
constexpr int kDepth = 6;
#endif

TEST_F(V24LinkModel, EveryMessageArrivesOverEveryInterleavingUpToTheDepth) {
    // One message shows the link going idle, three a queue behind the outstanding frame.
    for (int messages : {1, 3}) {
        if (failed) {
            break;
        }
        exploreAll({kDepth, messages});
    }
}

// Messages handed over while the PBX's answers are on their way, its setup frame is being asked
// about, or the link waits for an answer after a time-out.
TEST_F(V24LinkModel, MessagesHandedOverAtAnyPointArriveToo) {
    exploreAll({kDepth, 1, 2});
}

} // namespace
