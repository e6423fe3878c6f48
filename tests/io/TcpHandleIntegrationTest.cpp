// TCP handles on real loopback sockets, driven by a real FdEventLoop.
#include "app/FApplication.h"
#include "events/FTimer.h"
#include "foundation/FData.h"
#include "foundation/FDictionary.h"
#include "foundation/FNumber.h"
#include "io/FileHandle.h"
#include "platform/Socket.h"
#include "tests/app/LogTestSupport.h"
#include "tests/events/FdEventLoopTestSupport.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gmock/gmock.h>
#include <memory>
#include <string>
#include <utility>

using fdlooptest::FdLoopFixture;

namespace {

std::string bytesOf(FData* data) {
    return data != nullptr ? std::string(reinterpret_cast<const char*>(data->bytes()), data->length())
                           : "<none>";
}

FString* str(const char* value) {
    return FString::stringWithCString(value);
}

FData* dataOf(const std::string& bytes) {
    // The local reference hands its ownership to the autorelease pool, so the result can be passed
    // straight into a call and lives until the pool is drained.
    FRef<FData> data(new FData(bytes.data(), static_cast<std::uint32_t>(bytes.size())));
    return data.autorelease();
}

// The system's text of a refused connection (Windows' own, or Wine's).
#ifdef _WIN32
const auto kRefusedText = ::testing::AnyOf(
    ::testing::StrEq("No connection could be made because the target machine actively refused it."),
    ::testing::StrEq("Connection refused."));
#else
const auto kRefusedText = ::testing::StrEq("Connection refused");
#endif

#ifdef _WIN32
// Windows cannot read a socket's blocking mode back: only POSIX checks it.
bool isNonBlocking(int) {
    return true;
}
#else
bool isNonBlocking(int fd) {
    return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}
#endif

// Without an application loop the answer is false, the same as for a handle the loop does not
// hold.
bool inLoop(FileHandle* handle) {
    FdEventLoop* loop = FdEventLoop::applicationLoop();
    return loop != nullptr && loop->isWatching(handle);
}

// A number out of the handle's description ("writeBufferLength=12,...").
int describedValue(FileHandle* handle, const std::string& name) {
    std::string text = handle->description()->cString();
    // For "writeBufferLength=12," the number starts 17 + 1 characters after the match and stoi
    // stops at the comma, giving 12. The first match counts, so the name must not be the tail of
    // an earlier key; a missing name gives -1.
    std::size_t at = text.find(name + "=");
    return at != std::string::npos ? std::stoi(text.substr(at + name.size() + 1)) : -1;
}

// A plain blocking client socket of the test.
class Client {
public:
    // Creating and connecting are separate steps, so a test can bind the socket or shrink its
    // buffers before it connects.
    Client() : _fd(platform::createStreamSocket()) {}
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connect(std::uint16_t port) { return platform::connectTo(_fd, "127.0.0.1", port) == 0; }
    void send(const std::string& bytes) const {
        EXPECT_EQ(platform::sendTo(_fd, bytes.data(), bytes.size()), static_cast<long>(bytes.size()));
    }
    // Everything that arrives until count bytes are there (blocking).
    std::string receive(std::size_t count) const {
        std::string result;
        char chunk[4096];
        // TCP may deliver the bytes in pieces, hence the loop. Each read is capped at what is
        // still missing, so later bytes stay in the socket; a close or an error ends it early with
        // a shorter result.
        while (result.size() < count) {
            long got = platform::receiveFrom(_fd, chunk, std::min(sizeof chunk, count - result.size()));
            if (got <= 0) {
                break;
            }
            result.append(chunk, static_cast<std::size_t>(got));
        }
        return result;
    }
    // What is there now, at most size bytes; never waits.
    std::string receiveAvailable(std::size_t size) const {
        std::string chunk(size, '\0');
#ifdef _WIN32
        // The socket is blocking, so the number of arrived bytes is asked first and recv is
        // skipped when it is 0.
        u_long arrived = 0;
        ioctlsocket(static_cast<SOCKET>(_fd), FIONREAD, &arrived);
        long got = arrived > 0 ? recv(static_cast<SOCKET>(_fd), chunk.data(),
                                      static_cast<int>(std::min<std::size_t>(size, arrived)), 0)
                               : 0;
#else
        // The flag makes this one call non-blocking and leaves the socket blocking for receive().
        long got = recv(_fd, chunk.data(), size, MSG_DONTWAIT);
#endif
        // Nothing there, an error and end of stream all become an empty string, so a caller cannot
        // tell them apart.
        chunk.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return chunk;
    }
    void close() {
        if (_fd >= 0) {
            platform::closeSocket(_fd);
            _fd = -1;
        }
    }
    int fd() const {
        return _fd;
    }
    std::uint16_t localPort() const {
        return platform::boundPort(_fd);
    }

private:
    int _fd;
};

// A listening handle on a free port whose processor records every event's user data.
class TcpHandleTest : public FdLoopFixture {
protected:
    void SetUp() override {
        FdLoopFixture::SetUp();
        settings = makeSettings({{"logDir", text(logDir.path().c_str())},
                                 {"writeBufferCapacity", FNumber::numberWithInt(kCapacity)}});
        // The settings are installed before the first handle is created, because handles take
        // their write buffer capacity from there.
        savedSettings = std::exchange(gSettings, settings.get());
        processor = recorder("owner");
        processor->onEvent = [this](FEvent* event) {
            // The dictionary is retained because tests look into it after the event is over. User
            // data of another kind leaves an empty reference, which the readers of this list check
            // for.
            received.emplace_back(event->type(),
                                  FRef<FDictionary>::retain(dynamic_cast<FDictionary*>(event->userData())));
            if (auto* info = received.back().second.get();
                info != nullptr && event->type() == SOCKET_NOTIFY) {
                // The read buffer is only valid while the event is handled.
                data.push_back(bytesOf(static_cast<FData*>(info->objectForCStringKey("availableData"))));
            }
        };
        listener = FRef<FileHandle>(new FileHandle(processor));
        // Port 0 lets the system pick a free one; the real number is read back from the descriptor
        // for the clients.
        ASSERT_EQ(listener->initWithTCPPort(0), 0);
        port = platform::boundPort(listener->fd());
        ASSERT_NE(port, 0);
    }

