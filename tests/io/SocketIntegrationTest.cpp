/*
 * Drives FServerSocket and FSocket over real loopback connections, with an event loop turning
 * readiness into events for two recorders. A client's connection raises an event at the first
 * recorder, which accepts it with the second as processor; the second receives the data and asks
 * for the next watch. Outcomes collect in accepted and received, and tests poll them through
 * waitUntil because events arrive while the loop runs. Where nothing more should happen,
 * idlePasses runs before the check.
 */
#include "foundation/FData.h"
#include "foundation/FNumber.h"
#include "io/FServerSocket.h"
#include "io/FSocket.h"
#include "platform/Socket.h"
#include "tests/events/FdEventLoopTestSupport.h"

#include <set>

using fdlooptest::FdLoopFixture;

namespace {

// A connected client socket of the test, closed with the object.
class Client {
public:
    explicit Client(std::int32_t port) : _fd(platform::createStreamSocket()) {
        // The kernel completes the connection in the listener's queue, so this succeeds before
        // accept is called and one thread can play both sides.
        EXPECT_EQ(platform::connectTo(_fd, "127.0.0.1", static_cast<std::uint16_t>(port)), 0);
    }
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void send(const std::string& bytes) const {
        EXPECT_EQ(platform::sendTo(_fd, bytes.data(), bytes.size()), static_cast<long>(bytes.size()));
    }
    void close() {
        // The guard makes an explicit close followed by the destructor close the descriptor once;
        // a second close could hit a reused number.
        if (_fd >= 0) {
            platform::closeSocket(_fd);
            _fd = -1;
        }
    }
    std::uint16_t localPort() const { return platform::boundPort(_fd); }

private:
    int _fd;
};

std::string text(FData* data) {
    // Built with an explicit length, so zero bytes do not cut the text short.
    return std::string(reinterpret_cast<const char*>(data->bytes()), data->length());
}

// A listener on a free port whose processor accepts every waiting connection and then receives
// from the accepted sockets, as the LAN link does.
class SocketTest : public FdLoopFixture {
protected:
    void SetUp() override {
        FdLoopFixture::SetUp();
        acceptor = recorder("acceptor");
        reader = recorder("reader");
        // One accept per event; the socket is retained because the tests use it long after the
        // event.
        acceptor->onEvent = [this](FEvent* event) {
            EXPECT_EQ(event->userData(), server.get());
            if (FSocket* socket = server->accept(reader)) {
                accepted.push_back(FRef<FSocket>::retain(socket));
            }
        };
        reader->onEvent = [this](FEvent* event) {
            auto* socket = static_cast<FSocket*>(event->userData());
            FRef<FMutableData> buffer(new FMutableData());
            long count = socket->receive(buffer.get(), 256);
            // A count of 0 or less is recorded as a marker, such as "<0>" for end of stream, so it
            // stands apart from an empty or missing entry.
            received.push_back(count > 0 ? text(buffer.get()) : "<" + std::to_string(count) + ">");
            // A watch reports once, so it is renewed after data; after end of stream the socket is
            // closed and takes no new watch.
            if (count > 0 && rearm) {
                socket->watchForRead(0);
            }
        };
        server = FRef<FServerSocket>(new FServerSocket(0, acceptor));
        ASSERT_FALSE(server->failed());
        ASSERT_NE(server->port(), 0);
    }

    void TearDown() override {
        // Sockets and server are released before the base fixture tears down the loop that watches
        // them.
        accepted.clear();
        server.reset();
        FdLoopFixture::TearDown();
    }

    // Connects a client and waits until its connection was accepted.
    std::unique_ptr<Client> connectedClient() {
        // Taken before connecting, so the wait ends at a newly accepted connection and not at an
        // earlier one.
        std::size_t before = accepted.size();
        auto client = std::make_unique<Client>(server->port());
        EXPECT_TRUE(waitUntil([&] { return accepted.size() > before; }));
        return client;
    }

