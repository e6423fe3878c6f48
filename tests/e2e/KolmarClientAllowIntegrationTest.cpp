// Who may take kolmar's CSTA port: "cstaClientAllow" on the real program, with loopback clients
// from the source addresses 127.0.0.2 and 127.0.0.3 in the roles of the CSTA server and of a host
// that must not place the call to the PBX.

#include "tests/e2e/KolmarTestSupport.h"

namespace e2e {
namespace {

const char* const kServer = "127.0.0.2";
const char* const kStranger = "127.0.0.3";

class KolmarClientAllowTest : public KolmarTest {
protected:
    // capisim and kolmar, with the clocks' environment when given.
    void startWith(const std::vector<KolmarConfigLine>& extra,
                   const std::vector<std::string>& environment = {}) {
        startSim();
        startKolmar({"-s", "-c", writeConfiguration(extra)}, environment);
        ASSERT_TRUE(waitUntil([&] { return _sim->registered(); })) << errors();
    }

    // A client from source sends a message at once and is closed; the first refusal of the
    // minute has its line, a later one is only counted. It gets no call, and nothing it sent
    // reaches the PBX (checked by the served client's next message).
    void expectRefused(const char* source, bool firstOfTheMinute = true) {
        const std::string refusals = "refused TCP-client " + std::string(source) + ":";
        std::size_t before = occurrences(sysLog(), refusals);
        std::size_t calls = _gate.count("recv CONNECT_REQ");
        auto client = connectClient(source);
        const std::string name = std::string(source) + ":" + std::to_string(client->localPort());
        client->send(lanMessage({0x66}));
        EXPECT_TRUE(closedByKolmar(*client)) << "closed at once";
        const std::string line =
            "(WRN0110)Kolmar refused TCP-client " + name + ": its address is not in cstaClientAllow\n";
        if (firstOfTheMinute) {
            EXPECT_TRUE(waitUntil([&] { return sysLog().find(line) != std::string::npos; })) << sysLog();
        } else {
            EXPECT_EQ(occurrences(sysLog(), refusals), before) << sysLog();
        }
        EXPECT_EQ(_gate.count("recv CONNECT_REQ"), calls) << "no call for a refused client";
    }

    // The served client's message reaches the PBX as the next block, and the PBX's answer reaches
    // the client.
    void expectRelayed(CstaClient& client, std::uint8_t data) {
        std::size_t before = _sim->receivedData().size();
        ASSERT_TRUE(client.send(lanMessage({data})));
        ASSERT_TRUE(pbxReceives(before + 1));
        EXPECT_EQ(_sim->receivedData()[before], Bytes{data});
        client.clearReceived();
        _sim->sendData({static_cast<std::uint8_t>(data + 1)});
        ASSERT_TRUE(receive(client, 3));
        EXPECT_EQ(client.received(), lanMessage({static_cast<std::uint8_t>(data + 1)}));
    }
};

// A stranger is refused whether or not the slot is free, and never disturbs the served client.
TEST_F(KolmarClientAllowTest, OnlyTheListedClientGetsTheCallAndAStrangerIsClosedAtOnce) {
    startWith({{"cstaClientAllow", kServer}});
    expectRefused(kStranger);
    EXPECT_EQ(_gate.count("recv CONNECT_REQ"), 0u);
    auto server = connectWithCall(kServer);
    expectRefused(kStranger, false);
    expectRelayed(*server, 0x41);
    EXPECT_FALSE(server->closedByPeer());
    EXPECT_EQ(_gate.count("recv CONNECT_REQ"), 1u);
    EXPECT_EQ(errors().find("(WRN0112)"), std::string::npos) << "a list, so no warning";
    EXPECT_EQ(stopServer(), 0);
}

TEST_F(KolmarClientAllowTest, APrefixAdmitsItsAddressesOnly) {
    // Entries separated by a blank need the quotes: a value ends at the first blank otherwise.
    startWith({{"cstaClientAllow", "\"10.0.0.0/8 127.0.0.2/31\""}});
    expectRefused("127.0.0.1");
    auto server = connectWithCall(kStranger);
    expectRelayed(*server, 0x51);
    EXPECT_EQ(stopServer(), 0);
}

TEST_F(KolmarClientAllowTest, AListThatDoesNotParseEndsKolmarBeforeItRegistersWithCapi) {
    startSim();
    startKolmar({"-s", "-c", writeConfiguration({{"cstaClientAllow", "127.0.0.2/40"}})});
    EXPECT_EQ(_kolmar.wait(), 1);
    const std::string line =
        "(ERR0110)Kolmar: invalid cstaClientAllow \"127.0.0.2/40\": \"127.0.0.2/40\": the "
        "prefix length after \"/\" must be 0 to 32. Exiting.\n";
    EXPECT_EQ(occurrences(errors(), line), 1u) << errors();
    EXPECT_FALSE(_sim->registered());
}

TEST_F(KolmarClientAllowTest, WithoutAListEveryClientIsServedAndAnOpenPortIsWarnedAbout) {
    startWith({});
    EXPECT_NE(errors().find("(WRN0112)Kolmar: the CSTA port " + std::to_string(_port) +
                            " listens on every interface and cstaClientAllow is empty"),
              std::string::npos)
        << errors();
    auto server = connectWithCall(kStranger);
    expectRelayed(*server, 0x61);
    // A second client is refused as before, now with a line of its own.
    auto second = connectClient(kServer);
    EXPECT_TRUE(closedByKolmar(*second));
    EXPECT_TRUE(waitUntil([&] {
        return sysLog().find("Kolmar refused TCP-client 127.0.0.2:" + std::to_string(second->localPort()) +
                             ": another client is connected\n") != std::string::npos;
    })) << sysLog();
    EXPECT_EQ(stopServer(), 0);
}

// A stranger retrying keeps one line per minute in Sys.log. The minute passes in kolmar's timers'
// clock alone; the served client's next message wakes kolmar to notice.
TEST_F(KolmarClientAllowTest, RepeatedRefusalsAreSummarisedOncePerMinute) {
    shiftClock(_directory, "timer-shift", 0);
    startWith({{"cstaClientAllow", kServer}}, clockShiftEnvironment(_directory));
    auto server = connectWithCall(kServer);
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto stranger = connectClient(kStranger);
        ASSERT_TRUE(closedByKolmar(*stranger));
    }
    expectRelayed(*server, 0x71);
    EXPECT_EQ(occurrences(sysLog(), "Kolmar refused TCP-client 127.0.0.3"), 1u) << sysLog();

    shiftClock(_directory, "timer-shift", 61);
    expectRelayed(*server, 0x73);
    const std::string summary = "(WRN0111)Kolmar refused TCP-client 127.0.0.3 4 more times in the last ";
    EXPECT_TRUE(waitUntil([&] { return sysLog().find(summary) != std::string::npos; })) << sysLog();
    EXPECT_EQ(occurrences(sysLog(), "Kolmar refused TCP-client 127.0.0.3"), 2u) << sysLog();
    EXPECT_EQ(stopServer(), 0);
}

} // namespace
} // namespace e2e
