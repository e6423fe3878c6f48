// The real dravel program under faults: a CSTA client that misbehaves, a PBX that says odd things,
// a serial device that is missing or fails.

#include "tests/e2e/DravelTestSupport.h"

#include <filesystem>

namespace e2e {
namespace {

using Token = PbxSim::Token;

std::string clientName(const CstaClient& client) {
    return "127.0.0.1:" + std::to_string(client.localPort());
}

// Dravel with its serial device named through a link in the scratch directory, which a test can
// make, remove and point elsewhere.
class DravelDeviceTest : public DravelTest {
protected:
    void startServerOnLink() {
        startDravel({"-s", "-c", writeConfiguration({{"serialDevice", _device}}, false)});
        ASSERT_TRUE(waitForLog("Sys.log", "Tessel ready.\n")) << sysLog();
    }

    void pointLinkToPbx() {
        std::filesystem::remove(_device);
        std::filesystem::create_symlink(_pbx->devicePath(), _device);
    }

    const std::string _device = _directory.file("ttyPBX");
};

// ---- The CSTA client ---------------------------------------------------------------------------

// "00 00" is an empty raw message; sent on, it would be the link's setup frame and make the PBX
// start its acknowledgements anew, which ended the program.
TEST_F(DravelTest, AnEmptyMessageFromTheClientIsDroppedWithALine) {
    startPbx();
    startServer();
    CstaClient client;
    ASSERT_TRUE(connectServed(client));
    ASSERT_TRUE(client.send(raw({}) + raw(bytesOf({0x01})) + raw({}) + raw(bytesOf({0x02}))));
    ASSERT_TRUE(pbxReceives(3));
    EXPECT_EQ(_pbx->payloads(), (std::vector<Bytes>{{}, bytesOf({0x01}), bytesOf({0x02})}));
    EXPECT_NE(
        sysLog().find("Dravel: empty message from the CSTA client dropped; it is not sent to the PBX\n"),
        std::string::npos);
    EXPECT_EQ(stopServer(), 0) << sysLog();
}

TEST_F(DravelTest, EveryAcceptedAndRefusedClientIsLoggedWithItsAddress) {
    startPbx();
    startServer();
    CstaClient first;
    ASSERT_TRUE(connectServed(first));
    CstaClient second;
    ASSERT_TRUE(second.connectTo(_port));
    ASSERT_TRUE(waitForClose(second));
    EXPECT_TRUE(waitForLog("Sys.log", "Dravel accepted TCP-client " + clientName(first) + "\n"));
    EXPECT_TRUE(waitForLog("Sys.log", "Dravel refused TCP-client " + clientName(second) +
                                          ": another client is connected\n"));

    // While the first client's frames still wait for the PBX, the reason differs.
    _pbxPaused = true;
    ASSERT_TRUE(first.send(layer5(bytesOf({0x01}))));
    first.closeConnection();
    ASSERT_TRUE(waitForLog("Sys.log", "Dravel Closing TCP-client connection\n"));
    CstaClient third;
    ASSERT_TRUE(third.connectTo(_port));
    ASSERT_TRUE(waitForClose(third));
    EXPECT_TRUE(waitForLog("Sys.log", "Dravel refused TCP-client " + clientName(third) +
                                          ": the last client's messages are still being sent to the PBX\n"));
    _pbxPaused = false;
    EXPECT_EQ(stopServer(), 0);
}

// The pending frames toward a silent PBX are bounded: the client that would go beyond is closed
// as if it had left, and what was already queued still reaches the PBX.
TEST_F(DravelTest, AClientOutrunningASilentPbxIsClosedAndItsQueuedMessagesStillGoOut) {
    startPbx();
    startServer({{"writeBufferCapacity", "100"}});
    CstaClient client;
    ASSERT_TRUE(connectServed(client));
    _pbxPaused = true;
    Bytes burst;
    for (int i = 0; i < 30; ++i) {
        burst = burst + layer5(bytesOf({i}));
    }
    ASSERT_TRUE(client.send(burst));
    ASSERT_TRUE(waitForClose(client));
    // The line of the client's close is written after the close.
    EXPECT_TRUE(waitForLog(
        "Sys.log", "bytes (writeBufferCapacity 100): message dropped, closing TCP-client connection\n"))
        << sysLog();
    EXPECT_TRUE(waitForLog("Sys.log", "Dravel Closing TCP-client connection\n")) << sysLog();
    _pbxPaused = false;
    std::unique_ptr<CstaClient> next = connectAfterReset();
    ASSERT_TRUE(next);
    std::vector<Bytes> payloads = _pbx->payloads();
    // The setup frame, the frames that had room, the next client's setup frame.
    ASSERT_GT(payloads.size(), 3u);
    for (std::size_t i = 1; i + 1 < payloads.size(); ++i) {
        EXPECT_EQ(payloads[i], layer5(bytesOf({static_cast<int>(i - 1)}))) << "in order, none skipped";
    }
    EXPECT_EQ(stopServer(), 0);
}

// A client that stops reading no longer freezes the loop: the PBX is still acknowledged, and the
// client is closed once "writeBufferCapacity" bytes wait for it.
TEST_F(DravelTest, AClientThatStopsReadingIsClosedWhileThePbxIsStillAcknowledged) {
    startPbx();
    startServer({{"writeBufferCapacity", "4096"}});
    CstaClient client;
    ASSERT_TRUE(client.connectTo(_port, "127.0.0.1", 4096));
    ASSERT_TRUE(pbxReceives(1));
    const Bytes data = sequence(200);
    std::size_t sent = 0;
    // The kernel's socket buffers take megabytes first; a slow (sanitized) build needs several
    // rounds of the hang guard for that.
    constexpr int kGuardRounds = 4;
    bool overflowed = false;
    for (int round = 0; round < kGuardRounds && !overflowed; ++round) {
        overflowed = pumpUntil([&] {
            for (int i = 0; i < 16; ++i) {
                // Not a frame more once the links are reset: nobody would read it.
                if (sysLog().find("does not read") != std::string::npos) {
                    return true;
                }
                _pbx->sendLayer5(data);
                ++sent;
            }
            return false;
        });
    }
    ASSERT_TRUE(overflowed) << "sent " << sent << sysLog();
    EXPECT_NE(sysLog().find("Dravel: TCP-client " + clientName(client) + " does not read; "),
              std::string::npos)
        << sysLog();
    std::size_t acknowledged = 0;
    for (Token token : _pbx->tokens()) {
        acknowledged += token == Token::Ack0 || token == Token::Ack1 ? 1 : 0;
    }
    // All but the frames still on the line (a few dozen) were acknowledged meanwhile.
    EXPECT_GT(acknowledged * 10, sent * 9) << acknowledged << " of " << sent;
    EXPECT_TRUE(waitForClose(client));
    expectServedAfterReset(0x42);
    EXPECT_EQ(stopServer(), 0);
}

// ---- The PBX -----------------------------------------------------------------------------------

// One byte of line noise that reads as NAK ended the program while nothing was outstanding.
TEST_F(DravelTest, AStrayNakFromThePbxIsIgnored) {
    startPbx();
    startServer();
    CstaClient client;
    ASSERT_TRUE(connectServed(client));
    _pbx->sendNak();
    ASSERT_TRUE(waitForLog("Link.log", "_lastV24Message is empty, but got NAK; ignoring\n"));
    ASSERT_TRUE(client.send(layer5(bytesOf({0x01}))));
    ASSERT_TRUE(pbxReceives(2));
    EXPECT_EQ(sysLog().find("ERR0027"), std::string::npos);
    EXPECT_EQ(stopServer(), 0);
}

// A frame that arrives in one read with an ENQ, a NAK or a damaged frame before it is taken at
// once; the PBX waits for its acknowledgement and sends nothing more.
TEST_F(DravelTest, AFrameReadTogetherWithOtherTokensIsPassedOnAtOnce) {
    startPbx();
    startServer();
    CstaClient client;
    ASSERT_TRUE(connectServed(client));
    Bytes damaged = _pbx->frameOf(layer5(bytesOf({0x00})));
    damaged.back() ^= 0xff;
    const Bytes leading[] = {_pbx->enqFrame(), bytesOf({0x15}), damaged};
    for (std::size_t i = 0; i < std::size(leading); ++i) {
        _pbx->sendRaw(leading[i] + _pbx->frameOf(layer5(bytesOf({static_cast<int>(i)}))));
        ASSERT_TRUE(receive(client, 4 * (i + 1))) << i;
    }
    EXPECT_EQ(client.received(), layer5(bytesOf({0})) + layer5(bytesOf({1})) + layer5(bytesOf({2})));
    EXPECT_EQ(stopServer(), 0);
}

// ---- The serial device -------------------------------------------------------------------------

// A device missing at start is looked for on the back-off, not only when a client connects: a
// line says when it is there.
TEST_F(DravelDeviceTest, AMissingDeviceAtStartIsLookedForUntilItIsThere) {
    startPbx();
    startServerOnLink();
    EXPECT_TRUE(waitForLog("Sys.log", "(WRN0092)Serial device " + _device + " cannot be opened")) << sysLog();
    pointLinkToPbx();
    EXPECT_TRUE(waitForLog("Sys.log", "Dravel: serial device " + _device + " is back\n")) << sysLog();
    CstaClient client;
    ASSERT_TRUE(connectServed(client));
    EXPECT_EQ(stopServer(), 0);
}

// The device is named through a link that does not exist at first; once it points to the PBX's
// line, the next client is served without a restart.
TEST_F(DravelDeviceTest, AMissingDeviceRefusesEachClientWithALineUntilItAppears) {
    startPbx();
    const std::string& device = _device;
    startServerOnLink();
    for (int attempt = 0; attempt < 2; ++attempt) {
        CstaClient client;
        ASSERT_TRUE(client.connectTo(_port));
        ASSERT_TRUE(waitForClose(client)) << attempt << sysLog();
        EXPECT_TRUE(waitForLog("Sys.log", "Dravel closing TCP-client connection " + clientName(client) +
                                              ": the serial device " + device +
                                              " cannot be opened (ERR0021); it is tried again when the next "
                                              "client connects\n"));
    }
    EXPECT_NE(sysLog().find("(ERR0021)Dravel: Could not open serial device " + device), std::string::npos);
    EXPECT_EQ(sysLog().find("Dravel Serial Device initialized."), std::string::npos) << "no success line";

    pointLinkToPbx();
    std::unique_ptr<CstaClient> served = connectAfterReset();
    ASSERT_TRUE(served);
    EXPECT_NE(sysLog().find("Dravel Serial Device initialized.\n"), std::string::npos);
    ASSERT_TRUE(served->send(layer5(bytesOf({0x01}))));
    ASSERT_TRUE(pbxReceives(2));
    EXPECT_EQ(_pbx->payloads().back(), layer5(bytesOf({0x01})));
    EXPECT_EQ(stopServer(), 0);
}

// The pseudo-terminal's far end closed (a USB adapter pulled out): dravel closes the device at
// once and says so; the client stays and its messages wait. Once a device is there again under the
// name (the far end opened again), dravel opens it within its back-off, says so, starts the link
// anew and the messages go on.
TEST_F(DravelDeviceTest, ADeviceThatGoesAwayInUseIsOpenedAgainAndTheClientsMessagesGoOn) {
    startPbx();
    pointLinkToPbx();
    startServerOnLink();
    CstaClient client;
    ASSERT_TRUE(connectServed(client));
    _pbx->hangUp();
    EXPECT_TRUE(waitForLog("Sys.log", "(WRN0072)Dravel: serial device " + _device)) << sysLog();
    ASSERT_TRUE(client.send(layer5(bytesOf({0x44}))));

    startPbx();
    pointLinkToPbx();
    EXPECT_TRUE(waitForLog("Sys.log", "Dravel: serial device " + _device + " is back\n")) << sysLog();
    ASSERT_TRUE(pbxReceives(2));
    EXPECT_EQ(_pbx->payloads(), (std::vector<Bytes>{{}, layer5(bytesOf({0x44}))})) << "the setup frame first";
    _pbx->sendLayer5(bytesOf({0x45}));
    ASSERT_TRUE(receive(client, 4));
    EXPECT_EQ(client.received(), layer5(bytesOf({0x45})));
    EXPECT_FALSE(client.closedByPeer());
    EXPECT_EQ(stopServer(), 0);
}

// ---- The listening address ---------------------------------------------------------------------

TEST_F(DravelTest, CstaLinkAddressKeepsThePortToOneInterface) {
    startPbx();
    startServer({{"cstaLinkAddress", "127.0.0.2"}});
    CstaClient elsewhere;
    EXPECT_FALSE(elsewhere.connectTo(_port, "127.0.0.1"));
    CstaClient client;
    ASSERT_TRUE(client.connectTo(_port, "127.0.0.2"));
    ASSERT_TRUE(pbxReceives(1));
    EXPECT_TRUE(waitForLog("Sys.log", "Dravel accepted TCP-client 127.0.0."));
    EXPECT_EQ(stopServer(), 0);
}

TEST_F(DravelTest, AnAddressThatIsNoneOfThisHostEndsWithStatusOne) {
    startPbx();
    startDravel({"-s", "-c", writeConfiguration({{"cstaLinkAddress", "192.0.2.1"}})});
    EXPECT_EQ(_dravel.wait(), 1);
    EXPECT_NE(
        sysLog().find("(ERR0025)Dravel: could not get TCP port " + std::to_string(_port) + " on 192.0.2.1\n"),
        std::string::npos)
        << sysLog();
}

} // namespace
} // namespace e2e
