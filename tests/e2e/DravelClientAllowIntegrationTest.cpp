// Who may take dravel's CSTA port: "cstaClientAllow" on the real program, with loopback clients
// from the source addresses 127.0.0.2 and 127.0.0.3 in the roles of the CSTA server and of a host
// that must not steer the PBX.

#include "tests/e2e/DravelTestSupport.h"
#include "tests/e2e/ProgramTestSupport.h"

namespace e2e {
namespace {

const char* const kServer = "127.0.0.2";
const char* const kStranger = "127.0.0.3";

std::string refusalLine(const std::string& name) {
    return "(WRN0110)Dravel refused TCP-client " + name + ": its address is not in cstaClientAllow\n";
}

class DravelClientAllowTest : public DravelTest {
protected:
    // Dravel with its standard error collected, listening on the configuration.
    void startWith(const std::vector<ConfigLine>& extra, const std::vector<std::string>& environment = {}) {
        collectErrors(_dravel, _directory);
        ASSERT_TRUE(_dravel.start(kDravel, {kDravel, "-s", "-c", writeConfiguration(extra)}, environment,
                                  _directory.path()));
        ASSERT_TRUE(waitForLog("Sys.log", "Tessel ready.\n")) << sysLog();
    }

    // A client from source that dravel served: its setup frame reached the PBX.
    bool servedFrom(CstaClient& client, const char* source) {
        std::size_t before = _pbx->payloads().size();
        return client.connectFromSource(source, _port) && pbxReceives(before + 1) &&
               _pbx->payloads().back().empty();
    }

    // A client from source sends a message at once and is closed; the first refusal of the
    // minute has its line, a later one is only counted. Nothing it sent reaches the PBX (checked
    // by the served client's next message, which must come first).
    void expectRefused(const char* source, bool firstOfTheMinute = true) {
        const std::string refusals = "refused TCP-client " + std::string(source) + ":";
        std::size_t before = occurrences(sysLog(), refusals);
        CstaClient client;
        ASSERT_TRUE(client.connectFromSource(source, _port));
        const std::string name = std::string(source) + ":" + std::to_string(client.localPort());
        client.send(layer5(bytesOf({0x66})));
        EXPECT_TRUE(waitForClose(client)) << "closed at once";
        if (firstOfTheMinute) {
            EXPECT_TRUE(waitForLog("Sys.log", refusalLine(name))) << sysLog();
        } else {
            EXPECT_EQ(occurrences(sysLog(), refusals), before) << sysLog();
        }
        EXPECT_EQ(sysLog().find("Dravel accepted TCP-client " + name), std::string::npos);
    }

    // The served client's message reaches the PBX as the next payload, and the PBX's answer
    // reaches the client.
    void expectRelayed(CstaClient& client, std::uint8_t data) {
        std::size_t before = _pbx->payloads().size();
        ASSERT_TRUE(client.send(layer5(bytesOf({data}))));
        ASSERT_TRUE(pbxReceives(before + 1));
        EXPECT_EQ(_pbx->payloads()[before], layer5(bytesOf({data})));
        client.clearReceived();
        _pbx->sendLayer5(Bytes{static_cast<std::uint8_t>(data + 1)});
        ASSERT_TRUE(receive(client, 4));
        EXPECT_EQ(client.received(), layer5(Bytes{static_cast<std::uint8_t>(data + 1)}));
    }

