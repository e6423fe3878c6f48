// Kolmar's TCP side on a real listening socket with loopback clients and the real event loop, with
// a stand-in for the ISDN side as its next stage.

#include "app/FApplication.h"
#include "foundation/FData.h"
#include "foundation/FDictionary.h"
#include "foundation/FNumber.h"
#include "foundation/FString.h"
#include "kolmar/KolmarTCPLink.h"
#include "tests/relay/CstaPortFixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

using e2e::CstaClient;
using Bytes = std::vector<std::uint8_t>;

class TestOwner : public KolmarTCPLinkOwner {
public:
    void openLinks() override { ++opened; }
    void clientClosed() override { ++closed; }
    bool lastClientDraining() override { return draining; }

    int opened = 0;
    int closed = 0;
    bool draining = false;
};

// The ISDN side as the TCP side sees it: keeps what it is handed and, like the controller whose
// queue is full, has the client closed at the message given.
class IsdnSide : public LinkLayer {
public:
    void handleMessage(FData* message) override {
        messages.emplace_back(message->bytes(), message->bytes() + message->length());
        if (messages.size() == closeAt && link != nullptr) {
            link->closeClient();
        }
    }
    bool setNext(LinkLayer*) override { return true; }
    void passOn(FData*) override {}

    std::vector<Bytes> messages;
    std::size_t closeAt = 0;
    KolmarTCPLink* link = nullptr;
};

class KolmarTCPLinkTest : public relaytest::CstaPortFixture {
protected:
    void SetUp() override {
        CstaPortFixture::SetUp();
        link.reset(new KolmarTCPLink(&owner));
        link->setNext(&isdn);
        isdn.link = link.get();
        ASSERT_TRUE(link->openGate());
        ASSERT_TRUE(link->listen());
    }

    void TearDown() override {
        link->closeClient();
        link->shutdown();
        link.reset();
        CstaPortFixture::TearDown();
    }

    bool connect(CstaClient& client) { return connectServed(client, owner.opened); }

    TestOwner owner;
    IsdnSide isdn;
    FRef<KolmarTCPLink> link;
};

TEST_F(KolmarTCPLinkTest, EveryWholeMessageIsPassedOnHoweverTheReadsCutTheStream) {
    Bytes longRead(301, 0x33);
    longRead[0] = 0x00;
    const struct {
        const char* name;
        std::vector<Bytes> reads;
        std::vector<Bytes> messages;
    } cases[] = {
        {"OneAndAHalf",
         {{0x00, 0x03, 0x41, 0x42, 0x43, 0x00, 0x02, 0x51}, {0x52}},
         {{0x41, 0x42, 0x43}, {0x51, 0x52}}},
        {"LengthSplit", {{0x00}, {0x01}, {0x7a}}, {{0x7a}}},
        {"Empty", {{0x00, 0x00, 0x00, 0x01, 0x61}}, {{}, {0x61}}},
        // A length above 255, and what follows it left waiting.
        {"Long", {{0x01}, longRead}, {Bytes(256, 0x33)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        isdn.messages.clear();
        CstaClient client;
        ASSERT_TRUE(connect(client));
        for (const Bytes& read : c.reads) {
            std::size_t before = isdn.messages.size();
            ASSERT_TRUE(client.send(read));
            // Each read is taken before the next is sent, so that the cuts are the table's.
            waitUntil([&] { return isdn.messages.size() > before; }, 4);
        }
        ASSERT_TRUE(waitUntil([&] { return isdn.messages.size() >= c.messages.size(); }));
        EXPECT_EQ(isdn.messages, c.messages);
        client.closeConnection();
        int closed = owner.closed;
        ASSERT_TRUE(waitUntil([&] { return owner.closed == closed + 1; }));
        EXPECT_FALSE(link->hasClient());
    }
}

// The ISDN side has the client closed in the middle of a read (its queue is full): the rest of
// that read is not passed on, the closing is no leaving (no drain), and the next client's stream
// starts clean.
TEST_F(KolmarTCPLinkTest, AClientClosedWhileItsMessagesArePassedOnLeavesTheRestUnsent) {
    isdn.closeAt = 2;
    CstaClient client;
    ASSERT_TRUE(connect(client));
    ASSERT_TRUE(client.send({0x00, 0x01, 0x41, 0x00, 0x01, 0x42, 0x00, 0x01, 0x43, 0x00, 0x05, 0x44}));
    ASSERT_TRUE(waitForClose(client));
    EXPECT_EQ(isdn.messages, (std::vector<Bytes>{{0x41}, {0x42}}));
    EXPECT_FALSE(link->hasClient());
    EXPECT_EQ(owner.closed, 0);

    isdn.closeAt = 0;
    CstaClient next;
    ASSERT_TRUE(connect(next));
    ASSERT_TRUE(next.send({0x00, 0x02, 0x51, 0x52}));
    ASSERT_TRUE(waitUntil([&] { return isdn.messages.size() == 3; }));
    EXPECT_EQ(isdn.messages.back(), (Bytes{0x51, 0x52}));
}

TEST_F(KolmarTCPLinkTest, BlocksFromThePbxReachTheClientFramedAndAreDroppedWithALineWithoutOne) {
    FRef<FData> block(new FData("\x61\x62\x63", 3));
    link->handleMessage(block.get());
    EXPECT_EQ(
        logLinesContaining("(WRN0083)Kolmar: a data block of 3 bytes from the PBX arrived while no CSTA "
                           "client is connected; dropped\n")
            .size(),
        1u);
    CstaClient client;
    ASSERT_TRUE(connect(client));
    // The connection kept its peer when it became the client's handle.
    EXPECT_EQ(std::string(link->clientName()), "127.0.0.1:" + std::to_string(client.localPort()));
    link->handleMessage(block.get());
    FRef<FData> empty(new FData());
    link->handleMessage(empty.get());
    ASSERT_TRUE(waitUntil([&] {
        client.take();
        return client.received().size() >= 7;
    }));
    EXPECT_EQ(client.received(), (Bytes{0x00, 0x03, 0x61, 0x62, 0x63, 0x00, 0x00}));
    EXPECT_EQ(link->messagesToClient(), 2u);
}

TEST_F(KolmarTCPLinkTest, NoSecondClientAndNoneWhileTheLastOnesMessagesLeave) {
    CstaClient first;
    ASSERT_TRUE(connect(first));
    CstaClient second;
    ASSERT_TRUE(second.connectTo(port));
    ASSERT_TRUE(waitForClose(second));
    EXPECT_EQ(logLinesContaining("Kolmar refused TCP-client 127.0.0.1:" + std::to_string(second.localPort()) +
                                 ": another client is connected\n")
                  .size(),
              1u);
    first.closeConnection();
    ASSERT_TRUE(waitUntil([&] { return owner.closed == 1; }));

    owner.draining = true;
    CstaClient early;
    ASSERT_TRUE(early.connectTo(port));
    ASSERT_TRUE(waitForClose(early));
    EXPECT_EQ(logLinesContaining(
                  "Kolmar refused a TCP client: the last client's messages are still being sent to the "
                  "PBX\n")
                  .size(),
              1u);
    EXPECT_EQ(owner.opened, 1);

    owner.draining = false;
    CstaClient next;
    ASSERT_TRUE(connect(next));
    EXPECT_EQ(owner.opened, 2);
}

} // namespace
