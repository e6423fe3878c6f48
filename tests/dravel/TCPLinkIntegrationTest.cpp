// The LAN link on a real listening socket and loopback clients, driven by the real event loop on
// the test's thread.

#include "app/FApplication.h"
#include "dravel/TCPLink.h"
#include "foundation/FData.h"
#include "foundation/FDictionary.h"
#include "foundation/FNumber.h"
#include "io/FSocket.h"
#include "platform/Socket.h"
#include "tests/dravel/StageTestSupport.h"
#include "tests/platform/SocketPair.h"
#include "tests/relay/CstaPortFixture.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using e2e::CstaClient;
using stagetest::Bytes;
using stagetest::dataOf;

// The router application as far as the TCP link sees it.
class TestOwner : public TCPLinkOwner {
public:
    void openLinks() override { ++opened; }
    void clientClosed() override { ++closed; }
    // Only counted, so a test can carry on after a reset that failed to get the port and try
    // again.
    void stopAfterFault() override { ++faults; }

    int opened = 0;
    int closed = 0;
    int faults = 0;
};

// A socket that keeps the port taken while it lives.
class PortHolder {
public:
    explicit PortHolder(int port) : _fd(platform::createStreamSocket()) {
        // Short-circuits: listenOn runs only after a successful bind. A failure of either leaves
        // held false, which the test asserts before relying on the port being taken.
        held =
            platform::bindToAnyAddress(_fd, static_cast<std::uint16_t>(port)) && platform::listenOn(_fd, 1);
    }
    ~PortHolder() { platform::closeSocket(_fd); }
    // Two copies would close the same descriptor, the second time perhaps after the number had
    // been given to another socket.
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

    bool held = false;

private:
    int _fd;
};

class TCPLinkTest : public relaytest::CstaPortFixture {
protected:
    void SetUp() override {
        CstaPortFixture::SetUp();
        // The link does not listen yet; each test opens it with setNext or reinit, so it can first
        // occupy the port.
        link.reset(new TCPLink(&owner));
    }

    void TearDown() override {
        // One test has already shut the link down by now, so shutdown has to bear a second call.
        link->shutdown();
        link.reset();
        CstaPortFixture::TearDown();
    }

    static void setPort(int value) { set("cstaLinkPort", FNumber::numberWithInt(value)); }

    static bool logged(const std::string& line) { return !logLinesContaining(line).empty(); }

    // Connects a client and lets the link accept it.
    bool connect(CstaClient& client) { return connectServed(client, owner.opened); }

    bool waitForBytes(CstaClient& client, std::size_t count) {
        return waitUntil([&] {
            // Bytes are collected on each poll. The wait ends at count or more, so the caller must
            // still compare the full content to notice surplus bytes.
            client.take();
            return client.received().size() >= count;
        });
    }

    TestOwner owner;
    // The V.24 side.
    stagetest::Collector v24;
    // Declared after owner and v24, whose addresses it is given, so it would also be destroyed
    // before them.
    FRef<TCPLink> link;
};

TEST_F(TCPLinkTest, PortsOutsideTheTcpRangeAreRefused) {
    // 65536 is the first value above the 16-bit range. Cut to 16 bits it would become 0, which
    // lets the system choose a port, and 100000 would become 34464, so both have to be refused
    // before such a conversion.
    for (int value : {0, -1, 65536, 100000}) {
        // Without this, the lines of the previous value could satisfy or spoil the checks for this
        // one.
        eventtest::gLogLines.clear();
        setPort(value);
        FRef<TCPLink> refused(new TCPLink(&owner));
        EXPECT_FALSE(refused->setNext(&v24)) << value;
        EXPECT_FALSE(refused->isListening());
        EXPECT_TRUE(logged("(ERR0025)Dravel: could not get TCP port " + std::to_string(value) + "\n"))
            << value;
        EXPECT_FALSE(logged("Tessel ready."));
    }
}

