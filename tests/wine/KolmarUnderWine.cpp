// kolmar.exe under Wine: Wine's capi2032.dll hands every CAPI call to the system's libcapi20.so.3,
// here capisim's (through LD_LIBRARY_PATH), whose controller and PBX run in this test; a Linux TCP
// client is the CSTA server.
#include "sim/capisim/CapiSim.h"
#include "tests/e2e/CstaClient.h"
#include "tests/wine/ServiceUnderWine.h"
#include "tests/wine/WineSession.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

namespace {

using Bytes = CapiSim::Bytes;

// A loaded machine starts a Windows program slowly.
constexpr auto kPatience = std::chrono::seconds(90);

Bytes lanMessage(const Bytes& message) {
    Bytes framed(message.size() + 2);
    framed[1] = static_cast<std::uint8_t>(message.size());
    std::copy(message.begin(), message.end(), framed.begin() + 2);
    return framed;
}

bool waitUntil(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string capisimSocket() {
    return "/tmp/telelink-wine-capisim-" + std::to_string(getpid()) + ".sock";
}

class KolmarUnderWine : public ::testing::Test {
protected:
    // Every Wine process of the session, the service manager's too, reaches capisim.
    KolmarUnderWine()
        : _socket(capisimSocket()),
          _session({{"LD_LIBRARY_PATH", CAPISIM_LIBRARY_DIR}, {"CAPISIM_SOCKET", _socket}}) {}

    void SetUp() override {
        ASSERT_TRUE(_session.failure().empty()) << _session.failure();
        CapiSim::Options options;
        options.socketPath = _socket;
        _sim = std::make_unique<CapiSim>(options);
        ASSERT_TRUE(_sim->start()) << _sim->error();
        _port = e2e::freePort();
        ASSERT_GT(_port, 0);
    }

    void TearDown() override {
        if (_kolmar > 0) {
            kill(_kolmar, SIGKILL);
            _session.wait(_kolmar, 30);
        }
        if (_sim) {
            _sim->stop();
        }
    }

    std::string configuration() const {
        return "cstaLinkPort " + std::to_string(_port) + "\ncstaLinkNumber 4711\ndebugLevel 4\nlogDir " +
               WineSession::windowsPath(_session.workDir()) + "\n";
    }

    // A client whose call is up; then one message each way.
    void relaysOneMessageEachWay(std::uint8_t round) {
        e2e::CstaClient client;
        std::size_t received = _sim->receivedData().size();
        ASSERT_TRUE(waitUntil([&] { return client.connectTo(_port) || (client.closeConnection(), false); }));
        ASSERT_TRUE(waitUntil([&] { return _sim->b3Up(); })) << "round " << int(round) << "\n" << simTrace();

        ASSERT_TRUE(client.send(lanMessage({0x41, round})));
        ASSERT_TRUE(waitUntil([&] { return _sim->receivedData().size() > received; }));
        EXPECT_EQ(_sim->receivedData().back(), (Bytes{0x41, round}));

        _sim->sendData({0x51, 0x52, round});
        EXPECT_TRUE(waitUntil([&] {
            client.take();
            return client.received() == lanMessage({0x51, 0x52, round});
        })) << "round "
            << int(round);
        client.closeConnection();
        EXPECT_TRUE(waitUntil([&] { return !_sim->callUp(); })) << "the call stays after the client left";
    }

    std::string simTrace() const {
        std::string text;
        for (const std::string& line : _sim->trace()) {
            text += line + "\n";
        }
        return text;
    }

    std::string _socket;
    WineSession _session;
    std::unique_ptr<CapiSim> _sim;
    int _port = 0;
    pid_t _kolmar = -1;
};

// Started from a console without "-s": the service manager refuses, Kolmar says so and serves.
TEST_F(KolmarUnderWine, FromAConsoleRelaysThroughTheCallAndANewClientGetsANewCall) {
    std::ofstream(_session.workDir() + "/kolmar.conf") << configuration();
    _kolmar =
        _session.start({"kolmar.exe", "-c", WineSession::windowsPath(_session.workDir() + "/kolmar.conf")});
    ASSERT_GT(_kolmar, 0);
    ASSERT_TRUE(waitUntil([&] { return _sim->registered(); })) << _session.log();
    for (std::uint8_t round = 0; round < 2; ++round) {
        relaysOneMessageEachWay(round);
    }
    // Wine may hand a console program's output on through a process of its own, so it can come late.
    EXPECT_TRUE(waitUntil([&] {
        const std::string log = _session.log();
        return log.find("StartServiceCtrlDispatcher failed with error code 1063") != std::string::npos &&
               log.find("Starting server in console mode") != std::string::npos;
    })) << _session.log();
}

// A client from an address not in "cstaClientAllow" is closed at once and gets no call; the
// listed address gets its call.
TEST_F(KolmarUnderWine, AClientNotInTheAllowListIsClosedWithoutACall) {
    std::ofstream(_session.workDir() + "/kolmar.conf") << configuration() << "cstaClientAllow 127.0.0.2\n";
    _kolmar = _session.start(
        {"kolmar.exe", "-s", "-c", WineSession::windowsPath(_session.workDir() + "/kolmar.conf")});
    ASSERT_GT(_kolmar, 0);
    ASSERT_TRUE(waitUntil([&] { return _sim->registered(); })) << _session.log();
    e2e::CstaClient stranger;
    ASSERT_TRUE(waitUntil([&] {
        return stranger.connectFromSource("127.0.0.3", _port) || (stranger.closeConnection(), false);
    }));
    ASSERT_TRUE(waitUntil([&] {
        stranger.take();
        return stranger.closedByPeer();
    }));
    EXPECT_FALSE(_sim->callUp()) << simTrace();

    e2e::CstaClient server;
    ASSERT_TRUE(server.connectFromSource("127.0.0.2", _port));
    EXPECT_TRUE(waitUntil([&] { return _sim->b3Up(); })) << simTrace();
}

TEST_F(KolmarUnderWine, AsAServiceItServesAClientAndStopsCleanly) {
    checkServiceLifecycle(
        _session, {"kolmar.exe", "NorvaneKolmarOctopusE300", "NorvaneKolmar Octopus E300", configuration()},
        [&] {
            ASSERT_TRUE(waitUntil([&] { return _sim->registered(); }));
            relaysOneMessageEachWay(0);
        });
    // A clean stop releases the application; the listening port is closed.
    EXPECT_TRUE(waitUntil([&] { return !_sim->registered(); }));
    e2e::CstaClient late;
    EXPECT_FALSE(late.connectTo(_port));
}

} // namespace
