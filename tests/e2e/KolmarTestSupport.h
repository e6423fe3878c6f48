#pragma once

// The pieces of Kolmar's end-to-end tests: the real kolmar program with a configuration file in a
// scratch directory, capisim's controller and PBX running in the test (kolmar reaches it through
// capisim's libcapi20.so.3, found by LD_LIBRARY_PATH), and a TCP client on loopback in the role of
// the CSTA server.

#include "foundation/FObject.h"
#include "sim/capisim/CapiSim.h"
#include "tests/app/ChildProcess.h"
#include "tests/app/LogTestSupport.h"
#include "tests/e2e/CstaClient.h"
#include "tests/e2e/ProgramTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

using Bytes = std::vector<std::uint8_t>;

inline const std::string kKolmar = std::string(TELELINK_BINARY_DIR) + "/kolmar/kolmar";
inline const std::string kCapisimLibraryDirectory = CAPISIM_LIBRARY_DIR;

// The number kolmar dials in these tests.
inline const std::string kPbxNumber = "4711";

// Guard against a hung exchange; never a measure of speed.
constexpr auto kKolmarHangGuard = std::chrono::seconds(30);

// The LAN form: the 2-byte length, then the message.
inline Bytes lanMessage(const Bytes& message) {
    Bytes framed(message.size() + 2);
    framed[0] = static_cast<std::uint8_t>(message.size() >> 8);
    framed[1] = static_cast<std::uint8_t>(message.size());
    std::copy(message.begin(), message.end(), framed.begin() + 2);
    return framed;
}

inline Bytes counting(std::size_t count, std::uint8_t first = 0) {
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<std::uint8_t>(first + i);
    }
    return bytes;
}

// Holds capisim's thread at the first trace line that starts with a given text, so that a test
// can act while kolmar waits for CAPI's answer. Never call capisim while it is held.
class TraceGate {
public:
    void holdAt(const std::string& start) {
        std::lock_guard<std::mutex> guard(_lock);
        _holdAt = start;
        _held = false;
    }

    // Called by capisim's thread for every trace line.
    void pass(const std::string& line) {
        std::unique_lock<std::mutex> guard(_lock);
        _lines.push_back(line);
        if (_holdAt.empty() || line.rfind(_holdAt, 0) != 0) {
            return;
        }
        _held = true;
        _changed.notify_all();
        _changed.wait(guard, [&] { return _holdAt.empty(); });
    }

    bool waitUntilHeld() {
        std::unique_lock<std::mutex> guard(_lock);
        return _changed.wait_for(guard, kKolmarHangGuard, [&] { return _held; });
    }

    void release() {
        std::lock_guard<std::mutex> guard(_lock);
        _holdAt.clear();
        _changed.notify_all();
    }

    // Trace lines that start with a text.
    std::size_t count(const std::string& start) {
        std::lock_guard<std::mutex> guard(_lock);
        std::size_t found = 0;
        for (const std::string& line : _lines) {
            found += line.rfind(start, 0) == 0 ? 1 : 0;
        }
        return found;
    }

    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> guard(_lock);
        return _lines;
    }

private:
    std::mutex _lock;
    std::condition_variable _changed;
    std::string _holdAt;
    bool _held = false;
    std::vector<std::string> _lines;
};

struct KolmarConfigLine {
    std::string key;
    std::string value;
};

class KolmarTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(_directory.path().empty());
        _port = freePort();
        ASSERT_GT(_port, 0);
    }

    void TearDown() override {
        _gate.release();
        if (_kolmar.pid() > 0) {
            _kolmar.signal(SIGKILL);
            _kolmar.wait();
        }
        if (_sim) {
            _sim->stop();
        }
        FAutoreleasePool::currentPool()->drain();
    }

    std::string socketPath() const { return _directory.file("capi.sock"); }

    void startSim(CapiSim::Options options = {}) {
        options.socketPath = socketPath();
        _sim = std::make_unique<CapiSim>(options);
        _sim->setTracer([this](const std::string& line) { _gate.pass(line); });
        ASSERT_TRUE(_sim->start()) << _sim->error();
    }

    // The extra lines first (the first line of a key counts), then logs in the scratch directory and
    // every line of the link at debugLevel 4.
    std::string writeConfiguration(const std::vector<KolmarConfigLine>& extra = {}) {
        std::ostringstream text;
        for (const KolmarConfigLine& line : extra) {
            text << line.key << " " << line.value << "\n";
        }
        text << "logDir \"" << _directory.path() << "\"\n";
        text << "cstaLinkPort " << _port << "\n";
        text << "cstaLinkNumber " << kPbxNumber << "\n";
        text << "debugLevel 4\n";
        _directory.write("kolmar.conf", text.str());
        return _directory.file("kolmar.conf");
    }

    // Runs kolmar with the arguments after argument 0, in the scratch directory, with capisim's
    // library first in the search path and the extra environment entries. Its standard error is
    // collected apart from its output (errors()).
    void startKolmar(const std::vector<std::string>& arguments,
                     const std::vector<std::string>& environment = {}) {
        std::vector<std::string> args{kKolmar};
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<std::string> entries{"LD_LIBRARY_PATH=" + kCapisimLibraryDirectory,
                                         "CAPISIM_SOCKET=" + socketPath()};
        entries.insert(entries.end(), environment.begin(), environment.end());
        collectErrors(_kolmar, _directory);
        ASSERT_TRUE(_kolmar.start(kKolmar, args, entries, _directory.path()));
    }

    std::string errors() const { return collectedErrors(_directory); }

    // capisim and kolmar in console mode; returns once kolmar has registered with CAPI.
    void startServer(const std::vector<KolmarConfigLine>& extra = {}) {
        if (!_sim) {
            startSim();
        }
        startKolmar({"-s", "-c", writeConfiguration(extra)});
        ASSERT_TRUE(waitUntil([&] { return _sim->registered(); })) << _kolmar.output();
    }

    // Ends kolmar the way systemd does and answers its exit status.
    int stopServer() {
        _kolmar.signal(SIGTERM);
        return _kolmar.wait();
    }

    std::string linkLog() const { return _directory.read("Link.log"); }
    std::string sysLog() const { return _directory.read("Sys.log"); }

    std::size_t linkLogCount(const std::string& text) const {
        std::string log = linkLog();
        std::size_t found = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
            ++found;
        }
        return found;
    }

    template <class Done> bool waitUntil(Done done) {
        auto giveUp = std::chrono::steady_clock::now() + kKolmarHangGuard;
        while (!done()) {
            if (std::chrono::steady_clock::now() > giveUp) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // A client connected to kolmar, from a source address when one is given: its listener may
    // take a moment to appear after the start.
    std::unique_ptr<CstaClient> connectClient(const char* source = nullptr) {
        std::unique_ptr<CstaClient> client;
        waitUntil([&] {
            client = std::make_unique<CstaClient>();
            return source != nullptr ? client->connectFromSource(source, _port) : client->connectTo(_port);
        });
        return client;
    }

    // A client whose call is up: capisim has seen the B3 connection become active.
    std::unique_ptr<CstaClient> connectWithCall(const char* source = nullptr) {
        std::size_t calls = _gate.count("recv CONNECT_REQ");
        std::size_t b3 = _gate.count("B3 connection up");
        auto client = connectClient(source);
        bool up = waitUntil(
            [&] { return _gate.count("recv CONNECT_REQ") > calls && _gate.count("B3 connection up") > b3; });
        EXPECT_TRUE(up) << linkLog();
        return client;
    }

    // A new client gets a call of its own, and its message reaches the PBX.
    void expectANewClientRelays(std::uint8_t byte) {
        std::size_t before = _sim->receivedData().size();
        auto client = connectWithCall();
        ASSERT_TRUE(client->send(lanMessage({byte})));
        EXPECT_TRUE(pbxReceives(before + 1));
        EXPECT_EQ(_sim->receivedData().back(), Bytes{byte});
    }

    bool receive(CstaClient& client, std::size_t count) {
        return waitUntil([&] {
            client.take();
            return client.received().size() >= count;
        });
    }

    bool closedByKolmar(CstaClient& client) {
        return waitUntil([&] {
            client.take();
            return client.closedByPeer();
        });
    }

    bool pbxReceives(std::size_t count) {
        return waitUntil([&] { return _sim->receivedData().size() >= count; });
    }

    TempDirectory _directory;
    int _port = -1;
    TraceGate _gate;
    std::unique_ptr<CapiSim> _sim;
    ChildProcess _kolmar;
};

} // namespace e2e