TEST_F(TCPLinkTest, APortLostAtTheResetEndsTheProgramAndAFreeOneIsTakenAgain) {
    {
        PortHolder holder(port);
        ASSERT_TRUE(holder.held);
        EXPECT_FALSE(link->setNext(&v24));
        // setNext reports its failure through its result, while a failed reinit calls
        // stopAfterFault, so faults is 1 after both calls. The holder frees the port at the end of
        // this block, and the next reinit succeeds.
        link->reinit();
        EXPECT_EQ(owner.faults, 1);
        EXPECT_TRUE(logged("(ERR0025)Dravel: could not get TCP port " + std::to_string(port) +
                           ".Killing Process.\n"));
        EXPECT_TRUE(logged("reinit: CSTA-TCP not available.\nKilling Process\n"));
        EXPECT_FALSE(link->isListening());
    }
    link->reinit();
    EXPECT_TRUE(link->isListening());
    EXPECT_TRUE(logged("Dravel ready.\n"));
    EXPECT_EQ(owner.faults, 1);
    CstaClient client;
    EXPECT_TRUE(connect(client));
}

TEST_F(TCPLinkTest, ALinkThatIsShutDownDoesNotListenAgain) {
    ASSERT_TRUE(link->setNext(&v24));
    link->shutdown();
    // reinit normally opens the port again, but after shutdown it must not, so the connection
    // attempt at the end finds nobody listening.
    link->reinit();
    EXPECT_FALSE(link->isListening());
    EXPECT_FALSE(logged("Dravel ready."));
    CstaClient client;
    EXPECT_FALSE(client.connectTo(port));
}

TEST_F(TCPLinkTest, OneClientAtATimeUntilTheLinkIsReset) {
    ASSERT_TRUE(link->setNext(&v24));
    EXPECT_TRUE(logged("Tessel ready.\n"));
    CstaClient first;
    ASSERT_TRUE(connect(first));
    CstaClient second;
    // Connecting succeeds even for a client that will be refused; the refusal shows only as the
    // close that follows, with opened unchanged.
    ASSERT_TRUE(second.connectTo(port));
    ASSERT_TRUE(waitForClose(second));
    EXPECT_EQ(owner.opened, 1);

    first.closeConnection();
    ASSERT_TRUE(waitUntil([&] { return owner.closed == 1; }));
    // Gone, but not yet reset: a new client is still refused.
    CstaClient early;
    ASSERT_TRUE(early.connectTo(port));
    ASSERT_TRUE(waitForClose(early));
    EXPECT_EQ(owner.opened, 1);

    // The reset is what frees the place: it clears the client socket, and the next client raises
    // opened to 2.
    link->reinit();
    EXPECT_EQ(link->clientSocket(), nullptr);
    CstaClient next;
    ASSERT_TRUE(connect(next));
    EXPECT_EQ(owner.opened, 2);
}

// Three unanswered frames on the serial side reset the links while the CSTA server is still
// there: its connection ends with the reset, and the half message it left is not taken for the
// start of the next client's.
TEST_F(TCPLinkTest, AResetEndsTheConnectionOfAClientStillThereAndDropsItsBytes) {
    ASSERT_TRUE(link->setNext(&v24));
    link->setLog(gLog);
    CstaClient client;
    ASSERT_TRUE(connect(client));
    // Announces 5 bytes and brings only one, so the link keeps an unfinished message. Waiting for
    // the pending token makes sure these bytes were read before the reset.
    ASSERT_TRUE(client.send({0x00, 0x05, 0x41}));
    ASSERT_TRUE(waitUntil([&] { return logged("got\ttoken:TT_PENDING\n"); }));

    link->reinit();
    EXPECT_EQ(link->clientSocket(), nullptr);
    ASSERT_TRUE(waitForClose(client));
    // A connection ended by the reset itself is not reported to the owner as a client that closed.
    EXPECT_EQ(owner.closed, 0);

    CstaClient next;
    ASSERT_TRUE(connect(next));
    // Had the old 0x00, 0x05, 0x41 been kept, these four bytes would complete it as 0x41, 0x00,
    // 0x02, 0x51, 0x52 and v24 would get that instead.
    ASSERT_TRUE(next.send({0x00, 0x02, 0x51, 0x52}));
    ASSERT_TRUE(waitUntil([&] { return !v24.messages.empty(); }));
    EXPECT_EQ(v24.messages, (std::vector<Bytes>{{0x51, 0x52}}));
}