    void TearDown() override {
        // The recorded dictionaries refer to handles, so they go first, then the fixture's own
        // references, and only then the loop.
        received.clear();
        listener.reset();
        accepted.reset();
        FdLoopFixture::TearDown();
        // Put back after the loop fixture is gone, so the test's settings stay in force throughout
        // its teardown. The switch below is cleared because one test turns it on and it is global.
        gSettings = savedSettings;
        gPerformanceSwitch = 0;
    }

    // Counts what was recorded since received was last cleared, so expected totals depend on where
    // a test clears it.
    std::size_t eventsOfType(std::int32_t type) const {
        std::size_t count = 0;
        for (const auto& [eventType, info] : received) {
            count += eventType == type ? 1 : 0;
        }
        return count;
    }

    // Searches from the newest event back. Null means either no such event or no such key, so a
    // test first waits for the event and then takes a null "connectError" as success.
    FObject* lastOf(std::int32_t type, const char* key) const {
        for (auto entry = received.rbegin(); entry != received.rend(); ++entry) {
            if (entry->first == type && entry->second) {
                return entry->second->objectForCStringKey(key);
            }
        }
        return nullptr;
    }

    // Connects the client and waits for the listener's accept report; the accepted handle.
    FileHandle* acceptClient(Client& client) {
        // The request is made before the client connects and covers one connection, so each call
        // of this helper makes a new one.
        EXPECT_EQ(listener->acceptConnectionInBackgroundAndNotify(), 0);
        EXPECT_TRUE(client.connect(port));
        // Events are recorded while waitUntil runs the loop, so reading the count after the
        // connect still misses none.
        std::size_t before = eventsOfType(ACCEPT_NOTIFY);
        EXPECT_TRUE(waitUntil([&] { return eventsOfType(ACCEPT_NOTIFY) > before; }));
        // Retained in the fixture, so the handle survives a clearing of received; a second call
        // replaces the first handle.
        accepted =
            FRef<FileHandle>::retain(dynamic_cast<FileHandle*>(lastOf(ACCEPT_NOTIFY, "acceptedFileHandle")));
        return accepted.get();
    }

