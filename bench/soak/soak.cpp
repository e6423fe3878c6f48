// bench_soak: the real dravel between a CSTA client and pbxsim in stop-and-wait mode, with
// uniquely numbered messages both ways (some from the PBX long enough to go in fragments) while
// pbxsim injects every kind of line fault at a steady rate and the client leaves and comes back.
// Among the faults: line noise that opens a frame, a fragmented message cut short by the PBX's
// setup frame, and a frame of dravel's answered late, behind the PBX's setup frame in the same
// write. Prints per direction what was sent, delivered, lost, duplicated, reordered and corrupted,
// and dravel's memory and processor time; exits with status 1 on any loss, reordering or
// corruption, and on a duplicate at the PBX beyond those dravel counted ((WRN0071) in Sys.log:
// after the PBX's setup frame a frame may have to go again). A message cut short is dropped by design: it is
// counted apart, must never arrive, and each one must have its line in Link.log.
//
// Usage: bench_soak [messages] [--fault-every N] [--lost-ack-every N] [--reconnect-every N]
//                   [--dravel PATH]
// With SOAK_TRACE set in the environment it prints pbxsim's trace of every token and frame.

#include "bench/RelayProgram.h"
#include "bench/soak/NumberedMessage.h"
#include "foundation/FObject.h"
#include "sim/pbxsim/PbxSim.h"
#include "tests/e2e/CstaClient.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <string>
#include <vector>

namespace {

using bench::fail;
using Clock = std::chrono::steady_clock;
using Bytes = PbxSim::Bytes;

constexpr std::size_t kWindow = 16;                    // messages in flight per direction
constexpr int kPbxAckTimeoutMs = 1000;                 // pbxsim's own acknowledgement time-out
constexpr auto kStallLimit = std::chrono::seconds(90); // dravel chases a lost acknowledgement in 60 s at most
// The line dravel writes for each message cut short by the PBX's setup frame.
constexpr const char* kCutLine = "CSTA3Layer5Coder: incomplete message from the PBX dropped, ";
constexpr const char* kCutReason = "(fragment 0 was expected next): the PBX sent its setup frame\n";
// Fault kinds, in the order they are injected.
enum Fault {
    damaged,
    nakAnswer,
    lostAck,
    wrongAck,
    garbage,
    enq,
    noise,
    cut,
    lateSetup,
    lostAckToDravel,
    kFaultKinds
};

// How often the text occurs in the file.
std::size_t occurrences(const std::string& path, const std::string& text) {
    std::string content = bench::readFile(path);
    std::size_t count = 0;
    for (std::size_t at = content.find(text); at != std::string::npos; at = content.find(text, at + 1)) {
        ++count;
    }
    return count;
}

struct Options {
    std::uint32_t messages = 2000;
    std::uint32_t faultEvery = 25;
    std::uint32_t lostAckEvery = 2000;
    std::uint32_t reconnectEvery = 500;
    std::string dravel = DRAVEL_PROGRAM;
};

// The data of message number n of one direction: a direction mark, the number, and filler of a
// length and content that follow from the number, so that any change shows.
// Every 40th message from the PBX is longer than a frame takes and goes in fragments; so do the
// messages that a setup frame cuts short (direction 'X').
Bytes messageData(char direction, std::uint32_t n) {
    bool fragmented = direction == 'X' || (direction == 'U' && n % 40 == 13);
    return bench::numberedMessage(direction, n, 48, 7, fragmented ? 500 : 0); // DLE, DC1 and DC3 included
}

Bytes layer5(const Bytes& data) {
    Bytes message = {0x26, 0x80, static_cast<std::uint8_t>(data.size())};
    message.insert(message.end(), data.begin(), data.end());
    return message;
}

// What arrived of one direction.
class Tally {
public:
    Tally(char direction, std::uint32_t messages) : _direction(direction), _seen(messages, false) {}

    // One message as it arrived (its layer-5 data).
    void take(const Bytes& data) {
        std::uint32_t n = data.size() >= 5 ? (std::uint32_t(data[1]) << 24 | std::uint32_t(data[2]) << 16 |
                                              std::uint32_t(data[3]) << 8 | data[4])
                                           : 0;
        if (data.size() < 5 || n >= _seen.size() || data != messageData(_direction, n)) {
            ++corrupted;
            return;
        }
        if (_seen[n]) {
            ++duplicated;
            return;
        }
        _seen[n] = true;
        ++delivered;
        if (_any && n < _highest) {
            ++reordered;
        }
        _highest = std::max(_highest, n);
        _any = true;
    }

    std::uint32_t lost(std::uint32_t sent) const { return sent - delivered; }

