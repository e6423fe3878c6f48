/*
 * Exercises the socket functions over real loopback TCP connections. One fixture builds a
 * listener, a client and the accepted server end, and its tests move bytes, close an end or bind
 * the port again. The other starts a connect to a port where nothing listens and waits until the
 * refusal has come in, so its tests look at the error left behind. Sockets under test are
 * non-blocking, so a test waits on a WaitSet before it expects data or a result.
 */
#include "platform/Socket.h"
#include "platform/WaitSet.h"

#include <gtest/gtest.h>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <cerrno>
#endif

namespace {

// The system's own numbers of the socket errors the cases expect.
#ifdef _WIN32
constexpr int kConnectionRefused = WSAECONNREFUSED;
// A port held with SO_EXCLUSIVEADDRUSE refuses a second bind as access denied.
constexpr int kAddressInUse = WSAEACCES;
#else
constexpr int kConnectionRefused = ECONNREFUSED;
constexpr int kAddressInUse = EADDRINUSE;
#endif

// A loopback listener on a port the system picks, and one client connected to it.
class SocketPairTest : public ::testing::Test {
protected:
    void SetUp() override {
        _listener = platform::createStreamSocket();
        ASSERT_NE(_listener, platform::kNoSocket);
        // Port 0 lets the system pick a free port; boundPort then tells which one the client must
        // connect to.
        ASSERT_TRUE(platform::bindToAnyAddress(_listener, 0));
        ASSERT_TRUE(platform::listenOn(_listener, 1));
        _port = platform::boundPort(_listener);
        ASSERT_NE(_port, 0);

        _client = platform::createStreamSocket();
        ASSERT_TRUE(platform::setNonBlocking(_client));
        // A non-blocking connect may finish at once or still be under way; both are fine, as the
        // accept below completes the pair.
        int connected = platform::connectTo(_client, "127.0.0.1", _port);
        ASSERT_TRUE(connected == 0 || platform::socketWouldBlock(platform::lastSocketError()));
        _server = platform::acceptConnection(_listener, &_peer);
        ASSERT_NE(_server, platform::kNoSocket);
        ASSERT_TRUE(platform::setNonBlocking(_server));
    }
    void TearDown() override {
        for (int socket : {_server, _client, _listener}) {
            if (socket != platform::kNoSocket) {
                platform::closeSocket(socket);
            }
        }
    }

    // Waits until the socket is readable, with the wait primitive itself.
    void awaitReadable(int socket) {
        // Nothing sets this event, so the wait ends through the socket or after ten seconds.
        platform::ManualResetEvent interrupt;
        platform::WaitSet waitSet;
        waitSet.addSocket(socket, true, false);
        ASSERT_EQ(waitSet.wait(interrupt, 10000), 1);
        ASSERT_TRUE(waitSet.isReadable(socket));
    }