TEST_F(TCPLinkTest, MessagesSplitOverReadsArePassedOnWhole) {
    ASSERT_TRUE(link->setNext(&v24));
    CstaClient client;
    ASSERT_TRUE(connect(client));
    // One and a half messages in one read, the rest in the next.
    const Bytes stream = {0x00, 0x03, 0x41, 0x42, 0x43, 0x26, 0x80, 0x01, 0x7a};
    // The cut after 7 bytes falls inside the second message's header, before its length byte. The
    // raw message loses its 2-byte header on the way to v24, while the layer-5 message keeps its
    // own.
    ASSERT_TRUE(client.send(Bytes(stream.begin(), stream.begin() + 7)));
    ASSERT_TRUE(waitUntil([&] { return v24.messages.size() == 1; }));
    EXPECT_EQ(v24.messages[0], (Bytes{0x41, 0x42, 0x43}));
    ASSERT_TRUE(client.send(Bytes(stream.begin() + 7, stream.end())));
    ASSERT_TRUE(waitUntil([&] { return v24.messages.size() == 2; }));
    EXPECT_EQ(v24.messages[1], (Bytes{0x26, 0x80, 0x01, 0x7a}));
    EXPECT_EQ(owner.closed, 0);
}

TEST_F(TCPLinkTest, FragmentsAreJoinedEvenWhileNoClientIsThere) {
    ASSERT_TRUE(link->setNext(&v24));
    Bytes first = {0x26, 0x01, 0xf7};
    first.resize(3 + 247, 0x11);
    const Bytes last = {0x26, 0x00, 0x02, 0x22, 0x22};

    link->handleMessage(dataOf(first));
    // A fragment alone gives nothing to send, so the missing client is noticed only when the last
    // fragment completes the message.
    EXPECT_TRUE(logLinesContaining("no clientsocket").empty());
    link->handleMessage(dataOf(last));
    EXPECT_TRUE(logged("(ASSERTION FAILED) RouterApplication::send_TCPMessage: no clientsocket\n"));

    // A fragment sequence begun before the client came is completed for it.
    CstaClient client;
    ASSERT_TRUE(connect(client));
    // The message joined earlier was lost for want of a client, so both fragments are handed over
    // again. 247 + 2 = 249 data bytes give the length byte 0xf9.
    link->handleMessage(dataOf(first));
    link->handleMessage(dataOf(last));
    ASSERT_TRUE(waitForBytes(client, 3 + 249));
    Bytes expected = {0x26, 0x80, 0xf9};
    expected.resize(3 + 247, 0x11);
    expected.insert(expected.end(), {0x22, 0x22});
    EXPECT_EQ(client.received(), expected);
}

TEST_F(TCPLinkTest, AClientThatHasGoneGetsNothingAndTheLossIsLogged) {
    ASSERT_TRUE(link->setNext(&v24));
    CstaClient client;
    ASSERT_TRUE(connect(client));
    client.closeConnection();
    ASSERT_TRUE(waitUntil([&] { return owner.closed == 1; }));
    link->handleMessage(dataOf({0x26, 0x80, 0x01, 0x41}));
    EXPECT_TRUE(logged("(ASSERTION FAILED) RouterApplication::send_TCPMessage: no clientsocket\n"));
}

TEST_F(TCPLinkTest, ReadReportsOfAnotherSocketAreLogged) {
    ASSERT_TRUE(link->setNext(&v24));
    SocketPair pair;
    ASSERT_TRUE(pair.makeReadable());
    // The socket's end now belongs to it.
    FRef<FSocket> stranger(new FSocket(std::exchange(pair.a, -1), link.get()));
    ASSERT_EQ(stranger->watchForRead(0), 0);
    ASSERT_TRUE(waitUntil([&] { return logged("Got SOCKET_NOTIFY for unknown fd"); }));
    // The report is only logged: nothing reaches the V.24 side, and the owner is not told of a
    // closed client.
    EXPECT_TRUE(v24.messages.empty());
    EXPECT_EQ(owner.closed, 0);
    stranger->close();
}

} // namespace
