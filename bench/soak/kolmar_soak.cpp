// bench_kolmar_soak: the real kolmar between a CSTA client and capisim, with uniquely numbered
// messages both ways while capisim refuses, delays and holds data blocks, the PBX takes the B3
// connection down and up again, and the client leaves (its last messages still in kolmar's queue)
// and comes back, an offered call arriving in between. Prints per direction what was sent,
// delivered, lost, duplicated, reordered and corrupted, the coded lines kolmar wrote about
// messages it dropped by design, and kolmar's memory and processor time; exits with status 1 on
// any loss, reordering or corruption (a duplicate can follow from a repetition CAPI allows, so it
// is counted, not failed).
//
// Usage: bench_kolmar_soak [messages] [--fault-every N] [--reconnect-every N] [--kolmar PATH]
// With SOAK_TRACE set in the environment it prints capisim's trace of every message.

#include "bench/RelayProgram.h"
#include "bench/soak/NumberedMessage.h"
#include "foundation/FObject.h"
#include "sim/capisim/CapiSim.h"
#include "tests/e2e/CstaClient.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench::fail;
using Clock = std::chrono::steady_clock;
using Bytes = CapiSim::Bytes;

constexpr std::uint32_t kWindow = 8;                   // messages in flight per direction
constexpr auto kStallLimit = std::chrono::seconds(60); // no fault holds a message this long
constexpr auto kHoldTime = std::chrono::milliseconds(100);

struct Options {
    std::uint32_t messages = 2000;
    std::uint32_t faultEvery = 40;
    std::uint32_t reconnectEvery = 400;
    std::string kolmar = KOLMAR_PROGRAM;
};

// Message number n of one direction; up to 304 bytes, so that the length's high byte is used.
Bytes messageData(char direction, std::uint32_t n) {
    return bench::numberedMessage(direction, n, 300, 13);
}

Bytes lanMessage(const Bytes& data) {
    Bytes framed = {static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size())};
    framed.insert(framed.end(), data.begin(), data.end());
    return framed;
}

// What arrived of one direction, in arrival order.
struct Arrivals {
    Arrivals(char mark, std::uint32_t messages) : direction(mark), seen(messages, false) {}

    void take(const Bytes& data) {
        std::uint32_t n = 0;
        for (std::size_t i = 1; i < 5 && i < data.size(); ++i) {
            n = n << 8 | data[i];
        }
        if (data.size() < 5 || n >= seen.size() || data != messageData(direction, n)) {
            ++corrupted;
        } else if (seen[n]) {
            ++duplicated;
        } else {
            seen[n] = true;
            reordered += delivered != 0 && n < highest ? 1 : 0;
            highest = std::max(highest, n);
            ++delivered;
        }
    }

    char direction;
    std::vector<bool> seen;
    std::uint32_t highest = 0;
    std::uint32_t sent = 0;
    std::uint32_t delivered = 0;
    std::uint32_t duplicated = 0;
    std::uint32_t reordered = 0;
    std::uint32_t corrupted = 0;
};

class KolmarSoak {
public:
    explicit KolmarSoak(const Options& options, const std::string& directory)
        : _options(options), _directory(directory), _up('U', options.messages), _down('D', options.messages) {
    }