    std::uint32_t delivered = 0;
    std::uint32_t duplicated = 0;
    std::uint32_t reordered = 0;
    std::uint32_t corrupted = 0;

private:
    char _direction;
    std::vector<bool> _seen;
    std::uint32_t _highest = 0;
    bool _any = false;
};

// Cuts the client's byte stream into layer-5 messages.
void takeLanMessages(Bytes& stream, Tally& tally) {
    std::size_t at = 0;
    while (stream.size() - at >= 3) {
        if (stream[at] != 0x26 || (stream[at + 1] & 0x80) == 0) {
            ++tally.corrupted; // the stream cannot be cut any further
            stream.clear();
            return;
        }
        std::size_t length = std::size_t(stream[at + 1] & 0x7f) << 8 | stream[at + 2];
        if (stream.size() - at - 3 < length) {
            break;
        }
        tally.take(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at + 3),
                         stream.begin() + static_cast<std::ptrdiff_t>(at + 3 + length)));
        at += 3 + length;
    }
    stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(at));
}

class Soak {
public:
    explicit Soak(const Options& options)
        : _options(options), _pbx(PbxSim::Variant::Hicom150), _down('D', options.messages),
          _up('U', options.messages) {}

    int run(const std::string& directory) {
        if (!_pbx.isOpen()) {
            fail(_pbx.error());
        }
        _pbx.setStopAndWait(true, kPbxAckTimeoutMs);
        if (std::getenv("SOAK_TRACE") != nullptr) {
            _pbx.setTracer([start = Clock::now()](const std::string& text) {
                std::printf("%8.3f %s\n", std::chrono::duration<double>(Clock::now() - start).count(),
                            text.c_str());
            });
        }
        _pbx.setReceiver([this](const Bytes& payload) {
            _down.take(payload.size() >= 3 ? Bytes(payload.begin() + 3, payload.end()) : payload);
        });
        _port = e2e::freePort();
        // Link.log is kept whole: every line for a message dropped by design is looked for.
        bench::Dravel dravel(_options.dravel, directory, _pbx.devicePath(), _port, "logFileMaxSize -1\n");
        auto start = Clock::now();
        connect();
        while (!_stalled && (_down.delivered < _options.messages || _up.delivered < _options.messages)) {
            step();
            if (!dravel.isRunning()) {
                fail("dravel ended; see " + directory + "/Sys.log");
            }
        }
        double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        // A cut injected with the last messages may still be on its way; its line is written as
        // dravel acknowledges the setup frame.
        std::string linkLog = directory + "/Link.log";
        auto giveUp = Clock::now() + std::chrono::seconds(10);
        auto cutLinesWithReason = [&] { return occurrences(linkLog, kCutReason); };
        while (!_stalled && (!_pbx.isIdle() || cutLinesWithReason() < _faults[cut]) &&
               Clock::now() < giveUp) {
            step();
        }
        _cutLines = occurrences(linkLog, kCutLine);
        _brokenFrameLines = occurrences(linkLog, "unfinished frame of ");
        _countedCopies = occurrences(directory + "/Sys.log", "(WRN0071)");
        report(elapsed, bench::cpuSeconds(dravel.pid()), bench::residentKilobytes(dravel.pid()));
        bool linesMissing = _cutLines != _faults[cut] || cutLinesWithReason() != _faults[cut];
        if (linesMissing) {
            std::printf(
                "  LINES: %u messages cut short, %zu lines for them in Link.log (%zu naming the setup "
                "frame)\n",
                _faults[cut], _cutLines, cutLinesWithReason());
        }
        bool uncountedCopies = _down.duplicated > _countedCopies;
        bool failed = _stalled || linesMissing || uncountedCopies ||
                      _down.lost(_sentDown) + _up.lost(_sentUp) + _down.reordered + _up.reordered +
                              _down.corrupted + _up.corrupted >
                          0;
        return failed ? 1 : 0;
    }

private:
    // One round: sends what the windows allow, injects the fault that is due, moves bytes.
    void step() {
        if (_reconnectDue && quiet()) {
            reconnect();
        }
        if (!_reconnectDue) {
            sendWithinWindows();
        }
        pollfd watches[2] = {{_pbx.descriptor(), POLLIN, 0}, {_client->fd(), POLLIN, 0}};
        int timeout = _pbx.millisUntilTimeout();
        ::poll(watches, 2, timeout < 0 || timeout > 100 ? 100 : timeout);
        std::uint32_t before = _down.delivered + _up.delivered;
        _pbx.poll(0);
        _client->take();
        _fromDravel.insert(_fromDravel.end(), _client->received().begin(), _client->received().end());
        _client->clearReceived();
        takeLanMessages(_fromDravel, _up);
        if (_client->closedByPeer()) {
            fail("dravel closed the CSTA client");
        }
        _pbx.clearReceived();
        FAutoreleasePool::currentPool()->drain();
        if (_down.delivered + _up.delivered != before) {
            _lastProgress = Clock::now();
        } else if (Clock::now() - _lastProgress > kStallLimit) {
            std::printf("  STALLED: no message arrived for 90 seconds\n");
            _stalled = true;
        }
    }