    eventtest::Recorder* acceptor = nullptr;
    eventtest::Recorder* reader = nullptr;
    FRef<FServerSocket> server;
    std::vector<FRef<FSocket>> accepted;
    std::vector<std::string> received;
    bool rearm = true;
};

TEST_F(SocketTest, EachWaitingConnectionIsAnnouncedOnceAndAcceptedWithItsPeer) {
    // Both clients connect before the loop runs, so two connections wait at the same time.
    Client first(server->port());
    Client second(server->port());
    ASSERT_TRUE(waitUntil([&] { return accepted.size() == 2; }));
    idlePasses();
    EXPECT_EQ(eventsOf("acceptor"), std::vector<std::string>(2, "acceptor event 1401"));
    EXPECT_TRUE(logLinesContaining("accept failed").empty());

    // A set, because the order in which the two are accepted does not matter.
    std::set<int> peerPorts;
    for (const auto& socket : accepted) {
        EXPECT_STREQ(socket->remoteHost()->cString(), "127.0.0.1");
        peerPorts.insert(socket->remotePort()->intValue());
        EXPECT_EQ(socket->processor(), reader);
    }
    EXPECT_EQ(peerPorts, (std::set<int>{first.localPort(), second.localPort()}));
}

TEST_F(SocketTest, AWaitingConnectionIsAnnouncedOncePerWaitUntilItIsAccepted) {
    // A processor that leaves the connection waiting.
    eventtest::Recorder* hesitant = recorder("hesitant");
    FRef<FServerSocket> listener(new FServerSocket(0, hesitant));
    ASSERT_FALSE(listener->failed());
    Client client(listener->port());
    ASSERT_TRUE(waitUntil([&] { return !eventsOf("hesitant").empty(); }));
    EXPECT_EQ(eventsOf("hesitant").size(), 1u) << "one report in the pass that found the connection";
    // One wait and one dispatch per round: the total grows to 2, 3 and 4, and must still be 4 once
    // the connection is accepted.
    for (std::size_t passes = 2; passes <= 4; ++passes) {
        loop->wait(fdlooptest::kSocketPassMillis);
        dispatch();
        EXPECT_EQ(eventsOf("hesitant").size(), passes) << "the watch stays while the connection waits";
    }

    FSocket* socket = listener->accept(reader);
    ASSERT_NE(socket, nullptr);
    accepted.push_back(FRef<FSocket>::retain(socket));
    idlePasses();
    EXPECT_EQ(eventsOf("hesitant").size(), 4u);
    EXPECT_TRUE(eventsOf("acceptor").empty());
}

TEST_F(SocketTest, ReceiveGivesTheDataThenEndOfStreamAndClosesTheSocket) {
    auto client = connectedClient();
    // The length is given as 2 + 9 + 2 = 13 bytes; the control bytes must arrive unchanged.
    client->send(std::string("\x10\x02 payload \x10\x03", 13));
    ASSERT_TRUE(waitUntil([&] { return received.size() == 1; }));
    EXPECT_EQ(received[0], std::string("\x10\x02 payload \x10\x03", 13));

    client->close();
    ASSERT_TRUE(waitUntil([&] { return received.size() == 2; }));
    EXPECT_EQ(received[1], "<0>");
    // The reference in accepted keeps the object usable after the receive of 0 closed its
    // descriptor; from here on calls answer -1 and a further close changes nothing.
    FSocket* socket = accepted[0].get();
    EXPECT_EQ(socket->fd(), -1);
    socket->close();
    EXPECT_EQ(socket->fd(), -1);
    EXPECT_EQ(socket->watchForRead(0), -1);
    FRef<FData> data(new FData("x", 1));
    EXPECT_EQ(socket->send(data.get()), -1);
}

TEST_F(SocketTest, WatchForReadReportsOnceUntilAskedAgain) {
    // The handler no longer renews the watch, so "two" stays in the kernel's buffer until
    // watchForRead is called below and then reports it.
    rearm = false;
    auto client = connectedClient();
    client->send("one");
    ASSERT_TRUE(waitUntil([&] { return received.size() == 1; }));
    client->send("two");
    idlePasses();
    EXPECT_EQ(received, std::vector<std::string>{"one"});

    EXPECT_EQ(accepted[0]->watchForRead(0), 0);
    ASSERT_TRUE(waitUntil([&] { return received.size() == 2; }));
    EXPECT_EQ(received[1], "two");
}

TEST_F(SocketTest, ReceiveWithNothingThereKeepsTheConnection) {
    auto client = connectedClient();
    FSocket* socket = accepted[0].get();
    // On a blocking socket the receive below would wait for data that this thread has not sent.
    ASSERT_TRUE(platform::setNonBlocking(socket->fd()));
    FRef<FMutableData> buffer(new FMutableData("old", 3));
    EXPECT_LT(socket->receive(buffer.get(), 64), 0);
    // The old three bytes are gone even though nothing was read, so stale content cannot pass for
    // data.
    EXPECT_EQ(buffer->length(), 0u);
    EXPECT_GE(socket->fd(), 0);

    FRef<FData> reply(new FData("\x10\x06", 2));
    EXPECT_EQ(socket->send(reply.get()), 2);
}

TEST_F(SocketTest, AForgottenDescriptorStaysOpenAndIsNoLongerWatched) {
    auto client = connectedClient();
    FSocket* socket = accepted[0].get();
    // Saved first, because after forgetting it the socket no longer knows the descriptor and the
    // test has to close it.
    int fd = socket->fd();
    socket->forgetFileDescriptor();
    EXPECT_EQ(socket->fd(), -1);
    client->send("unseen");
    idlePasses();
    EXPECT_TRUE(received.empty());
    // A bound port can only be read from an open descriptor, so a value other than 0 shows it was
    // not closed.
    EXPECT_NE(platform::boundPort(fd), 0);
    accepted.clear();
    EXPECT_NE(platform::boundPort(fd), 0);
    platform::closeSocket(fd);
}

TEST_F(SocketTest, ADestroyedServerSocketIsNoLongerWatched) {
    // A connection waits, so a watch left behind would fire for the closed descriptor.
    Client waiting(server->port());
    server.reset();
    // Releases references still parked in the pool, so none of them keeps the server socket alive
    // after the reset.
    FAutoreleasePool::currentPool()->drain();
    idlePasses();
    EXPECT_TRUE(eventsOf("acceptor").empty());
}

TEST_F(SocketTest, APortInUseFailsWithoutALine) {
    // The fixture's listener still holds the port; the failure shows in failed() and not in the
    // log.
    FRef<FServerSocket> second(new FServerSocket(server->port(), acceptor));
    EXPECT_TRUE(second->failed());
    EXPECT_TRUE(eventtest::gLogLines.empty());
}

TEST_F(SocketTest, SocketsAreEqualBySameDescriptorAndProcessor) {
    // Equality compares values, so descriptor -1 will do and no real socket is opened.
    FRef<FSocket> a(new FSocket(-1, reader));
    FRef<FSocket> sameAsA(new FSocket(-1, reader));
    FRef<FSocket> otherProcessor(new FSocket(-1, acceptor));
    FRef<FObject> plain(new FObject());
    EXPECT_TRUE(a->isEqual(a.get()));
    EXPECT_TRUE(a->isEqual(sameAsA.get()));
    EXPECT_FALSE(a->isEqual(otherProcessor.get()));
    EXPECT_FALSE(a->isEqual(plain.get()));
    EXPECT_FALSE(a->isEqual(nullptr));
    EXPECT_STREQ(a->className()->cString(), "FSocket");
    EXPECT_STREQ(server->className()->cString(), "FServerSocket");
}

} // namespace
