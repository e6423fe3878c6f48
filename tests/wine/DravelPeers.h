#pragma once
// The two peers of dravel.exe under Wine: pbxsim on Linux as the PBX behind COM5 of a session's
// prefix (a link dosdevices/com5 to its pseudo-terminal), and Linux TCP clients as the CSTA server
// on a free loopback port.
#include "sim/pbxsim/PbxSim.h"
#include "tests/e2e/CstaClient.h"
#include "tests/wine/WineSession.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class DravelPeers {
public:
    explicit DravelPeers(WineSession& session);

    // Empty when both peers are ready, else why not.
    const std::string& failure() const { return _failure; }
    int port() const { return _port; }
    PbxSim& pbx() { return *_pbx; }

    // Works the PBX until the condition holds or patience runs out.
    bool pumpUntil(const std::function<bool()>& done);
    // A new client; dravel answers it with the setup frame to the PBX. A client that comes at the
    // instant the last one left may be refused while dravel still lets go of the last one: like a
    // CSTA server, it then connects again. None when dravel never took one.
    std::unique_ptr<e2e::CstaClient> connectClient();
    // One message from the client to the PBX and one back, through the client.
    ::testing::AssertionResult relaysBothWays(e2e::CstaClient& client, std::uint8_t round);

    // A layer-5 message with this data.
    static PbxSim::Bytes layer5(const PbxSim::Bytes& data);

private:
    std::unique_ptr<PbxSim> _pbx;
    int _port = 0;
    std::string _failure;
};