    int _listener = platform::kNoSocket;
    int _client = platform::kNoSocket;
    int _server = platform::kNoSocket;
    std::uint16_t _port = 0;
    platform::SocketPeer _peer;
};

TEST_F(SocketPairTest, AcceptNamesThePeerByDottedAddressAndPort) {
    EXPECT_EQ(_peer.address, "127.0.0.1");
    // The client's own local port is what the server must see as the peer's port.
    EXPECT_EQ(_peer.port, platform::boundPort(_client));
}

TEST_F(SocketPairTest, PeekLeavesTheBytesReceiveTakesThem) {
    char buffer[16] = {};
    // Nothing has been sent yet: an empty non-blocking socket gives -1 with a would-block error,
    // unlike the 0 of a closed peer.
    EXPECT_EQ(platform::receiveFrom(_server, buffer, sizeof buffer), -1);
    EXPECT_TRUE(platform::socketWouldBlock(platform::lastSocketError()));

    // The length is given explicitly: two control bytes, a space, three letters, a space and two
    // control bytes make 9. The space after \x02 also ends the escape, which would otherwise
    // swallow the letters abc as hex digits.
    const std::string message("\x10\x02 abc \x10\x03", 9);
    ASSERT_EQ(platform::sendTo(_client, message.data(), message.size()), static_cast<long>(message.size()));
    awaitReadable(_server);
    EXPECT_EQ(platform::peekAt(_server, buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 3), message.substr(0, 3));
    // The buffer has room for 16, yet exactly 9 bytes come, starting with the 3 already peeked at.
    EXPECT_EQ(platform::receiveFrom(_server, buffer, sizeof buffer), static_cast<long>(message.size()));
    EXPECT_EQ(std::string(buffer, message.size()), message);
}

TEST_F(SocketPairTest, APeerThatClosedGivesEndOfStreamAndSendFailsWithoutKillingTheProcess) {
    ASSERT_TRUE(platform::closeSocket(_client));
    // Forgotten here so that TearDown does not close the same number a second time.
    _client = platform::kNoSocket;
    awaitReadable(_server);
    char buffer[4];
    EXPECT_EQ(platform::receiveFrom(_server, buffer, sizeof buffer), 0);

    // The first send may still be taken; the peer's reset makes a later one fail (SIGPIPE would
    // end this test program instead).
    long sent = 0;
    // Stops at the first failed send; the limit of 100 keeps a send that goes on succeeding from
    // looping forever.
    for (int attempt = 0; attempt < 100 && sent >= 0; ++attempt) {
        sent = platform::sendTo(_server, "x", 1);
        if (sent >= 0) {
            awaitReadable(_server);
        }
    }
    EXPECT_EQ(sent, -1);
    EXPECT_FALSE(platform::socketWouldBlock(platform::lastSocketError()));
}

TEST_F(SocketPairTest, ASecondListenerOnTheSamePortIsRefused) {
    int second = platform::createStreamSocket();
    ASSERT_NE(second, platform::kNoSocket);
    // The fixture's listener still holds the port, so the refusal must come from the bind, before
    // any listen.
    EXPECT_FALSE(platform::bindToAnyAddress(second, _port));
    EXPECT_EQ(platform::lastSocketError(), kAddressInUse);
    platform::closeSocket(second);
}

// A non-blocking socket whose connect to a port where nothing listens has been reported by a wait.
class SocketConnectTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A port that was just free: bind one, note its number, close it.
        int probe = platform::createStreamSocket();
        ASSERT_TRUE(platform::bindToAnyAddress(probe, 0));
        std::uint16_t port = platform::boundPort(probe);
        // The probe never listened, and once it is closed the port has no owner, so a connect to
        // it is refused.
        platform::closeSocket(probe);

        _client = platform::createStreamSocket();
        ASSERT_TRUE(platform::setNonBlocking(_client));
        ASSERT_EQ(platform::connectTo(_client, "127.0.0.1", port), -1) << "connected where nothing listens";
        ASSERT_TRUE(platform::socketWouldBlock(platform::lastSocketError()));
        platform::ManualResetEvent interrupt;
        platform::WaitSet waitSet;
        // The end of a connect, failed or not, is reported as writability, hence the write
        // interest alone. Waiting here ensures the refusal has arrived before a test asks for it.
        waitSet.addSocket(_client, false, true);
        ASSERT_EQ(waitSet.wait(interrupt, 10000), 1);
        EXPECT_TRUE(waitSet.isWritable(_client));
    }
    void TearDown() override {
        if (_client != platform::kNoSocket) {
            platform::closeSocket(_client);
        }
    }

    int _client = platform::kNoSocket;
};

TEST_F(SocketConnectTest, ARefusedConnectionLeavesTheRefusalAsThePendingError) {
    // Reading a pending error can clear it, so this check and the peek below each get a fresh
    // socket from SetUp.
    EXPECT_EQ(platform::pendingSocketError(_client), kConnectionRefused);
}

TEST_F(SocketConnectTest, ARefusedConnectionFailsOnPeek) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows sockets give the refusal only as the pending error, not to a peek";
#endif
    char byte;
    EXPECT_EQ(platform::peekAt(_client, &byte, 1), -1);
    EXPECT_EQ(platform::lastSocketError(), kConnectionRefused);
}

// A host name is not looked up: the connect fails at once with an error other than would-block, so
// a caller does not wait for a connection that was never started.
TEST(SocketAddressTest, AnAddressThatIsNotDottedTextIsAnErrorNotAPendingConnect) {
    int client = platform::createStreamSocket();
    EXPECT_EQ(platform::connectTo(client, "localhost", 2555), -1);
    EXPECT_FALSE(platform::socketWouldBlock(platform::lastSocketError()));
    platform::closeSocket(client);
}

} // namespace
