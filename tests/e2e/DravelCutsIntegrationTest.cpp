// The real dravel program when the PBX starts its link anew, the links are reset or line noise
// opens a frame: nothing from before such a cut is joined to what comes after it, and the link
// goes on at once.

#include "tests/e2e/DravelTestSupport.h"

#include <algorithm>

namespace e2e {
namespace {

using Token = PbxSim::Token;

// Three fragments each: 247, 247 and 106 data bytes.
const Bytes kX = sequence(600, 0x00);
const Bytes kY = sequence(600, 0x80);
const Bytes kZ = bytesOf({0x5a, 0x5a});

const std::string kDroppedX =
    "CSTA3Layer5Coder: incomplete message from the PBX dropped, 494 bytes of its fragments (fragment 0 "
    "was expected next): ";

std::size_t acknowledgements(const PbxSim& pbx) {
    std::vector<Token> tokens = pbx.tokens();
    return static_cast<std::size_t>(std::count_if(tokens.begin(), tokens.end(), [](Token token) {
        return token == Token::Ack0 || token == Token::Ack1;
    }));
}

class DravelCutTest : public DravelTest {
protected:
    // Fragments 2 and 1 of X, taken by dravel (it has acknowledged them).
    void sendTwoFragmentsOfX() {
        std::size_t before = acknowledgements(*_pbx);
        ASSERT_TRUE(_pbx->sendFragmentSequence(kX, {2, 1}));
        ASSERT_TRUE(pumpUntil([&] { return acknowledgements(*_pbx) >= before + 2; }));
    }

    // Y in fragments and the whole Z reach the client as exactly these two layer-5 messages.
    void expectYAndZ(CstaClient& client) {
        _pbx->sendFragments(kY);
        _pbx->sendLayer5(kZ);
        const Bytes expected = layer5(kY) + layer5(kZ);
        ASSERT_TRUE(receive(client, expected.size()));
        EXPECT_EQ(hexOf(client.received()), hexOf(expected));
        client.clearReceived();
    }
};

struct Cut {
    const char* name;
    const char* reason;
};

// The PBX starts its link anew, or gives up its sequence for a whole message: the fragments it
// sent before are dropped with a line, and the next messages arrive as they were sent.
TEST_F(DravelCutTest, FragmentsBeforeASetupFrameOrAWholeMessageAreNeverJoinedToLaterOnes) {
    startPbx();
    startServer();
    CstaClient client;
    ASSERT_TRUE(connectServed(client));
    const Cut cuts[] = {{"setup frame", "the PBX sent its setup frame"},
                        {"whole message", "a whole message arrived while fragments were expected"}};
    for (const Cut& cut : cuts) {
        SCOPED_TRACE(cut.name);
        sendTwoFragmentsOfX();
        if (std::string(cut.name) == "setup frame") {
            _pbx->sendSetupFrame();
            expectYAndZ(client);
        } else {
            // The whole message goes out as the layer-5 message it is, not in the raw form.
            _pbx->sendLayer5(kZ);
            ASSERT_TRUE(receive(client, layer5(kZ).size()));
            EXPECT_EQ(hexOf(client.received()), hexOf(layer5(kZ)));
            client.clearReceived();
            expectYAndZ(client);
        }
        EXPECT_TRUE(waitForLog("Link.log", kDroppedX + cut.reason + "\n")) << linkLog();
    }
    EXPECT_EQ(stopServer(), 0);
}

// The client leaves while X is half joined; the links are reset and the next client never sees
// any of X.
TEST_F(DravelCutTest, FragmentsBeforeAResetNeverReachTheNextClient) {
    startPbx();
    startServer();
    auto first = std::make_unique<CstaClient>();
    ASSERT_TRUE(connectServed(*first));
    sendTwoFragmentsOfX();
    first->closeConnection();
    std::unique_ptr<CstaClient> next = connectAfterReset();
    ASSERT_TRUE(next);
    EXPECT_TRUE(waitForLog("Link.log", kDroppedX + "the links were reset\n")) << linkLog();
    expectYAndZ(*next);
    EXPECT_EQ(stopServer(), 0);
}

struct NoiseCase {
    const char* name;
    const char* linkedPbx;
    bool oneRead; // the noise and the PBX's acknowledgement in one read
};

class DravelNoiseTest : public DravelTest, public ::testing::WithParamInterface<NoiseCase> {};

// Line noise with DLE STX in it opens a frame; the PBX's acknowledgement after it closes that
// frame as broken and is taken at once: the next frame leaves without an enquiry, nothing is
// dropped and the client stays.
TEST_P(DravelNoiseTest, NoiseThatOpensAFrameDoesNotHideThePbxsAcknowledgement) {
    const NoiseCase& c = GetParam();
    startPbx(c.linkedPbx);
    startServer({{"linkedPbx", c.linkedPbx}});
    CstaClient client;
    ASSERT_TRUE(connectServed(client));
    // The acknowledgement of the first message is held back to be sent after the noise. After
    // the setup frame's ACK0 it is ACK1.
    _pbx->answerNext(PbxSim::Answer::Lose);
    const Bytes first = layer5(bytesOf({0x01}));
    const Bytes second = layer5(bytesOf({0x02}));
    ASSERT_TRUE(client.send(first + second));
    ASSERT_TRUE(pbxReceives(2));
    const Bytes noise = bytesOf({0x10, 0x02, 0x41, 0x42, 0x43});
    const Bytes ack1 = bytesOf({0x10, 0x31});
    if (c.oneRead) {
        _pbx->sendRaw(noise + ack1);
    } else {
        _pbx->sendRaw(noise);
        ASSERT_TRUE(waitForLog("SerialTokenizer.log", "R: <10 02 41 42 43 >"));
        _pbx->sendRaw(ack1);
    }
    ASSERT_TRUE(pbxReceives(3)) << "the second message follows the acknowledgement";
    EXPECT_EQ(_pbx->payloads(), (std::vector<Bytes>{{}, first, second}));
    std::vector<Token> tokens = _pbx->tokens();
    EXPECT_EQ(std::count(tokens.begin(), tokens.end(), Token::Enq), 0) << "no enquiry was needed";
    EXPECT_TRUE(waitForLog("Link.log", "unfinished frame of 5 bytes dropped, DLE 31 inside it belongs to no "
                                       "frame; reading on from that DLE:\n<10 02 41 42 43 >\n"));
    _pbx->sendLayer5(bytesOf({0x03}));
    ASSERT_TRUE(receive(client, 4));
    EXPECT_EQ(client.received(), layer5(bytesOf({0x03})));
    EXPECT_EQ(sysLog().find("ERR0070"), std::string::npos) << sysLog();
    EXPECT_EQ(stopServer(), 0);
}

INSTANTIATE_TEST_SUITE_P(Dravel, DravelNoiseTest,
                         ::testing::Values(NoiseCase{"Hicom150SeparateReads", "hicom150", false},
                                           NoiseCase{"Hicom150OneRead", "hicom150", true},
                                           NoiseCase{"A6SeparateReads", "a6", false},
                                           NoiseCase{"A6OneRead", "a6", true}),
                         [](const ::testing::TestParamInfo<NoiseCase>& info) { return info.param.name; });

} // namespace
} // namespace e2e