    void sendWithinWindows() {
        takeCut();
        if (_lateSetupDue && _pbx.pendingAnswers() == 0) {
            _pbx.sendSetupFrame();
            _lateSetupDue = false;
        }
        while (!_cutDue && !_cutInFlight && _sentDown < _options.messages &&
               _sentDown - _down.delivered < kWindow) {
            if (!_client->send(layer5(messageData('D', _sentDown)))) {
                fail("sending to dravel failed");
            }
            ++_sentDown;
            countEvent();
        }
        if (_enqDue && _pbx.isIdle()) {
            _pbx.sendEnq();
            _enqDue = false;
            ++_faults[enq];
        }
        while (!_enqDue && _sentUp < _options.messages && _sentUp - _up.delivered < kWindow) {
            _pbx.sendLayer5(messageData('U', _sentUp));
            ++_sentUp;
            countEvent();
        }
    }

    // Every message sent is an event; faults and reconnections come at steady counts of them.
    void countEvent() {
        ++_events;
        if (_events % _options.faultEvery == 0) {
            injectFault();
        }
        _lostAckDue = _lostAckDue || _events % _options.lostAckEvery == 0;
        if (_lostAckDue && answerFaultFits()) {
            // The PBX's acknowledgement of dravel's next frame is lost: dravel asks after 20 s.
            _pbx.answerNext(PbxSim::Answer::Lose);
            _lostAckDue = false;
            ++_faults[lostAckToDravel];
        }
        if (_events % _options.reconnectEvery == 0) {
            _reconnectDue = true;
        }
    }

    // A fault in the PBX's answer to dravel's next frame, only one at a time and only while dravel
    // still has frames to send: piled up, they would all hit one frame (three wrong
    // acknowledgements of one frame end dravel, as they should).
    bool answerFaultFits() const { return _pbx.pendingAnswers() == 0 && _sentDown < _options.messages; }

    void injectFault() {
        auto kind = static_cast<Fault>(_nextFault++ % lostAckToDravel);
        if ((kind == nakAnswer || kind == wrongAck || kind == lateSetup) && !answerFaultFits()) {
            return;
        }
        switch (kind) {
        case damaged:
            _pbx.damageNextFrame();
            break;
        case nakAnswer:
            _pbx.answerNext(PbxSim::Answer::Nak);
            break;
        case lostAck:
            _pbx.loseNextAcknowledgement();
            break;
        case wrongAck:
            _pbx.answerNext(PbxSim::Answer::Wrong);
            break;
        case garbage:
            _pbx.sendRaw({0x41, 0x42, 0x43});
            break;
        case enq:
            // Only while nothing is outstanding: the PBX holds its frames back until then.
            _enqDue = true;
            return;
        case noise:
            // DLE STX in the noise opens a frame that never ends; what the PBX sends next ends it.
            _pbx.sendNoise({0x41, 0x42, 0x43});
            break;
        case cut:
            _cutDue = true;
            return;
        case lateSetup:
            // Its acknowledgement goes out behind the setup frame, sent once the frame is taken.
            _pbx.answerNext(PbxSim::Answer::Late);
            _lateSetupDue = true;
            break;
        default:
            return;
        }
        ++_faults[kind];
    }

    // Fragments 2 and 1 of a message, then the PBX starts its link anew: the message is dropped by
    // design, and the messages after it must arrive unspliced. Only while no frame of dravel is on
    // its way: one outstanding at the setup frame is sent again, and the PBX, which has taken it
    // already, would acknowledge it twice. Dravel's frames wait until the setup frame is through.
    void takeCut() {
        if (_cutInFlight && _pbx.isIdle()) {
            _cutInFlight = false;
        }
        if (!_cutDue || _sentDown != _down.delivered) {
            return;
        }
        _pbx.sendFragmentSequence(messageData('X', _faults[cut]), {2, 1});
        _pbx.sendSetupFrame();
        _cutDue = false;
        _cutInFlight = true;
        ++_faults[cut];
    }

    // Everything sent has arrived both ways and nothing is outstanding: the client may leave
    // without a message lost.
    bool quiet() const { return _pbx.isIdle() && _sentDown == _down.delivered && _sentUp == _up.delivered; }

    void reconnect() {
        _reconnectDue = false;
        _client->closeConnection();
        ++_reconnections;
        connect();
    }