    static constexpr int kCapacity = 200000;
    TempDirectory logDir;
    FRef<FMutableDictionary> settings;
    // The global holds a plain pointer; the settings reference above keeps the dictionary alive
    // while it is installed.
    FMutableDictionary* savedSettings = nullptr;
    eventtest::Recorder* processor = nullptr;
    FRef<FileHandle> listener;
    FRef<FileHandle> accepted;
    std::uint16_t port = 0;
    std::vector<std::pair<std::int32_t, FRef<FDictionary>>> received;
    // One text per SOCKET_NOTIFY with a dictionary; clearing received does not clear this list.
    std::vector<std::string> data;
};

TEST_F(TcpHandleTest, AcceptsAndReadsInTheBackgroundOneReportPerRequest) {
    Client client;
    FileHandle* handle = acceptClient(client);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(lastOf(ACCEPT_NOTIFY, "fileHandle"), listener.get());
    EXPECT_EQ(std::string(handle->remoteHost()->cString()), "127.0.0.1");
    EXPECT_EQ(handle->remotePort()->intValue(), client.localPort());
    EXPECT_EQ(handle->processor(), processor);
    EXPECT_TRUE(isNonBlocking(handle->fd()));
    EXPECT_TRUE(isNonBlocking(listener->fd()));
    // Accepted handles are the owner's to register.
    EXPECT_FALSE(inLoop(handle));

    ASSERT_EQ(handle->readInBackgroundAndNotify(), 0);
    client.send("first");
    ASSERT_TRUE(waitUntil([&] { return eventsOfType(SOCKET_NOTIFY) == 1; }));
    EXPECT_EQ(data.back(), "first");
    EXPECT_EQ(lastOf(SOCKET_NOTIFY, "fileHandle"), handle);

    // Without a second request the next data is not reported.
    client.send("second");
    idlePasses();
    EXPECT_EQ(eventsOfType(SOCKET_NOTIFY), 1u);
    // The report used up the request, and read interest went with it; otherwise the unread
    // "second" would wake the loop on every pass.
    EXPECT_FALSE(handle->isSelectRead());
    // "second" has been waiting in the kernel's buffer, so the new request reports it without
    // anything more being sent.
    ASSERT_EQ(handle->readInBackgroundAndNotify(), 0);
    ASSERT_TRUE(waitUntil([&] { return eventsOfType(SOCKET_NOTIFY) == 2; }));
    EXPECT_EQ(data.back(), "second");

    // The peer closes: one report with empty data, the handle closed and dropped by the loop.
    ASSERT_EQ(handle->readInBackgroundAndNotify(), 0);
    client.close();
    ASSERT_TRUE(waitUntil([&] { return eventsOfType(SOCKET_NOTIFY) == 3; }));
    EXPECT_EQ(data.back(), "");
    // The handle closes itself on the empty read; the loop drops it during the passes that follow,
    // and a further read request is refused.
    EXPECT_EQ(handle->fd(), -1);
    idlePasses();
    EXPECT_EQ(eventsOfType(SOCKET_NOTIFY), 3u);
    EXPECT_FALSE(inLoop(handle));
    EXPECT_EQ(handle->readInBackgroundAndNotify(), FileHandle::kNotReady);
    // The listener stays.
    EXPECT_TRUE(inLoop(listener.get()));
}

TEST_F(TcpHandleTest, AnAcceptThatWouldBlockLogsAndKeepsListening) {
    // Readable as far as the loop knows, but nothing waiting: the accept must not wait.
    ASSERT_EQ(listener->acceptConnectionInBackgroundAndNotify(), 0);
    listener->handleSelect(listener->fd(), false, true);
    EXPECT_EQ(logLinesContaining("(ASSERTION FAILED)FileHandle::acceptConnection: accept failed").size(), 1u);
    // The failed accept does not use up the request: the client below is accepted although no new
    // request is made.
    EXPECT_TRUE(listener->isSelectRead());
    EXPECT_EQ(eventsOfType(ACCEPT_NOTIFY), 0u);

    // The next connection is still accepted.
    Client client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(waitUntil([&] { return eventsOfType(ACCEPT_NOTIFY) == 1; }));
    EXPECT_NE(lastOf(ACCEPT_NOTIFY, "acceptedFileHandle"), nullptr);
}

TEST_F(TcpHandleTest, ConnectsInTheBackground) {
    // A port where nothing listens: bound, never listening.
    Client closedPort;
    // Binding keeps the port reserved for the whole test, so no other program can start listening
    // there, and a connect to it is refused.
    ASSERT_TRUE(platform::bindToAnyAddress(closedPort.fd(), 0));
    const struct {
        const char* name;
        std::uint16_t port;
        bool connects;
    } cases[] = {{"listening", port, true}, {"closed", closedPort.localPort(), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        received.clear();
        FRef<FileHandle> handle(new FileHandle(processor));
        // In the listening case nobody accepts: the connection completes in the listener's queue,
        // which is all that the connecting side needs.
        ASSERT_EQ(handle->initWithHostAndPort(str("127.0.0.1"), FNumber::numberWithInt(c.port)), 0);
        ASSERT_EQ(handle->connectInBackgroundAndNotify(), 0);
        ASSERT_TRUE(waitUntil([&] { return eventsOfType(CONNECT_NOTIFY) == 1; }));
        idlePasses();
        // The wait ends at the first report; the passes after it show that no second one follows.
        EXPECT_EQ(eventsOfType(CONNECT_NOTIFY), 1u);
        EXPECT_EQ(lastOf(CONNECT_NOTIFY, "fileHandle"), handle.get());
        // The key is absent after a successful connect, so null here means success, given that the
        // event was counted above.
        auto* error = dynamic_cast<FString*>(lastOf(CONNECT_NOTIFY, "connectError"));
        if (c.connects) {
            EXPECT_EQ(error, nullptr);
            EXPECT_GE(handle->fd(), 0);
            EXPECT_TRUE(isNonBlocking(handle->fd()));
        } else {
            ASSERT_NE(error, nullptr);
            EXPECT_THAT(error->cString(), kRefusedText);
            // A refused connect leaves the handle closed and out of the loop without a call to
            // close().
            EXPECT_EQ(handle->fd(), -1);
            EXPECT_FALSE(inLoop(handle.get()));
        }
    }
}

TEST_F(TcpHandleTest, WritesQueueUpToTheCapacityWhileConnectingAndGoOutOnceConnected) {
    FRef<FileHandle> handle(new FileHandle(processor));
    ASSERT_EQ(handle->initWithHostAndPort(str("localhost"), FNumber::numberWithInt(port)), 0);
    // The name is resolved during initialisation, so the address is known before any connect
    // starts.
    EXPECT_STREQ(handle->remoteHost()->cString(), "127.0.0.1");
    ASSERT_EQ(listener->acceptConnectionInBackgroundAndNotify(), 0);
    ASSERT_EQ(handle->connectInBackgroundAndNotify(), 0);

    // Nothing is sent before the connection stands: exactly the capacity fits, one byte more not.
    std::string sent(kCapacity - 10, '\0');
    // Running letters make lost or swapped bytes visible when the text is compared at the end.
    for (std::size_t i = 0; i < sent.size(); ++i) {
        sent[i] = static_cast<char>('a' + i % 26);
    }
    // 199990 bytes and then 10 make exactly 200000. One more would be 200001, so "!" is refused
    // whole and the length stays. No loop pass runs in between, so the handle cannot have learned
    // of its connection yet.
    ASSERT_EQ(handle->writeData(dataOf(sent)), 0);
    ASSERT_EQ(handle->writeData(dataOf("0123456789")), 0);
    sent += "0123456789";
    EXPECT_EQ(describedValue(handle.get(), "writeBufferLength"), kCapacity);
    EXPECT_EQ(handle->writeData(dataOf("!")), FileHandle::kBufferFull);
    EXPECT_EQ(describedValue(handle.get(), "writeBufferLength"), kCapacity);

    ASSERT_TRUE(
        waitUntil([&] { return eventsOfType(CONNECT_NOTIFY) == 1 && eventsOfType(ACCEPT_NOTIFY) == 1; }));
    auto* server = dynamic_cast<FileHandle*>(lastOf(ACCEPT_NOTIFY, "acceptedFileHandle"));
    ASSERT_NE(server, nullptr);
    std::string arrived;
    ASSERT_TRUE(server->readInBackgroundAndNotify() == 0);
    std::size_t reports = 0;
    ASSERT_TRUE(waitUntil([&] {
        // The index survives between polls, so each report is added once. Every report also renews
        // the read request, because one request covers one report and the data arrives in many
        // pieces.
        for (; reports < data.size(); ++reports) {
            arrived += data[reports];
            server->readInBackgroundAndNotify();
        }
        return arrived.size() >= sent.size();
    }));
    // Compared as a plain truth value, so a failure does not print 200000 characters.
    EXPECT_TRUE(arrived == sent);
    EXPECT_EQ(describedValue(handle.get(), "writeBufferLength"), 0);
}

TEST_F(TcpHandleTest, InitialisationAnswersItsCodes) {
    Client client;
    FileHandle* connected = acceptClient(client);
    ASSERT_NE(connected, nullptr);
    // A new handle for each call, so that a failed initialisation in one row cannot affect the
    // next.
    auto fresh = [&] { return FRef<FileHandle>(new FileHandle(processor)); };
    FNumber* somePort = FNumber::numberWithInt(port);
    // The codes are written as numbers, so a changed constant shows up here; a second init on an
    // open handle, for example, must give -4.
    const struct {
        const char* name;
        std::function<int()> call;
        int expected;
    } cases[] = {
        {"no host", [&] { return fresh()->initWithHostAndPort(nullptr, somePort); }, -6},
        {"empty host", [&] { return fresh()->initWithHostAndPort(str(""), somePort); }, -6},
        {"no port", [&] { return fresh()->initWithHostAndPort(str("127.0.0.1"), nullptr); }, -6},
        {"second init", [&] { return connected->initWithHostAndPort(str("127.0.0.1"), somePort); }, -4},
        {"second descriptor", [&] { return connected->initWithFileDescriptor(client.fd()); }, -4},
        {"invalid descriptor", [&] { return fresh()->initWithFileDescriptor(-1); }, -3},
        {"connect uninitialised", [&] { return fresh()->connectInBackgroundAndNotify(); }, -3},
        {"read without socket", [&] { return fresh()->readInBackgroundAndNotify(); }, -3},
        {"write without socket", [&] { return fresh()->writeData(dataOf("x")); }, -3},
        {"write nothing", [&] { return connected->writeData(nullptr); }, -1},
        {"port in use", [&] { return fresh()->initWithTCPPort(port); }, -5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), c.expected) << c.name;
    }
    // Exactly one line for the whole table: the bind failure of the "port in use" row.
    EXPECT_EQ(logLinesContaining("(ASSERTION FAILED)FileHandle::initWithTCPPort: bind failed").size(), 1u);

    FRef<FileHandle> unresolved = fresh();
    // The domain "invalid" is reserved and has no hosts, so the lookup fails in any network.
    EXPECT_EQ(unresolved->initWithHostAndPort(str("no-such-host.invalid"), somePort), -5);
    EXPECT_STREQ(unresolved->lastErrorText()->cString(),
                 "Hostname no-such-host.invalid could not be resolved to IP-Address, check your DNS");
    EXPECT_EQ(unresolved->lastErrorNumber()->intValue(), -1);
    EXPECT_EQ(unresolved->fd(), -1);
    // A dotted address is never looked up.
    FString* dotted = str("10.1.2.3");
    // Getting the very same object back shows that the address was passed through and not rebuilt
    // by a lookup.
    EXPECT_EQ(resolveHostName(dotted), dotted);
    EXPECT_EQ(resolveHostName(nullptr), nullptr);
}

TEST_F(TcpHandleTest, ASlowPeerNeverBlocksTheLoopAndLosesNothing) {
    auto* levels = gLog->settings();
    // Raised so that the "incomplete write" line checked below is written to the log.
    levels->setObjectForKey(FNumber::numberWithInt(9), str("debugLevel"));
    Client client;
    int small = 4096;
    // Set before connecting, because TCP derives the window it offers from this buffer. With the
    // small send buffer set below, the kernel cannot take the whole text at once.
    ASSERT_TRUE(platform::setReceiveBufferSize(client.fd(), small));
    FileHandle* handle = acceptClient(client);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(platform::setSendBufferSize(handle->fd(), small));
    EXPECT_EQ(describedValue(handle, "writeBufferCapacity"), kCapacity);

    std::string sent;
    // Numbered blocks make a gap or a swap visible. The text is then cut to 60000 bytes, well
    // under the capacity of 200000, so the handle accepts it whole.
    for (int i = 0; sent.size() < static_cast<std::size_t>(kCapacity); ++i) {
        sent += "block " + std::to_string(i) + ";";
    }
    sent.resize(60000);
    ASSERT_EQ(handle->writeData(dataOf(sent)), 0);
    // The peer does not read: the socket took only part, the rest waits for writability.
    int queued = describedValue(handle, "writeBufferLength");
    ASSERT_GT(queued, 0);
    // Write interest stays on while bytes are queued; it is what brings the handle back to send
    // the rest.
    EXPECT_TRUE(handle->isSelectWrite());
    EXPECT_FALSE(logLinesContaining("incomplete write").empty());

    // Timers keep firing while the data waits.
    FRef<FTimer> timer(new FTimer(recorder("timer"), 0.01));
    timer->start();
    ASSERT_TRUE(waitUntil([&] { return !eventsOf("timer").empty(); }));
    // Still queued after the timer fired, so the timer did not have to wait for the data to go
    // out.
    EXPECT_GT(describedValue(handle, "writeBufferLength"), 0);

    // The peer reads slowly: everything arrives, in order, while the loop runs.
    std::string arrived;
    // Each poll takes at most 4096 bytes and lets the loop run in between. 60000 bytes need at
    // least 15 polls (14 give 57344), hence the separate time limit.
    ASSERT_TRUE(waitUntil(
        [&] {
            arrived += client.receiveAvailable(4096);
            return arrived.size() >= sent.size();
        },
        4000));
    EXPECT_TRUE(arrived == sent);
    EXPECT_EQ(describedValue(handle, "writeBufferLength"), 0);
    // With an empty queue the interest must go, since an idle socket is nearly always writable and
    // would wake the loop on every pass.
    EXPECT_FALSE(handle->isSelectWrite());
    EXPECT_TRUE(logLinesContaining("(ASSERTION FAILED)FileHandle::writeBuffer").empty());
}

TEST_F(TcpHandleTest, ReportsWriteStatisticsToThePerformanceLog) {
    // Switched on before the connection is accepted, so it is in force when the handle is created.
    gPerformanceSwitch = 1;
    Client client;
    {
        FRef<FileHandle> handle = FRef<FileHandle>::retain(acceptClient(client));
        ASSERT_TRUE(handle);
        // The local reference takes over from the fixture's, so that the handle can end with this
        // block.
        accepted.reset();
        for (const char* message : {"one", "two", "three"}) {
            ASSERT_EQ(handle->writeData(dataOf(message)), 0);
        }
        // This read blocks and no loop pass runs meanwhile, so the three writes must have gone out
        // inside writeData. 3 + 3 + 5 bytes make the 11.
        EXPECT_EQ(client.receive(11), "onetwothree");
        // The accept report still refers to the handle and has to go before the block ends.
        received.clear();
    }
    // Drops the remaining autoreleased references before the log is read, so that the handle is
    // gone by then.
    FAutoreleasePool::currentPool()->drain();
    std::string report = logDir.read("Performance.log");
    EXPECT_NE(report.find("FileHandle msgs per 1 sec(s): total "), std::string::npos) << report;
    // The three writes above appear as "loops 3" in both lines.
    EXPECT_NE(report.find("FileHandle - 0: loops 3 avrg "), std::string::npos) << report;
    EXPECT_NE(report.find("FileHandle - 1: loops 3 avrg "), std::string::npos) << report;
}

TEST_F(TcpHandleTest, DescriptionShowsTheHandlesState) {
    std::string text = listener->description()->cString();
    // Read interest is 0 because this test has not requested an accept; the text pins the order of
    // the fields as well as their values.
    EXPECT_NE(text.find(",fd=" + std::to_string(listener->fd()) + ",isSelectWrite=0,isSelectRead=0,"),
              std::string::npos);
    // A listener has no peer, so both remote fields print as null.
    EXPECT_NE(text.find(",localPort=0,remoteHost=<null>,remotePort=<null>"), std::string::npos) << text;
    EXPECT_STREQ(listener->className()->cString(), "FileHandle");
    FRef<FileHandle> other(new FileHandle(processor));
    EXPECT_FALSE(listener->isEqual(other.get()));
    EXPECT_TRUE(listener->isEqual(listener.get()));
    EXPECT_FALSE(listener->isEqual(nullptr));
}

} // namespace

