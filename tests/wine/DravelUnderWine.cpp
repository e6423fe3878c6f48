// dravel.exe under Wine: pbxsim on Linux as the PBX behind a COM port that the prefix maps onto its
// pseudo-terminal, and a Linux TCP client as the CSTA server.
#include "sim/pbxsim/PbxSim.h"
#include "tests/e2e/CstaClient.h"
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

using Bytes = PbxSim::Bytes;

// A loaded machine starts a Windows program slowly.
constexpr auto kPatience = std::chrono::seconds(90);

Bytes layer5(const Bytes& data) {
    Bytes message{0x26, 0x80, static_cast<std::uint8_t>(data.size())};
    for (std::uint8_t byte : data) {
        message.push_back(byte);
    }
    return message;
}

class DravelUnderWine : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(_session.failure().empty()) << _session.failure();
        _pbx = std::make_unique<PbxSim>(PbxSim::Variant::Hicom150);
        ASSERT_TRUE(_pbx->isOpen()) << _pbx->error();
        std::filesystem::path dosdevices =
            std::filesystem::path(_session.systemDir()) / "../../../dosdevices";
        std::filesystem::remove(dosdevices / "com5");
        std::filesystem::create_symlink(_pbx->devicePath(), dosdevices / "com5");
        _port = e2e::freePort();
        ASSERT_GT(_port, 0);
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

    // Works the PBX until the condition holds or patience runs out.
    bool pumpUntil(const std::function<bool()>& done) {
        auto until = std::chrono::steady_clock::now() + kPatience;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            _pbx->poll(20);
        }
        return true;
    }

    // A new client; Dravel answers it with the setup frame to the PBX. A client that comes at the
    // instant the last one left may be refused while Dravel still lets go of the last one: like a
    // CSTA server, it then connects again.
    std::unique_ptr<e2e::CstaClient> connectClient() {
        std::size_t before = _pbx->payloads().size();
        auto client = std::make_unique<e2e::CstaClient>();
        bool taken = pumpUntil([&] {
            if (client->fd() >= 0) {
                client->take();
                if (!client->closedByPeer()) {
                    return _pbx->payloads().size() > before;
                }
                client = std::make_unique<e2e::CstaClient>();
            }
            if (!client->connectTo(_port)) {
                client->closeConnection();
            }
            return false;
        });
        if (!taken || !_pbx->payloads().back().empty()) {
            return nullptr;
        }
        return client;
    }

    WineSession _session;
    std::unique_ptr<PbxSim> _pbx;
    int _port = 0;
    pid_t _dravel = -1;
};

TEST_F(DravelUnderWine, RelaysBothWaysAndTakesANewClientAfterOneLeft) {
    startDravel();
    for (std::uint8_t round = 0; round < 2; ++round) {
        std::unique_ptr<e2e::CstaClient> taken = connectClient();
        ASSERT_TRUE(taken) << "round " << int(round);
        e2e::CstaClient& client = *taken;

        Bytes request = layer5({0x41, static_cast<std::uint8_t>(0x42 + round)});
        ASSERT_TRUE(client.send(request));
        ASSERT_TRUE(pumpUntil([&] { return _pbx->payloads().back() == request; }));

        Bytes answer = layer5({0x51, 0x52, round});
        _pbx->sendLayer5({0x51, 0x52, round});
        ASSERT_TRUE(pumpUntil([&] {
            client.take();
            return client.received() == answer;
        })) << "round "
            << int(round);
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
    EXPECT_TRUE(_pbx->payloads().empty()) << "the PBX line stays closed";

    e2e::CstaClient server;
    ASSERT_TRUE(server.connectFromSource("127.0.0.2", _port));
    ASSERT_TRUE(pumpUntil([&] { return !_pbx->payloads().empty(); }));
    EXPECT_TRUE(_pbx->payloads().back().empty()) << "the setup frame";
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