    std::string errors() const { return collectedErrors(_directory); }
};

// A stranger is refused whether or not the slot is free, and never disturbs the served client.
TEST_F(DravelClientAllowTest, OnlyTheListedClientIsServedAndAStrangerIsClosedAtOnce) {
    startPbx();
    startWith({{"cstaClientAllow", kServer}});
    expectRefused(kStranger);
    EXPECT_TRUE(_pbx->payloads().empty()) << "a refused client does not open the PBX line";
    CstaClient server;
    ASSERT_TRUE(servedFrom(server, kServer));
    expectRefused(kStranger, false);
    expectRelayed(server, 0x41);
    EXPECT_FALSE(server.closedByPeer());
    EXPECT_EQ(sysLog().find("(WRN0112)"), std::string::npos) << "a list, so no warning";
    EXPECT_EQ(stopServer(), 0);
}

TEST_F(DravelClientAllowTest, APrefixAdmitsItsAddressesOnly) {
    startPbx();
    startWith({{"cstaClientAllow", "127.0.0.2/31,10.0.0.0/8"}});
    expectRefused("127.0.0.1");
    CstaClient server;
    ASSERT_TRUE(servedFrom(server, kStranger)) << "127.0.0.3 is in 127.0.0.2/31";
    expectRelayed(server, 0x51);
    EXPECT_EQ(stopServer(), 0);
}

TEST_F(DravelClientAllowTest, AListThatDoesNotParseEndsDravelBeforeItListens) {
    startPbx();
    collectErrors(_dravel, _directory);
    startDravel({"-s", "-c", writeConfiguration({{"cstaClientAllow", "127.0.0.2,127.0.0.300"}})});
    EXPECT_EQ(_dravel.wait(), 1);
    const std::string line = "(ERR0110)Dravel: invalid cstaClientAllow \"127.0.0.2,127.0.0.300\": "
                             "\"127.0.0.300\" is not an IPv4 address or prefix (such as 10.1.2.3 or "
                             "10.1.0.0/16). Exiting.\n";
    EXPECT_EQ(occurrences(errors(), line), 1u) << errors();
    EXPECT_EQ(sysLog().find("Tessel ready."), std::string::npos) << sysLog();
}

// Without a list every address is served, as before; the operator is warned only when the port
// is also open on every interface.
TEST_F(DravelClientAllowTest, WithoutAListEveryClientIsServedAndAnOpenPortIsWarnedAbout) {
    const std::string warning = "(WRN0112)Dravel: the CSTA port ";
    startPbx();
    startWith({});
    EXPECT_NE(errors().find(warning), std::string::npos) << errors();
    CstaClient server;
    ASSERT_TRUE(servedFrom(server, kStranger));
    expectRelayed(server, 0x61);
    EXPECT_EQ(stopServer(), 0);

    _directory.write("stderr.txt", "");
    _directory.write("Sys.log", "");
    startWith({{"cstaLinkAddress", "127.0.0.1"}});
    EXPECT_EQ(errors().find(warning), std::string::npos) << "one interface only: " << errors();
    EXPECT_EQ(stopServer(), 0);
}

// A stranger retrying keeps one line per minute in Sys.log. The minute passes in dravel's timers'
// clock alone; the served client's next message wakes dravel to notice.
TEST_F(DravelClientAllowTest, RepeatedRefusalsAreSummarisedOncePerMinute) {
    startPbx();
    shiftClock(_directory, "timer-shift", 0);
    startWith({{"cstaClientAllow", kServer}}, clockShiftEnvironment(_directory));
    CstaClient server;
    ASSERT_TRUE(servedFrom(server, kServer));
    for (int attempt = 0; attempt < 5; ++attempt) {
        CstaClient stranger;
        ASSERT_TRUE(stranger.connectFromSource(kStranger, _port));
        ASSERT_TRUE(waitForClose(stranger));
    }
    expectRelayed(server, 0x71);
    EXPECT_EQ(occurrences(sysLog(), "Dravel refused TCP-client 127.0.0.3"), 1u) << sysLog();

    shiftClock(_directory, "timer-shift", 61);
    expectRelayed(server, 0x73);
    EXPECT_TRUE(
        waitForLog("Sys.log", "(WRN0111)Dravel refused TCP-client 127.0.0.3 4 more times in the last "))
        << sysLog();
    EXPECT_TRUE(waitForLog("Sys.log", " seconds: its address is not in cstaClientAllow\n")) << sysLog();
    EXPECT_EQ(occurrences(sysLog(), "Dravel refused TCP-client 127.0.0.3"), 2u) << sysLog();
    EXPECT_EQ(stopServer(), 0);
}

} // namespace
} // namespace e2e