    int run() {
        CapiSim::Options simOptions;
        simOptions.socketPath = _directory + "/capi.sock";
        _sim = std::make_unique<CapiSim>(simOptions);
        // Refusals that pile up while one block waits (a blink, then a failure set while it is
        // retried) would refuse it the third time, when kolmar closes the client by design; the soak's
        // faults are the ones kolmar rides out, so one block takes at most two.
        _sim->limitRefusalsPerBlock(2);
        if (std::getenv("SOAK_TRACE") != nullptr) {
            _sim->setTracer([start = Clock::now()](const std::string& line) {
                std::printf("%8.3f %s\n", std::chrono::duration<double>(Clock::now() - start).count(),
                            line.c_str());
            });
        }
        if (!_sim->start()) {
            fail(_sim->error());
        }
        int port = e2e::freePort();
        bench::RelayProgram kolmar(_options.kolmar, _directory,
                                   "cstaLinkPort " + std::to_string(port) + "\ncstaLinkNumber 4711\n",
                                   {std::string("LD_LIBRARY_PATH=") + CAPISIM_LIBRARY_DIR,
                                    "CAPISIM_SOCKET=" + simOptions.socketPath});
        _kolmar = &kolmar;
        _port = port;
        kolmar.waitUntil([&] { return _sim->registered(); }, "kolmar did not register with capisim");
        auto start = Clock::now();
        connect();
        _lastProgress = Clock::now();
        while (!_stalled && (_up.delivered < _options.messages || _down.delivered < _options.messages)) {
            step();
        }
        double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        double cpu = bench::cpuSeconds(kolmar.pid());
        long memory = bench::residentKilobytes(kolmar.pid());
        int status = kolmar.stop();
        report(elapsed, cpu, memory, status);
        std::uint32_t faults = _up.sent - _up.delivered + _down.sent - _down.delivered + _up.reordered +
                               _down.reordered + _up.corrupted + _down.corrupted;
        return _stalled || faults > 0 || status != 0 ? 1 : 0;
    }

private:
    void step() {
        if (_reconnectDue) {
            reconnect();
        }
        sendWithinWindows();
        pollfd watch{_client->fd(), POLLIN, 0};
        ::poll(&watch, 1, 5);
        std::uint32_t before = _up.delivered + _down.delivered;
        takeArrivals();
        if (_client->closedByPeer()) {
            fail("kolmar closed the CSTA client; see " + _directory + "/Sys.log");
        }
        if (_holding && Clock::now() - _heldSince > kHoldTime) {
            release();
        }
        if (_up.delivered + _down.delivered != before) {
            _lastProgress = Clock::now();
        } else if (Clock::now() - _lastProgress > kStallLimit) {
            std::printf("  STALLED: no message arrived for %lld seconds\n",
                        static_cast<long long>(kStallLimit.count()));
            _stalled = true;
        }
        FAutoreleasePool::currentPool()->drain();
    }

    void takeArrivals() {
        for (const Bytes& block : _sim->takeReceivedData()) {
            _up.take(block);
        }
        _client->take();
        _fromKolmar.insert(_fromKolmar.end(), _client->received().begin(), _client->received().end());
        _client->clearReceived();
        std::size_t at = 0;
        while (_fromKolmar.size() - at >= 2) {
            std::size_t length = std::size_t(_fromKolmar[at]) << 8 | _fromKolmar[at + 1];
            if (_fromKolmar.size() - at - 2 < length) {
                break;
            }
            auto begin = _fromKolmar.begin() + static_cast<std::ptrdiff_t>(at + 2);
            _down.take(Bytes(begin, begin + static_cast<std::ptrdiff_t>(length)));
            at += 2 + length;
        }
        _fromKolmar.erase(_fromKolmar.begin(), _fromKolmar.begin() + static_cast<std::ptrdiff_t>(at));
    }

    void sendWithinWindows() {
        while (_up.sent < _options.messages && _up.sent - _up.delivered < kWindow && !_reconnectDue) {
            if (!_client->send(lanMessage(messageData('U', _up.sent)))) {
                fail("sending to kolmar failed");
            }
            ++_up.sent;
            countEvent();
        }
        // While the B3 connection is down the PBX's message waits for it.
        while (_down.sent < _options.messages && _down.sent - _down.delivered < kWindow && !_reconnectDue &&
               _sim->sendData(messageData('D', _down.sent))) {
            ++_down.sent;
            countEvent();
        }
    }

    void countEvent() {
        ++_events;
        if (_events % _options.reconnectEvery == 0) {
            _reconnectDue = true;
        } else if (_events % _options.faultEvery == 0) {
            injectFault();
        }
    }

    // The faults in turn; a delay of confirmations lasts until the next fault, so that a blink
    // meets a block in flight.
    void injectFault() {
        switch (_faults++ % 6) {
        case 0:
            _sim->failNextData(0x1008, 1);
            break;
        case 1:
            _sim->delayDataConf(30);
            break;
        case 2:
            _sim->blinkB3(150);
            break;
        case 3:
            _sim->delayDataConf(0);
            _sim->failNextData(0x1103, 2);
            break;
        case 4:
            hold();
            break;
        default:
            _sim->blinkB3(100);
            break;
        }
    }

    void hold() {
        _sim->holdConfirmations(true);
        _holding = true;
        _heldSince = Clock::now();
    }

    void release() {
        _sim->holdConfirmations(false);
        _holding = false;
    }

    // Everything of the PBX's reaches the client first; then the client leaves, its last messages
    // still queued in kolmar, which sends them before it clears the call. An offered call while
    // the link is idle must not keep the next client from its call.
    void reconnect() {
        release();
        _sim->delayDataConf(0);
        waitFor([&] { return _down.delivered == _down.sent; }, "the PBX's messages did not reach the client");
        _client->closeConnection();
        waitFor([&] { return _up.delivered == _up.sent; },
                "the last messages of a client that left were lost");
        waitFor([&] { return !_sim->callUp(); }, "kolmar did not clear the call after the client left");
        _sim->offerCall("4711", "0815");
        waitFor([&] { return !_sim->callUp(); }, "kolmar did not reject an offered call");
        connect();
        _reconnectDue = false;
        ++_reconnections;
    }