    // Connects until dravel serves the client: until the links are reset after the last one left,
    // new clients are closed at once.
    void connect() {
        auto giveUp = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < giveUp) {
            _client = std::make_unique<e2e::CstaClient>();
            if (!_client->connectTo(_port)) {
                fail("cannot connect to dravel");
            }
            auto settle = Clock::now() + std::chrono::milliseconds(200);
            while (Clock::now() < settle && !_client->closedByPeer()) {
                _pbx.poll(10);
                _client->take();
            }
            if (!_client->closedByPeer()) {
                return;
            }
        }
        fail("dravel served no client for 30 seconds");
    }

    void report(double elapsed, double cpu, long rssKb) const {
        std::printf("bench_soak: %u messages each way through dravel, a fault every %u messages, a lost "
                    "acknowledgement for dravel every %u, the client leaving every %u\n",
                    _options.messages, _options.faultEvery, _options.lostAckEvery, _options.reconnectEvery);
        std::printf("  %-22s %9s %9s %6s %10s %9s %9s\n", "direction", "sent", "delivered", "lost",
                    "duplicated", "reordered", "corrupted");
        auto line = [](const char* name, std::uint32_t sent, const Tally& tally) {
            std::printf("  %-22s %9u %9u %6u %10u %9u %9u\n", name, sent, tally.delivered, tally.lost(sent),
                        tally.duplicated, tally.reordered, tally.corrupted);
        };
        line("CSTA client -> PBX", _sentDown, _down);
        line("PBX -> CSTA client", _sentUp, _up);
        std::printf("  faults injected        bad checksum %u, NAK %u, lost ACK to pbxsim %u, wrong ACK %u, "
                    "garbage %u, ENQ %u, noise opening a frame %u, message cut by a setup frame %u, setup "
                    "frame with a late ACK %u, lost ACK to dravel %u; reconnections %u; pbxsim time-outs "
                    "%llu\n",
                    _faults[damaged], _faults[nakAnswer], _faults[lostAck], _faults[wrongAck],
                    _faults[garbage], _faults[enq], _faults[noise], _faults[cut], _faults[lateSetup],
                    _faults[lostAckToDravel], _reconnections,
                    static_cast<unsigned long long>(_pbx.timeoutCount()));
        std::printf(
            "  dropped by design      %u messages cut short (%zu lines in Link.log); %zu broken frames "
            "dropped\n",
            _faults[cut], _cutLines, _brokenFrameLines);
        std::printf("  copies at the PBX      %u, %zu counted by dravel ((WRN0071) lines)\n",
                    _down.duplicated, _countedCopies);
        std::printf("  elapsed                %.1f s\n", elapsed);
        std::printf("  dravel                 RSS %ld kB, CPU %.2f s\n", rssKb, cpu);
    }

    Options _options;
    PbxSim _pbx;
    int _port = -1;
    std::unique_ptr<e2e::CstaClient> _client;
    Bytes _fromDravel;
    Tally _down;
    Tally _up;
    std::uint32_t _sentDown = 0;
    std::uint32_t _sentUp = 0;
    std::uint64_t _events = 0;
    std::size_t _nextFault = 0;
    std::uint32_t _faults[kFaultKinds] = {};
    std::size_t _cutLines = 0;
    std::size_t _brokenFrameLines = 0;
    std::size_t _countedCopies = 0;
    std::uint32_t _reconnections = 0;
    bool _reconnectDue = false;
    bool _stalled = false;
    bool _enqDue = false;
    bool _cutDue = false;
    bool _cutInFlight = false;
    bool _lateSetupDue = false;
    bool _lostAckDue = false;
    Clock::time_point _lastProgress = Clock::now();
};

bool positive(const char* text, std::uint32_t* value) {
    long parsed = std::atol(text);
    *value = static_cast<std::uint32_t>(parsed);
    return parsed > 0;
}

} // namespace

int main(int argc, char** argv) {
    bench::gProgramName = "bench_soak";
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        bool hasValue = i + 1 < argc;
        bool ok = true;
        if (argument == "--dravel" && hasValue) {
            options.dravel = argv[++i];
        } else if (argument == "--fault-every" && hasValue) {
            ok = positive(argv[++i], &options.faultEvery);
        } else if (argument == "--lost-ack-every" && hasValue) {
            ok = positive(argv[++i], &options.lostAckEvery);
        } else if (argument == "--reconnect-every" && hasValue) {
            ok = positive(argv[++i], &options.reconnectEvery);
        } else {
            ok = positive(argument.c_str(), &options.messages) && options.messages < (1u << 31);
        }
        if (!ok) {
            std::printf("Usage: %s [messages] [--fault-every N] [--lost-ack-every N] [--reconnect-every N] "
                        "[--dravel PATH]\n",
                        argv[0]);
            return 2;
        }
    }
    char pattern[] = "/tmp/bench-soak-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        fail("no scratch directory");
    }
    const std::string directory = pattern;
    int status = Soak(options).run(directory);
    if (status == 0) {
        std::filesystem::remove_all(directory);
    } else {
        std::printf("  FAILED: messages were lost, reordered or corrupted; dravel's logs are in %s\n",
                    directory.c_str());
    }
    return status;
}
