/*
 * Gives the tests both neighbours of the dravel program: a simulated PBX behind a COM port link in
 * the Wine prefix, and TCP clients on a free port. The constructor sets up simulator, link and
 * port in that order and stops at the first failure, so a caller looks at failure() before it uses
 * the rest. The later steps wait in pumpUntil, which polls the simulator between checks, so the
 * waiting itself works the PBX side.
 */
#include "tests/wine/DravelPeers.h"

#include <chrono>
#include <filesystem>

namespace {

// A loaded machine starts a Windows program slowly.
constexpr auto kPatience = std::chrono::seconds(90);

} // namespace

DravelPeers::DravelPeers(WineSession& session) : _pbx(std::make_unique<PbxSim>(PbxSim::Variant::Hicom150)) {
    if (!_pbx->isOpen()) {
        _failure = "pbxsim: " + _pbx->error();
        return;
    }
    std::filesystem::path dosdevices = std::filesystem::path(session.systemDir()) / "../../../dosdevices";
    std::error_code error;
    // create_symlink fails on a name that exists, so an older com5 goes first. The next call
    // overwrites this call's error, so only the linking decides.
    std::filesystem::remove(dosdevices / "com5", error);
    std::filesystem::create_symlink(_pbx->devicePath(), dosdevices / "com5", error);
    if (error) {
        _failure = "cannot link COM5: " + error.message();
        return;
    }
    _port = e2e::freePort();
    if (_port <= 0) {
        _failure = "no free port";
    }
}

PbxSim::Bytes DravelPeers::layer5(const PbxSim::Bytes& data) {
    // The third byte holds the length, so data must stay within 255 bytes: {0x41, 0x42} becomes 26
    // 80 02 41 42.
    PbxSim::Bytes message{0x26, 0x80, static_cast<std::uint8_t>(data.size())};
    for (std::uint8_t byte : data) {
        message.push_back(byte);
    }
    return message;
}

bool DravelPeers::pumpUntil(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        _pbx->poll(20);
    }
    return true;
}

std::unique_ptr<e2e::CstaClient> DravelPeers::connectClient() {
    // Counted before the client connects: a payload beyond this number shows that dravel answered
    // the new client, not an earlier one.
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
        // A fresh connection is not yet success; the next pass looks for the payload or for a
        // close by dravel.
        return false;
    });
    // The setup frame shows up as an empty payload. Testing taken first keeps back() from running
    // on an empty list.
    if (!taken || !_pbx->payloads().back().empty()) {
        return nullptr;
    }
    return client;
}

::testing::AssertionResult DravelPeers::relaysBothWays(e2e::CstaClient& client, std::uint8_t round) {
    // The round changes the last byte, 0x42 then 0x43, so the previous round's request cannot pass
    // for this one.
    PbxSim::Bytes request = layer5({0x41, static_cast<std::uint8_t>(0x42 + round)});
    if (!client.send(request)) {
        return ::testing::AssertionFailure() << "the client could not send";
    }
    // back() needs at least one payload, which the setup frame awaited in connectClient provides.
    if (!pumpUntil([&] { return _pbx->payloads().back() == request; })) {
        return ::testing::AssertionFailure() << "the PBX did not get the client's message";
    }
    PbxSim::Bytes answer = layer5({0x51, 0x52, round});
    _pbx->sendLayer5({0x51, 0x52, round});
    if (!pumpUntil([&] {
            client.take();
            return client.received() == answer;
        })) {
        return ::testing::AssertionFailure() << "the client did not get the PBX's answer";
    }
    return ::testing::AssertionSuccess();
}
