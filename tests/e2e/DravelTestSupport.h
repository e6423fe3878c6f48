#pragma once

// The pieces of the end-to-end tests: the real dravel program started with a configuration file
// in a scratch directory, a PBX (pbxsim) on a pseudo-terminal as its serial device, and a TCP
// client on loopback in the role of the CSTA server. Everything outside dravel runs on the test's
// thread: every wait keeps the PBX answering.

#include "foundation/FObject.h"
#include "sim/pbxsim/PbxSim.h"
#include "tests/app/ChildProcess.h"
#include "tests/app/LogTestSupport.h"
#include "tests/e2e/CstaClient.h"
#include "tests/e2e/ProgramTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace e2e {

using Bytes = PbxSim::Bytes;

// Guard against a hung exchange; never a measure of speed.
constexpr auto kHangGuard = std::chrono::seconds(30);

inline const std::string kDravel = std::string(TELELINK_BINARY_DIR) + "/dravel/dravel";

inline Bytes bytesOf(std::initializer_list<int> values) {
    Bytes bytes;
    for (int value : values) {
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    return bytes;
}

// count bytes counting up from first.
inline Bytes sequence(std::size_t count, std::uint8_t first = 0) {
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<std::uint8_t>(first + i);
    }
    return bytes;
}

inline Bytes operator+(Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// The LAN forms: a whole layer-5 message and a raw message.
inline Bytes layer5(const Bytes& data) {
    std::size_t n = data.size();
    return bytesOf({0x26, static_cast<int>(0x80 | (n >> 8)), static_cast<int>(n & 0xff)}) + data;
}

inline Bytes raw(const Bytes& payload) {
    return bytesOf({0x00, static_cast<int>(payload.size())}) + payload;
}

inline std::string hexOf(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0xf];
    }
    return text;
}

// What a configuration line sets.
struct ConfigLine {
    std::string key;
    std::string value;
};

class DravelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(_directory.path().empty());
        _port = freePort();
        ASSERT_GT(_port, 0);
    }

    void TearDown() override { FAutoreleasePool::currentPool()->drain(); }

    // A PBX of the variant "linkedPbx" selects.
    void startPbx(const std::string& linkedPbx = "hicom150") {
        _pbx = std::make_unique<PbxSim>(PbxSim::variantForLinkedPbx(linkedPbx));
        ASSERT_TRUE(_pbx->isOpen()) << _pbx->error();
    }

    // The configuration every server test needs (device, port, logs in the scratch directory) and
    // the extra lines, written as "dravel.conf".
    std::string writeConfiguration(const std::vector<ConfigLine>& extra = {}, bool withDevice = true) {
        std::ostringstream text;
        text << "logDir \"" << _directory.path() << "\"\n";
        text << "cstaLinkPort " << _port << "\n";
        text << "tcpLogEnabled 1\nserialLogEnabled 1\n";
        if (withDevice && _pbx) {
            text << "serialDevice " << _pbx->devicePath() << "\n";
        }
        for (const ConfigLine& line : extra) {
            text << line.key << " " << line.value << "\n";
        }
        _directory.write("dravel.conf", text.str());
        return _directory.file("dravel.conf");
    }

    // Runs dravel with the arguments after argument 0, in the scratch directory.
    void startDravel(const std::vector<std::string>& arguments) {
        std::vector<std::string> args{kDravel};
        args.insert(args.end(), arguments.begin(), arguments.end());
        ASSERT_TRUE(_dravel.start(kDravel, args, {}, _directory.path()));
    }

    // Dravel in console mode on the configuration; returns once it listens.
    void startServer(const std::vector<ConfigLine>& extra = {}) {
        startDravel({"-s", "-c", writeConfiguration(extra)});
        ASSERT_TRUE(waitForLog("Sys.log", "Tessel ready.\n")) << sysLog();
    }

    // Dravel in console mode on the configuration, told of a service manager's socket "notify" in
    // the scratch directory.
    void startUnderServiceManager() {
        ASSERT_TRUE(_dravel.start(kDravel, {kDravel, "-s", "-c", writeConfiguration()},
                                  {"NOTIFY_SOCKET=" + _directory.file("notify")}, _directory.path()));
    }

    // Dravel under the service manager, ready, with the client served and the status saying so.
    void serveUnderServiceManager(const NotifySocket& manager, CstaClient& client) {
        ASSERT_TRUE(manager.bound());
        startUnderServiceManager();
        ASSERT_EQ(manager.next(), "READY=1");
        ASSERT_TRUE(connectServed(client));
        ASSERT_NE(manager.nextHolding("STATUS=link up, client 127.0.0.1:"), "");
    }

    // Ends dravel the way an operator does and answers its exit status.
    int stopServer() {
        _dravel.signal(SIGTERM);
        return _dravel.wait();
    }

    std::string sysLog() const { return _directory.read("Sys.log"); }
    std::string linkLog() const { return _directory.read("Link.log"); }

    // Lets the PBX answer until done() holds; false when the guard ran out first.
    template <class Done> bool pumpUntil(Done done) {
        auto giveUp = std::chrono::steady_clock::now() + kHangGuard;
        while (!done()) {
            if (std::chrono::steady_clock::now() > giveUp) {
                return false;
            }
            if (_pbx && !_pbxPaused) {
                _pbx->poll(5);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            FAutoreleasePool::currentPool()->drain();
        }
        return true;
    }

    bool waitForLog(const std::string& file, const std::string& text) {
        return pumpUntil([&] { return _directory.read(file).find(text) != std::string::npos; });
    }

    // The client has received at least count bytes; the PBX keeps answering meanwhile.
    bool receive(CstaClient& client, std::size_t count) {
        return pumpUntil([&] {
            client.take();
            return client.received().size() >= count;
        });
    }

    bool waitForClose(CstaClient& client) {
        return pumpUntil([&] {
            client.take();
            return client.closedByPeer();
        });
    }

    // The PBX has received payloads (data frames, setup frames included) up to count.
    bool pbxReceives(std::size_t count) {
        return pumpUntil([&] { return _pbx->payloads().size() >= count; });
    }

    // A client that dravel served: its setup frame has reached the PBX.
    bool connectServed(CstaClient& client) {
        std::size_t before = _pbx->payloads().size();
        return client.connectTo(_port) && pbxReceives(before + 1) && _pbx->payloads().back().empty();
    }

    // Connects until a client is served: until the links are reset after the last client left,
    // every new one is closed at once. Null when none was served before the guard ran out.
    std::unique_ptr<CstaClient> connectAfterReset() {
        std::unique_ptr<CstaClient> served;
        pumpUntil([&] {
            auto attempt = std::make_unique<CstaClient>();
            if (!attempt->connectTo(_port)) {
                return false;
            }
            std::size_t before = _pbx->payloads().size();
            bool ended = pumpUntil([&] {
                attempt->take();
                return attempt->closedByPeer() || _pbx->payloads().size() > before;
            });
            if (ended && !attempt->closedByPeer() && _pbx->payloads().back().empty()) {
                served = std::move(attempt);
            }
            return served != nullptr;
        });
        return served;
    }

    // A client is served once the links are reset, and a message of the PBX reaches it.
    void expectServedAfterReset(std::uint8_t data) {
        std::unique_ptr<CstaClient> next = connectAfterReset();
        ASSERT_TRUE(next);
        _pbx->sendLayer5(Bytes{data});
        ASSERT_TRUE(receive(*next, 4));
        EXPECT_EQ(next->received(), layer5(Bytes{data}));
    }

    TempDirectory _directory;
    int _port = -1;
    std::unique_ptr<PbxSim> _pbx;
    // While paused the PBX reads nothing: what dravel writes waits on the line, unacknowledged.
    bool _pbxPaused = false;
    ChildProcess _dravel;
};

} // namespace e2e
