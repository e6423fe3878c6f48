// dravel.exe under Wine: pbxsim on Linux as the PBX behind a COM port that the prefix maps onto its
// pseudo-terminal, and a Linux TCP client as the CSTA server.
#include "tests/e2e/CstaClient.h"
#include "tests/wine/DravelPeers.h"
#include "tests/wine/ServiceUnderWine.h"
#include "tests/wine/WineSession.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

namespace {

class DravelUnderWine : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(_session.failure().empty()) << _session.failure();
        ASSERT_TRUE(_peers.failure().empty()) << _peers.failure();
        _port = _peers.port();
        std::ofstream(_session.workDir() + "/dravel.conf") << configuration();
    }

    std::string configuration() const {
        return "serialDevice COM5\ncstaLinkPort " + std::to_string(_port) + "\nlogDir " +
               WineSession::windowsPath(_session.workDir()) + "\n";
    }

    void TearDown() override {
        if (_dravel > 0) {
            kill(_dravel, SIGTERM);
            _session.wait(_dravel, 30);
        }
    }

    void startDravel() {
        _dravel = _session.start(
            {"dravel.exe", "-s", "-c", WineSession::windowsPath(_session.workDir() + "/dravel.conf")});
        ASSERT_GT(_dravel, 0);
    }

    bool pumpUntil(const std::function<bool()>& done) { return _peers.pumpUntil(done); }
    std::unique_ptr<e2e::CstaClient> connectClient() { return _peers.connectClient(); }

    WineSession _session;
    DravelPeers _peers{_session};
    int _port = 0;
    pid_t _dravel = -1;
};

TEST_F(DravelUnderWine, RelaysBothWaysAndTakesANewClientAfterOneLeft) {
    startDravel();
    for (std::uint8_t round = 0; round < 2; ++round) {
        std::unique_ptr<e2e::CstaClient> taken = connectClient();
        ASSERT_TRUE(taken) << "round " << int(round);
        EXPECT_TRUE(_peers.relaysBothWays(*taken, round)) << "round " << int(round);
    }
}

// A client from an address not in "cstaClientAllow" is closed at once, without opening the PBX
// line; the listed address is served.
TEST_F(DravelUnderWine, AClientNotInTheAllowListIsClosedAndTheListedOneServed) {
    std::ofstream(_session.workDir() + "/dravel.conf") << configuration() << "cstaClientAllow 127.0.0.2\n";
    startDravel();
    e2e::CstaClient stranger;
    ASSERT_TRUE(pumpUntil([&] {
        return stranger.connectFromSource("127.0.0.3", _port) || (stranger.closeConnection(), false);
    }));
    ASSERT_TRUE(pumpUntil([&] {
        stranger.take();
        return stranger.closedByPeer();
    }));
    EXPECT_TRUE(_peers.pbx().payloads().empty()) << "the PBX line stays closed";

    e2e::CstaClient server;
    ASSERT_TRUE(server.connectFromSource("127.0.0.2", _port));
    ASSERT_TRUE(pumpUntil([&] { return !_peers.pbx().payloads().empty(); }));
    EXPECT_TRUE(_peers.pbx().payloads().back().empty()) << "the setup frame";
    std::ifstream sysLog(_session.workDir() + "/Sys.log");
    std::string lines((std::istreambuf_iterator<char>(sysLog)), std::istreambuf_iterator<char>());
    EXPECT_NE(lines.find("(WRN0110)Dravel refused TCP-client 127.0.0.3:" +
                         std::to_string(stranger.localPort()) + ": its address is not in cstaClientAllow"),
              std::string::npos)
        << lines;
}

// Disabled: in the session's prefix (wineserver -p, then wineboot -i) Wine's RpcSs stays
// START_PENDING and the service manager's database locked, so a second "-i" is accepted and
// "net start" times out. The same steps in a prefix booted by wineboot alone pass by hand.
TEST_F(DravelUnderWine, AsAServiceItServesAClientAndStopsCleanly) {
    checkServiceLifecycle(
        _session,
        {"dravel.exe", "NorvaneCSTADravelHicom150E", "NorvaneCSTADravel Hicom 150 E", configuration()},
        [&] { EXPECT_TRUE(connectClient()); });
}

} // namespace