namespace {

// The events of one handle (the "fileHandle" of the user data).
std::size_t eventsFor(const std::vector<std::pair<std::int32_t, FRef<FDictionary>>>& received,
                      std::int32_t type, FileHandle* handle) {
    std::size_t count = 0;
    for (const auto& [eventType, info] : received) {
        // Handles are matched by identity, which separates several handles sharing one processor;
        // an event without a dictionary is skipped before it is looked into.
        count += eventType == type && info && info->objectForCStringKey("fileHandle") == handle ? 1 : 0;
    }
    return count;
}

} // namespace

TEST_F(TcpHandleTest, AnOpenHandleRefusesAnotherInit) {
    Client client;
    FileHandle* adopted = acceptClient(client);
    ASSERT_NE(adopted, nullptr);
    // Initialised but not connected: naming a peer already opens the descriptor and puts the
    // handle in the open state.
    FRef<FileHandle> connecting(new FileHandle(processor));
    ASSERT_EQ(connecting->initWithHostAndPort(str("127.0.0.1"), FNumber::numberWithInt(port)), 0);
    // Supplies a valid descriptor, so the refusal comes from the handle's state. It is not taken
    // over, and the client closes it itself.
    Client spare;
    const struct {
        const char* name;
        FileHandle* handle;
    } cases[] = {{"listening", listener.get()}, {"adopted", adopted}, {"with a peer", connecting.get()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Remembered to show that the three refused calls neither replace nor close the descriptor
        // in use.
        int fd = c.handle->fd();
        EXPECT_EQ(c.handle->state(), FileHandle::State::open);
        EXPECT_EQ(c.handle->initWithTCPPort(0), FileHandle::kAlreadyInitialized);
        EXPECT_EQ(c.handle->initWithHostAndPort(str("127.0.0.1"), FNumber::numberWithInt(port)),
                  FileHandle::kAlreadyInitialized);
        EXPECT_EQ(c.handle->initWithFileDescriptor(spare.fd()), FileHandle::kAlreadyInitialized);
        EXPECT_EQ(c.handle->fd(), fd);
        EXPECT_EQ(c.handle->state(), FileHandle::State::open);
    }
}

TEST_F(TcpHandleTest, AClosedHandleInitialisedAgainIsWatchedAgain) {
    // Closing: the loop still holds it; closed: the loop dropped it at its next wait.
    const struct {
        const char* name;
        // Chooses the moment of the new init: false while the loop still holds the closing handle,
        // true after idle passes have let the loop drop it.
        bool droppedFirst;
        bool listensAgain;
    } cases[] = {{"closing, connects again", false, false},
                 {"closed, connects again", true, false},
                 {"closing, listens again", false, true},
                 {"closed, listens again", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        received.clear();
        // The second argument is the total of connect reports expected for this handle since the
        // case began: 1 for the first connection, 2 after reconnecting. A failing ASSERT leaves
        // only this lambda, not the test.
        auto connect = [&](FileHandle* handle, std::size_t reports) {
            // Requested anew for every connection, since one request covers one accept.
            ASSERT_EQ(listener->acceptConnectionInBackgroundAndNotify(), 0);
            ASSERT_EQ(handle->initWithHostAndPort(str("127.0.0.1"), FNumber::numberWithInt(port)), 0);
            ASSERT_EQ(handle->connectInBackgroundAndNotify(), 0);
            ASSERT_TRUE(waitUntil([&] { return eventsFor(received, CONNECT_NOTIFY, handle) == reports; }));
            EXPECT_EQ(lastOf(CONNECT_NOTIFY, "connectError"), nullptr);
        };
        FRef<FileHandle> handle(new FileHandle(processor));
        EXPECT_EQ(handle->state(), FileHandle::State::newHandle);
        connect(handle.get(), 1);
        handle->close();
        EXPECT_EQ(handle->state(), FileHandle::State::closing);
        // close() does not take the handle out of the loop itself; that happens at a later wait.
        EXPECT_TRUE(inLoop(handle.get()));
        if (c.droppedFirst) {
            idlePasses();
            EXPECT_EQ(handle->state(), FileHandle::State::closed);
            EXPECT_FALSE(inLoop(handle.get()));
        }

        if (c.listensAgain) {
            // The same object changes its role from a connecting handle to a listener, so nothing
            // of its earlier peer may stand in the way.
            ASSERT_EQ(handle->initWithTCPPort(0), 0);
            ASSERT_EQ(handle->acceptConnectionInBackgroundAndNotify(), 0);
            Client client;
            ASSERT_TRUE(client.connect(platform::boundPort(handle->fd())));
            ASSERT_TRUE(waitUntil([&] { return eventsFor(received, ACCEPT_NOTIFY, handle.get()) == 1; }));
            EXPECT_NE(lastOf(ACCEPT_NOTIFY, "acceptedFileHandle"), nullptr);
        } else {
            connect(handle.get(), 2);
        }
        EXPECT_EQ(handle->state(), FileHandle::State::open);
        // The removal pending from the first close must not take the reopened handle out of the
        // loop.
        EXPECT_TRUE(inLoop(handle.get()));
        handle->close();
        idlePasses();
        // Closing works a second time as well, through the same wait of the loop.
        EXPECT_EQ(handle->state(), FileHandle::State::closed);
    }
}