    void connect() {
        for (int attempt = 0; attempt < 10; ++attempt) {
            _client = std::make_unique<e2e::CstaClient>();
            _kolmar->waitUntil(
                [&] { return _client->connectTo(_port) || (_client->closeConnection(), false); },
                "cannot connect to kolmar");
            bool up = true;
            _kolmar->waitUntil(
                [&] {
                    _client->take();
                    up = !_client->closedByPeer();
                    return !up || _sim->b3Up();
                },
                "kolmar's call did not come up");
            if (up) {
                _fromKolmar.clear();
                return;
            }
        }
        fail("kolmar closed every new CSTA client");
    }

    template <class Done> void waitFor(Done done, const char* failure) {
        auto giveUp = Clock::now() + kStallLimit;
        while (!done()) {
            if (Clock::now() > giveUp) {
                fail(failure);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            takeArrivals();
        }
        _lastProgress = Clock::now();
    }

    // Coded lines of kolmar that tell of messages dropped by design.
    std::size_t droppedLines() const {
        std::string log = bench::readFile(_directory + "/Sys.log");
        std::size_t count = 0;
        for (const char* code : {"(WRN0081)", "(WRN0082)", "(WRN0083)", "(ERR0084)", "(ERR0085)"}) {
            for (std::size_t at = log.find(code); at != std::string::npos; at = log.find(code, at + 1)) {
                ++count;
            }
        }
        return count;
    }

    void report(double elapsed, double cpu, long memory, int status) const {
        std::printf("bench_kolmar_soak: %u messages each way through kolmar in %.1f s, a fault every %u "
                    "messages (%u faults), %u reconnections\n",
                    _options.messages, elapsed, _options.faultEvery, _faults, _reconnections);
        for (const Arrivals* a : {&_up, &_down}) {
            std::printf("  %s: sent %u, delivered %u, lost %u, duplicated %u, reordered %u, corrupted %u\n",
                        a->direction == 'U' ? "client to PBX" : "PBX to client", a->sent, a->delivered,
                        a->sent - a->delivered, a->duplicated, a->reordered, a->corrupted);
        }
        std::printf("  dropped by design, with their lines in Sys.log: %zu lines\n", droppedLines());
        std::printf("  kolmar: %ld KB resident, %.2f s processor time, exit status %d after SIGTERM\n",
                    memory, cpu, status);
    }

    Options _options;
    std::string _directory;
    std::unique_ptr<CapiSim> _sim;
    bench::RelayProgram* _kolmar = nullptr;
    int _port = -1;
    std::unique_ptr<e2e::CstaClient> _client;
    Bytes _fromKolmar;
    Arrivals _up;
    Arrivals _down;
    std::uint32_t _events = 0;
    std::uint32_t _faults = 0;
    std::uint32_t _reconnections = 0;
    bool _reconnectDue = false;
    bool _holding = false;
    Clock::time_point _heldSince;
    Clock::time_point _lastProgress;
    bool _stalled = false;
};

std::uint32_t countArgument(int argc, char** argv, int& i) {
    if (i + 1 >= argc || std::atol(argv[i + 1]) <= 0) {
        fail(std::string(argv[i]) + " needs a positive number");
    }
    return static_cast<std::uint32_t>(std::atol(argv[++i]));
}

} // namespace

int main(int argc, char** argv) {
    bench::gProgramName = "bench_kolmar_soak";
    Options options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--fault-every") == 0) {
            options.faultEvery = countArgument(argc, argv, i);
        } else if (std::strcmp(argv[i], "--reconnect-every") == 0) {
            options.reconnectEvery = countArgument(argc, argv, i);
        } else if (std::strcmp(argv[i], "--kolmar") == 0 && i + 1 < argc) {
            options.kolmar = argv[++i];
        } else if (std::atol(argv[i]) > 0) {
            options.messages = static_cast<std::uint32_t>(std::atol(argv[i]));
        } else {
            std::printf("Usage: %s [messages] [--fault-every N] [--reconnect-every N] [--kolmar PATH]\n",
                        argv[0]);
            return 2;
        }
    }
    char pattern[] = "/tmp/kolmar-soak-XXXXXX";
    const char* directory = mkdtemp(pattern);
    if (directory == nullptr) {
        fail("cannot create a scratch directory");
    }
    int result = KolmarSoak(options, directory).run();
    if (result == 0) {
        std::filesystem::remove_all(directory);
    } else {
        std::printf("  kolmar's logs: %s\n", directory);
    }
    return result;
}
