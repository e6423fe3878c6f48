// The real kolmar under the faults an operator's PBX and ISDN network produce, injected by
// capisim: nothing is dropped without a line, nothing wedges the link, and the lines of the CAPI
// layer are there when they happen.

#include "tests/e2e/KolmarTestSupport.h"

#include <csignal>
#include <cstdio>

namespace e2e {
namespace {

class KolmarFaultTest : public KolmarTest {
protected:
    // Message n of a numbered run: its number and a filler of its own.
    static Bytes numbered(std::uint32_t n, std::size_t size) {
        Bytes message = counting(size, static_cast<std::uint8_t>(n * 3));
        message[0] = static_cast<std::uint8_t>(n >> 8);
        message[1] = static_cast<std::uint8_t>(n);
        return message;
    }

    bool sysLogHas(const std::string& text) {
        return waitUntil([&] { return sysLog().find(text) != std::string::npos; });
    }

    bool statusBecomes(const std::string& status) {
        return waitUntil([&] { return _directory.read("status.txt") == "LinkStatus=" + status + "\n"; });
    }

    // kolmar with the status module writing its link status into status.txt.
    void startWithStatus(std::vector<KolmarConfigLine> extra = {}) {
        extra.push_back({"loadModules", STATUS_MODULE});
        extra.push_back({"statusFile", _directory.file("status.txt")});
        startServer(extra);
    }
};

// ---- The CAPI layer's lines ------------------------------------------------------------------

// At debugLevel 0 a refused call leaves its reason on standard output while kolmar runs (under
// systemd, in the journal at once), and in Sys.log and on standard error as a coded line.
TEST_F(KolmarFaultTest, ARefusedCallSaysWhyAtOnceAtAnyDebugLevel) {
    startServer({{"debugLevel", "0"}});
    _sim->refuseNextConnect(0x2003);
    auto client = connectClient();
    EXPECT_TRUE(closedByKolmar(*client));
    EXPECT_TRUE(
        _kolmar.waitForOutput("Error: Info value 0x2003 indicates error, function Handle_Confirmation\n"))
        << _kolmar.output();
    const std::string line = "(ERR0080)Kolmar: Error: Info value 0x2003 indicates error, function "
                             "Handle_Confirmation; CONNECT_CONF: 0x2003 'Out of PLCI'\n";
    EXPECT_TRUE(sysLogHas(line)) << sysLog();
    EXPECT_TRUE(waitUntil([&] { return occurrences(errors(), line) == 1; })) << errors();
    EXPECT_EQ(linkLog().find("Controller::"), std::string::npos) << "no trace at debugLevel 0";
}

// ---- The client leaves -----------------------------------------------------------------------

// 400 messages (22 KB, under writeBufferCapacity) and the client closes at once: all of them reach
// the PBX in order before the call is cleared.
TEST_F(KolmarFaultTest, AClientThatClosesAtOnceHasEveryQueuedMessageSent) {
    startServer({{"debugLevel", "0"}});
    auto client = connectWithCall();
    Bytes burst;
    std::vector<Bytes> sent;
    for (std::uint32_t n = 0; n < 400; ++n) {
        sent.push_back(numbered(n, 53));
        Bytes framed = lanMessage(sent.back());
        burst.insert(burst.end(), framed.begin(), framed.end());
    }
    ASSERT_TRUE(client->send(burst));
    client->closeConnection();
    ASSERT_TRUE(waitUntil([&] { return _gate.count("call cleared") == 1; })) << sysLog();
    EXPECT_EQ(_sim->receivedData(), sent);
    EXPECT_EQ(sysLog().find("(WRN008"), std::string::npos) << sysLog();
}

// A PBX that takes nothing more: the messages of a client that left are given up after
// moduleTimeout, with a line saying how many.
TEST_F(KolmarFaultTest, MessagesOfALeftClientThatThePbxDoesNotTakeAreCountedInALine) {
    startServer({{"moduleTimeout", "1"}});
    auto client = connectWithCall();
    _sim->holdConfirmations(true);
    for (std::uint32_t n = 0; n < 5; ++n) {
        ASSERT_TRUE(client->send(lanMessage(numbered(n, 10))));
    }
    ASSERT_TRUE(waitUntil([&] { return linkLogCount("Controller::enqueue2isdn: enq: ") == 5; }));
    client->closeConnection();
    EXPECT_TRUE(sysLogHas(
        "(WRN0081)Kolmar: the CSTA client has left; its last 4 messages (40 bytes) were not sent to "
        "the PBX within moduleTimeout (1 seconds) and are dropped, 1 message (10 bytes) handed to "
        "the ISDN connection is not confirmed and may have reached the PBX; the call is cleared\n"))
        << sysLog();
    _sim->holdConfirmations(false);
    EXPECT_TRUE(waitUntil([&] { return _gate.count("call cleared") == 1; })) << linkLog();
    // The one handed over did reach the PBX: it was not among the dropped.
    EXPECT_EQ(_sim->receivedData(), (std::vector<Bytes>{numbered(0, 10)}));
    expectANewClientRelays(0x31);
}

// A new client meanwhile is turned away rather than mixed into the old client's messages.
TEST_F(KolmarFaultTest, ANewClientWhileTheLastOnesMessagesAreSentIsTurnedAway) {
    startServer();
    auto first = connectWithCall();
    _sim->holdConfirmations(true);
    ASSERT_TRUE(first->send(lanMessage({0x41})));
    ASSERT_TRUE(first->send(lanMessage({0x42})));
    ASSERT_TRUE(waitUntil([&] { return linkLogCount("Controller::enqueue2isdn: enq: ") == 2; }));
    first->closeConnection();
    ASSERT_TRUE(
        waitUntil([&] { return linkLogCount("still go to the PBX before the call is cleared") == 1; }));
    auto second = connectClient();
    EXPECT_TRUE(closedByKolmar(*second));
    EXPECT_TRUE(sysLogHas("Kolmar refused a TCP client: the last client's messages are still being sent to "
                          "the PBX\n"));
    _sim->holdConfirmations(false);
    ASSERT_TRUE(waitUntil([&] { return _gate.count("call cleared") == 1; })) << linkLog();
    EXPECT_EQ(_sim->receivedData(), (std::vector<Bytes>{{0x41}, {0x42}}));
    expectANewClientRelays(0x43);
}

// ---- The B3 connection blinks ----------------------------------------------------------------

// The PBX clears only the B3 connection while a block is in flight: the block is lost on the way,
// so it goes again once B3 is back, before what the client sent meanwhile. LinkDown meanwhile.
TEST_F(KolmarFaultTest, TheBlockInFlightWhenB3GoesIsSentAgainOnceB3IsBack) {
    startWithStatus();
    auto client = connectWithCall();
    EXPECT_TRUE(statusBecomes("LinkUp"));
    _sim->holdConfirmations(true);
    ASSERT_TRUE(client->send(lanMessage({0x51})));
    ASSERT_TRUE(waitUntil([&] { return _gate.count("recv DATA_B3_REQ") == 1; }));
    _sim->clearB3();
    EXPECT_TRUE(statusBecomes("LinkDown"));
    ASSERT_TRUE(client->send(lanMessage({0x52})));
    ASSERT_TRUE(waitUntil([&] { return linkLogCount("Controller::enqueue2isdn: enq: ") == 2; }));
    _sim->holdConfirmations(false);
    EXPECT_EQ(_gate.count("recv DATA_B3_REQ"), 1u) << "nothing sent while B3 is down";
    _sim->connectB3();
    ASSERT_TRUE(pbxReceives(2)) << linkLog();
    EXPECT_EQ(_sim->receivedData(), (std::vector<Bytes>{{0x51}, {0x52}}));
    EXPECT_TRUE(statusBecomes("LinkUp"));
    EXPECT_EQ(_gate.count("B3 connection up"), 2u);
    EXPECT_FALSE(client->closedByPeer());
}

struct RefusalCase {
    const char* name;
    int refusals;     // of the first message by capisim's fault
    std::size_t size; // of the first message
    std::string line; // in Sys.log; empty: none, and both messages reach the PBX
    int limit = 0;    // capisim's refusals of one block in a row at most (0: no limit)
};

class KolmarRefusalTest : public KolmarFaultTest, public ::testing::WithParamInterface<RefusalCase> {};

// A block refused in its DATA_B3_CONF goes again; after three refusals of the same block the
// client is closed so that the CSTA server reconnects and resynchronises, and the call cleared.
// capisim refuses a block longer than the 2048 bytes kolmar registered for by itself.
TEST_P(KolmarRefusalTest, ARefusedBlockIsRepeatedAtMostThreeTimes) {
    const RefusalCase& c = GetParam();
    startServer({{"debugLevel", "0"}});
    auto client = connectWithCall();
    _sim->limitRefusalsPerBlock(c.limit);
    if (c.refusals > 0) {
        _sim->failNextData(0x1008, c.refusals);
    }
    Bytes first = counting(c.size, 1);
    // Both in one write, so that kolmar holds the second before the first is refused for good.
    Bytes both = lanMessage(first);
    Bytes second = lanMessage({0x61});
    both.insert(both.end(), second.begin(), second.end());
    ASSERT_TRUE(client->send(both));
    if (c.line.empty()) {
        ASSERT_TRUE(pbxReceives(2));
        EXPECT_EQ(_sim->receivedData(), (std::vector<Bytes>{first, {0x61}}));
        EXPECT_FALSE(client->closedByPeer());
        return;
    }
    EXPECT_TRUE(closedByKolmar(*client));
    EXPECT_TRUE(sysLogHas(c.line)) << sysLog();
    EXPECT_TRUE(sysLogHas("(WRN0082)Kolmar: the CSTA client is closed after a refused message; 2 messages (" +
                          std::to_string(c.size + 1) +
                          " bytes) of the CSTA client were not sent to the PBX and are dropped\n"))
        << sysLog();
    EXPECT_TRUE(waitUntil([&] { return _gate.count("call cleared") == 1; })) << linkLog();
    EXPECT_EQ(_gate.count("recv DATA_B3_REQ"), 3u);
    EXPECT_TRUE(_sim->receivedData().empty());
    expectANewClientRelays(0x62);
}

INSTANTIATE_TEST_SUITE_P(
    Kolmar, KolmarRefusalTest,
    ::testing::Values(RefusalCase{"RefusedTwice", 2, 20, ""},
                      // Four refusals piled up: two for each of the blocks.
                      RefusalCase{"FourRefusalsTwoABlock", 4, 20, "", 2},
                      RefusalCase{
                          "RefusedThreeTimes", 3, 20,
                          "(ERR0084)Kolmar: a message of 20 bytes was refused 3 times by the ISDN "
                          "connection (0x1008 'OS resource error (no memory ?)'); closing the CSTA "
                          "client connection so that the CSTA server reconnects and resynchronises\n"},
                      RefusalCase{"LongerThanABlock", 0, 2049,
                                  "(ERR0084)Kolmar: a message of 2049 bytes was refused 3 times by the ISDN "
                                  "connection (0x300C 'Data length not supported by current protocol'); "
                                  "closing the CSTA client connection so that the CSTA server reconnects and "
                                  "resynchronises\n"},
                      RefusalCase{"AsLongAsABlock", 0, 2048, ""}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// A message of the client that arrives together with the last refusal of a block is counted with
// the rest, whichever of the two kolmar takes first: read and queued, or still unread when the
// connection is closed. kolmar stands still while each refusal is let through, and while the last
// one and the client's message arrive, so that it finds both in one wait.
TEST_F(KolmarFaultTest, AMessageArrivingWithTheLastRefusalIsCountedWithTheRest) {
    startServer({{"debugLevel", "0"}});
    auto client = connectWithCall();
    const pid_t kolmar = _kolmar.pid();
    // However the test ends, kolmar runs on, so that it can be stopped.
    struct Resume {
        pid_t pid;
        ~Resume() { kill(pid, SIGCONT); }
    } resume{kolmar};
    _sim->failNextData(0x1008, 3);
    _gate.holdAt("recv DATA_B3_REQ");
    ASSERT_TRUE(client->send(lanMessage(counting(20, 1))));
    for (int attempt = 1; attempt <= 3; ++attempt) {
        ASSERT_TRUE(_gate.waitUntilHeld()) << "attempt " << attempt << "\n" << linkLog();
        ASSERT_EQ(kill(kolmar, SIGSTOP), 0);
        if (attempt == 3) {
            EXPECT_TRUE(client->send(lanMessage({0x61})));
        }
        _gate.release();
        // capisim answers under its lock: once it can be asked again, the refusal has gone out.
        EXPECT_TRUE(_sim->receivedData().empty());
        if (attempt < 3) {
            _gate.holdAt("recv DATA_B3_REQ");
        }
        ASSERT_EQ(kill(kolmar, SIGCONT), 0);
    }
    EXPECT_TRUE(closedByKolmar(*client));
    EXPECT_TRUE(
        sysLogHas("(WRN0082)Kolmar: the CSTA client is closed after a refused message; 2 messages (21 "
                  "bytes) of the CSTA client were not sent to the PBX and are dropped\n"))
        << sysLog();
    EXPECT_TRUE(waitUntil([&] { return _gate.count("call cleared") == 1; })) << linkLog();
    EXPECT_TRUE(_sim->receivedData().empty());
}

// ---- A client that does not read -------------------------------------------------------------

TEST_F(KolmarFaultTest, AClientThatDoesNotTakeABlockIsClosedAndTheCallCleared) {
    startServer({{"writeBufferCapacity", "100"}, {"debugLevel", "0"}});
    auto client = connectWithCall();
    _sim->sendData(counting(150));
    EXPECT_TRUE(closedByKolmar(*client));
    EXPECT_TRUE(
        sysLogHas("(ERR0085)Kolmar: the CSTA client does not read; a message of 152 bytes from the "
                  "PBX does not fit into writeBufferCapacity 100: message dropped, closing the client "
                  "connection\n"))
        << sysLog();
    EXPECT_TRUE(waitUntil([&] { return _gate.count("call cleared") == 1; })) << linkLog();
    expectANewClientRelays(0x71);
}

// ---- An offered call -------------------------------------------------------------------------

// kolmar takes no calls: one offered while the link is idle is rejected at once, so that it cannot
// hold the link's own connection slot until the network gives up.
TEST_F(KolmarFaultTest, AnOfferedCallWhileIdleIsRejectedAndTheNextClientGetsItsCall) {
    startServer();
    _sim->offerCall(kPbxNumber, "0815");
    ASSERT_TRUE(waitUntil([&] { return _gate.count("call cleared") == 1; })) << linkLog();
    std::string response;
    for (const std::string& line : _gate.lines()) {
        if (line.rfind("recv CONNECT_RESP", 0) == 0) {
            response = line;
        }
    }
    EXPECT_NE(response.find("params 02 00 "), std::string::npos)
        << "rejected, normal call clearing: " << response;
    expectANewClientRelays(0x81);
}

// ---- A clearing that fails -------------------------------------------------------------------

struct ClearingCase {
    const char* name;
    bool refused; // else never confirmed
};

class KolmarClearingTest : public KolmarFaultTest, public ::testing::WithParamInterface<ClearingCase> {};

// The link does not stay in Clearing for good: after moduleTimeout it is idle again, with a line,
// and the next client places a call (refused while the network still holds the old one).
TEST_P(KolmarClearingTest, AClearingThatFailsReturnsTheLinkToIdle) {
    const ClearingCase& c = GetParam();
    startServer({{"moduleTimeout", "1"}, {"debugLevel", "0"}});
    auto client = connectWithCall();
    c.refused ? _sim->failNextDisconnect(0x2001) : _sim->holdConfirmations(true);
    client->closeConnection();
    EXPECT_TRUE(
        sysLogHas("(ERR0086)Kolmar: clearing the ISDN call to the PBX was refused or not confirmed"
                  " within moduleTimeout (1 seconds); the link is taken as idle, the next CSTA client "
                  "places a new call\n"))
        << sysLog();
    _sim->holdConfirmations(false);
    auto next = connectClient();
    EXPECT_TRUE(waitUntil([&] { return _gate.count("recv CONNECT_REQ") == 2; })) << "a call is placed";
    EXPECT_TRUE(closedByKolmar(*next));
    // The network gives the old call up; then everything is as before.
    _sim->clearCall();
    ASSERT_TRUE(waitUntil([&] { return !_sim->callUp(); }));
    expectANewClientRelays(0x91);
}

INSTANTIATE_TEST_SUITE_P(Kolmar, KolmarClearingTest,
                         ::testing::Values(ClearingCase{"Refused", true},
                                           ClearingCase{"NeverConfirmed", false}),
                         [](const ::testing::TestParamInfo<ClearingCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- Ending ----------------------------------------------------------------------------------

// SIGTERM while the PBX has the B3 connection down: the call is cleared on the D channel.
TEST_F(KolmarFaultTest, SigtermWhileB3IsDownClearsTheCall) {
    startServer();
    auto client = connectWithCall();
    _sim->clearB3();
    ASSERT_TRUE(waitUntil([&] { return _gate.count("recv DISCONNECT_B3_RESP") == 1; }));
    EXPECT_EQ(stopServer(), 0);
    EXPECT_EQ(_gate.count("recv DISCONNECT_REQ"), 1u);
    EXPECT_TRUE(waitUntil([&] { return _gate.count("call cleared") == 1; })) << linkLog();
}

} // namespace
} // namespace e2e
