// The real dravel program waiting on its 20-second acknowledgement time-out while the PBX talks.

#include "tests/e2e/DravelTestSupport.h"

#include <algorithm>

namespace e2e {
namespace {

using Token = PbxSim::Token;

bool hasEnq(const PbxSim& pbx) {
    std::vector<Token> tokens = pbx.tokens();
    return std::find(tokens.begin(), tokens.end(), Token::Enq) != tokens.end();
}

class DravelTimeOutTest : public DravelTest {
protected:
    // Lets the PBX send a message of its own every 3 seconds until done() holds: each one used to
    // push the time-out back, so that a lost acknowledgement was never chased.
    template <class Done> bool chatterUntil(CstaClient& client, Done done) {
        auto next = std::chrono::steady_clock::now();
        return pumpUntil([&] {
            client.take();
            if (std::chrono::steady_clock::now() >= next) {
                _pbx->sendLayer5(bytesOf({0x50}));
                next += std::chrono::seconds(3);
            }
            return done();
        });
    }
};

TEST_F(DravelTimeOutTest, ALostAcknowledgementIsChasedWithEnqWhileThePbxKeepsTalking) {
    startPbx();
    startServer();
    CstaClient client;
    ASSERT_TRUE(connectServed(client));
    _pbx->answerNext(PbxSim::Answer::Lose);
    ASSERT_TRUE(client.send(layer5(bytesOf({0x01})) + layer5(bytesOf({0x02}))));
    ASSERT_TRUE(chatterUntil(client, [&] { return hasEnq(*_pbx); }));
    // The PBX answers ENQ with the acknowledgement that was lost, and the next message follows.
    ASSERT_TRUE(pbxReceives(3));
    EXPECT_EQ(_pbx->payloads().back(), layer5(bytesOf({0x02})));
    EXPECT_EQ(stopServer(), 0);
}

// The setup frame's acknowledgement lost, then one message from the PBX: the link used to wait
// for ever, and every later client was closed at once.
TEST_F(DravelTimeOutTest, ALostAcknowledgementOfTheSetupFrameIsChasedLikeAnyOther) {
    startPbx();
    startServer();
    _pbx->answerNext(PbxSim::Answer::Lose);
    CstaClient client;
    ASSERT_TRUE(connectServed(client));
    _pbx->sendLayer5(bytesOf({0x60}));
    ASSERT_TRUE(receive(client, 4));
    ASSERT_TRUE(client.send(layer5(bytesOf({0x01}))));
    ASSERT_TRUE(pumpUntil([&] { return _pbx->payloads().size() >= 2; })) << "after ENQ, the message goes out";
    EXPECT_TRUE(hasEnq(*_pbx));
    EXPECT_EQ(_pbx->payloads().back(), layer5(bytesOf({0x01})));
    EXPECT_EQ(stopServer(), 0);
}

} // namespace
} // namespace e2e
