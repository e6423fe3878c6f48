// What an operator sees of kolmar on standard error (the terminal, or the journal under systemd),
// what a service manager learns of its start and stop, and the one address its CSTA port listens on.

#include "tests/e2e/KolmarTestSupport.h"

#include <algorithm>
#include <chrono>
#include <csignal>

namespace e2e {
namespace {

class KolmarOperatorTest : public KolmarTest {
protected:
    // capisim, and kolmar in console mode with a service manager's readiness socket.
    void startManaged(const std::vector<KolmarConfigLine>& extra = {}) {
        startSim();
        _manager = std::make_unique<NotifySocket>(_directory.file("notify"));
        ASSERT_TRUE(_manager->bound());
        startKolmar({"-s", "-c", writeConfiguration(extra)}, {"NOTIFY_SOCKET=" + _directory.file("notify")});
    }

    std::unique_ptr<NotifySocket> _manager;
};

TEST_F(KolmarOperatorTest, TheServiceManagerLearnsWhenKolmarListensAndWhenItStops) {
    startManaged();
    EXPECT_EQ(_manager->next(), "READY=1");
    CstaClient client;
    EXPECT_TRUE(client.connectTo(_port)) << "ready only once the port listens";
    const std::string listens =
        "Kolmar listens on TCP port " + std::to_string(_port) + " for the CSTA server\n";
    EXPECT_NE(sysLog().find(listens), std::string::npos) << sysLog();
    EXPECT_EQ(stopServer(), 0);
    EXPECT_EQ(_manager->next(), "STOPPING=1");
    for (const std::string& line : {listens, std::string("Server shutdown\n")}) {
        EXPECT_NE(errors().find(line), std::string::npos) << errors();
    }
}

// Busy traffic costs the service manager about one status message a second, not one per message.
TEST_F(KolmarOperatorTest, AThousandRoundTripsCostAHandfulOfStatusMessages) {
    constexpr int kRoundTrips = 1000;
    startManaged({{"debugLevel", "0"}});
    ASSERT_EQ(_manager->next(), "READY=1");
    auto client = connectWithCall();
    ASSERT_NE(_manager->nextHolding("STATUS=call established, B3 up, client 127.0.0.1:"), "");
    const std::size_t before = _manager->statusMessages();

    auto start = std::chrono::steady_clock::now();
    for (int trip = 0; trip < kRoundTrips; ++trip) {
        auto byte = static_cast<std::uint8_t>(trip);
        ASSERT_TRUE(client->send(lanMessage({byte})));
        ASSERT_TRUE(pbxReceives(static_cast<std::size_t>(trip + 1)));
        ASSERT_TRUE(_sim->sendData({byte}));
        ASSERT_TRUE(receive(*client, 3 * static_cast<std::size_t>(trip + 1)));
    }
    std::string last = _manager->nextHolding("1000 messages to the PBX, 1000 from it, last fault: ");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(last.rfind("STATUS=call established, B3 up, client 127.0.0.1:", 0), 0u)
        << _manager->lastStatus();
    // One a second while the counters move, and the last one after them; no state changed.
    EXPECT_LE(_manager->statusMessages() - before, static_cast<std::size_t>(seconds) + 2) << seconds << " s";
    RecordProperty("status_messages", static_cast<int>(_manager->statusMessages() - before));
    EXPECT_EQ(stopServer(), 0);
}

// Without its port kolmar cannot serve: it ends with status 1 before it says it is ready, so that
// the service manager sees the failure at once (with dravel's and kolmar's packaged files on one
// host, each has a port of its own).
TEST_F(KolmarOperatorTest, APortInUseEndsKolmarBeforeItIsReported) {
    PortHolder holder(_port);
    ASSERT_TRUE(holder.holding());
    startManaged();
    EXPECT_EQ(_kolmar.wait(), 1) << errors();
    EXPECT_EQ(
        occurrences(errors(), "(ERR0025)Kolmar: could not get TCP port " + std::to_string(_port) +
                                  ": Address already in use; kolmar cannot serve without it. Exiting.\n"),
        1u)
        << errors();
    EXPECT_EQ(std::ranges::count(_manager->queued(), std::string("READY=1")), 0);
}

TEST_F(KolmarOperatorTest, CstaLinkAddressKeepsThePortToOneInterface) {
    startManaged({{"cstaLinkAddress", "127.0.0.2"}});
    ASSERT_EQ(_manager->next(), "READY=1");
    CstaClient elsewhere;
    EXPECT_FALSE(elsewhere.connectTo(_port, "127.0.0.1"));
    CstaClient client;
    ASSERT_TRUE(client.connectTo(_port, "127.0.0.2"));
    EXPECT_TRUE(waitUntil([&] { return _gate.count("B3 connection up") == 1; })) << linkLog();
    ASSERT_TRUE(client.send(lanMessage({0x61})));
    EXPECT_TRUE(pbxReceives(1));
    EXPECT_EQ(stopServer(), 0);
}

// The journal tells the story of a connection without Sys.log.
TEST_F(KolmarOperatorTest, ConnectionEventsReachStandardError) {
    startServer();
    auto client = connectWithCall();
    ASSERT_TRUE(waitUntil([&] { return errors().find("Kolmar: link to the PBX up") != std::string::npos; }))
        << errors();
    EXPECT_NE(errors().find("Kolmar accepted TCP-client 127.0.0.1:"), std::string::npos) << errors();
    client.reset();
    EXPECT_TRUE(waitUntil([&] {
        return errors().find("Kolmar closing TCP-client connection 127.0.0.1:") != std::string::npos;
    })) << errors();
    EXPECT_EQ(stopServer(), 0);
}

TEST_F(KolmarOperatorTest, AnAddressThatIsNoneOfThisHostIsExplained) {
    startManaged({{"cstaLinkAddress", "192.0.2.1"}});
    const std::string line = "(ERR0025)Kolmar: could not get TCP port " + std::to_string(_port) +
                             " on 192.0.2.1: Cannot assign requested address; kolmar cannot serve without "
                             "it. Exiting.\n";
    EXPECT_EQ(_kolmar.wait(), 1) << errors();
    EXPECT_EQ(occurrences(errors(), line), 1u) << errors();
    EXPECT_EQ(std::ranges::count(_manager->queued(), std::string("READY=1")), 0);
}

// A file named with -c that cannot be read ends kolmar before it registers with CAPI: the
// defaults would dial another number on a port open to every interface.
TEST_F(KolmarOperatorTest, AConfigurationFileThatCannotBeReadEndsKolmarWithTheReason) {
    startSim();
    const std::string missing = _directory.file("no-such.conf");
    startKolmar({"-s", "-c", missing});
    EXPECT_EQ(_kolmar.wait(), 1);
    EXPECT_EQ(occurrences(errors(), "(ERR0061)Could not read configuration file " + missing +
                                        ": No such file or directory\n"),
              1u)
        << errors();
    EXPECT_EQ(occurrences(errors(), "(ERR0065)Kolmar: without its configuration file kolmar does not run on "
                                    "the defaults. Exiting.\n"),
              1u)
        << errors();
    EXPECT_FALSE(_sim->registered());
}

// A log directory that is a file: the operator is told at once; kolmar still serves.
TEST_F(KolmarOperatorTest, ALogDirectoryThatCannotBeWrittenIsExplained) {
    _directory.write("logs", "a file, not a directory\n");
    const std::string logs = _directory.file("logs");
    startManaged({{"logDir", logs}});
    EXPECT_EQ(_manager->next(), "READY=1");
    EXPECT_EQ(stopServer(), 0);
    EXPECT_EQ(occurrences(errors(), "(ERR0063)Cannot write the log files in " + logs + ": Not a directory\n"),
              1u)
        << errors();
}

} // namespace
} // namespace e2e
