// bench_relay: the real dravel between a CSTA client and pbxsim on a pseudo-terminal that answers
// every message at once, then the real kolmar between a CSTA client and capisim, whose PBX sends
// every data block straight back. Each message of the client goes to the PBX and its answer comes
// back, one after the other; printed for each program are the messages per second (both
// directions), the percentiles of the round trip and the processor time the program used per 1000
// messages.
//
// Usage: bench_relay [messages] [--dravel PATH] [--kolmar PATH] [--only dravel|kolmar]

#include "bench/DravelProcess.h"
#include "bench/RelayProgram.h"
#include "foundation/FObject.h"
#include "sim/capisim/CapiSim.h"
#include "sim/pbxsim/PbxSim.h"
#include "tests/e2e/CstaClient.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = PbxSim::Bytes;

constexpr int kDataBytes = 32;
constexpr int kWarmUp = 50;
constexpr auto kGiveUp = std::chrono::seconds(30);

using bench::cpuSeconds;
using bench::fail;
using bench::readFile;
using bench::RelayProgram;

// The CSTA client of a program, connected once the program listens.
void connectClient(RelayProgram& program, e2e::CstaClient& client, int port) {
    program.waitUntil([&] { return client.connectTo(port) || (client.closeConnection(), false); },
                      "cannot connect as the CSTA client");
}

// Runs the PBX (when it lives on this thread) and the client until the client has received
// `expected` bytes.
void relayUntil(PbxSim* pbx, e2e::CstaClient& client, std::size_t expected) {
    client.clearReceived();
    auto giveUp = Clock::now() + kGiveUp;
    while (client.received().size() < expected) {
        pollfd watches[2] = {{client.fd(), POLLIN, 0}, {pbx != nullptr ? pbx->descriptor() : -1, POLLIN, 0}};
        if (::poll(watches, 2, 1000) == 0 && Clock::now() > giveUp) {
            fail("no answer from the program");
        }
        if ((watches[1].revents & POLLIN) != 0) {
            pbx->poll(0);
        }
        if ((watches[0].revents & (POLLIN | POLLHUP)) != 0) {
            client.take();
        }
        if (client.closedByPeer()) {
            fail("the program closed the connection");
        }
    }
    FAutoreleasePool::currentPool()->drain();
}

void send(e2e::CstaClient& client, const Bytes& message) {
    if (!client.send(message)) {
        fail("send to the program failed");
    }
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    std::size_t index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

// Sends the question and waits for its answer, first kWarmUp times unmeasured, then `messages`
// times measured; prints the figures of the program.
void measure(const char* title, RelayProgram& program, PbxSim* pbx, e2e::CstaClient& client,
             const Bytes& question, std::size_t answerSize, int messages) {
    for (int i = 0; i < kWarmUp; ++i) {
        send(client, question);
        relayUntil(pbx, client, answerSize);
    }
    std::vector<double> roundTrips;
    roundTrips.reserve(static_cast<std::size_t>(messages));
    double cpuBefore = cpuSeconds(program.pid());
    auto start = Clock::now();
    for (int i = 0; i < messages; ++i) {
        auto sent = Clock::now();
        send(client, question);
        relayUntil(pbx, client, answerSize);
        roundTrips.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    }
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    double cpu = cpuSeconds(program.pid()) - cpuBefore;
    int relayed = 2 * messages;

    std::printf("%s\n", title);
    std::printf("  elapsed              %.3f s\n", elapsed);
    std::printf("  messages per second  %.0f (both directions)\n", relayed / elapsed);
    std::printf("  round trip p50       %.3f ms (CSTA client -> PBX -> CSTA client)\n",
                percentile(roundTrips, 0.50));
    std::printf("  round trip p99       %.3f ms\n", percentile(roundTrips, 0.99));
    std::printf("  CPU of the program   %.3f s per 1000 messages\n", cpu * 1000.0 / relayed);
}

Bytes countingData() {
    Bytes data;
    for (int i = 0; i < kDataBytes; ++i) {
        data.push_back(static_cast<std::uint8_t>(i));
    }
    return data;
}

void benchDravel(const std::string& program, const std::string& directory, int messages) {
    PbxSim pbx(PbxSim::Variant::Hicom150);
    if (!pbx.isOpen()) {
        fail(pbx.error());
    }
    // The answer carries the question's data back.
    pbx.setAnswerer([](const Bytes& payload) { return Bytes(payload.begin() + 3, payload.end()); });
    int port = e2e::freePort();
    RelayProgram dravel(program, directory,
                        "serialDevice " + pbx.devicePath() + "\ncstaLinkPort " + std::to_string(port) + "\n",
                        {});
    dravel.waitUntil(
        [&] { return readFile(directory + "/Sys.log").find("Tessel ready.") != std::string::npos; },
        "dravel did not start; see " + directory + "/Sys.log");
    e2e::CstaClient client;
    connectClient(dravel, client, port);
    Bytes question = {0x26, 0x80, kDataBytes};
    Bytes data = countingData();
    question.insert(question.end(), data.begin(), data.end());
    char title[160];
    std::snprintf(
        title, sizeof title,
        "bench_relay: %d messages each way through dravel, %d data bytes each, pbxsim answering at once",
        messages, kDataBytes);
    measure(title, dravel, &pbx, client, question, question.size(), messages);
}

void benchKolmar(const std::string& program, const std::string& directory, int messages) {
    CapiSim::Options options;
    options.socketPath = directory + "/capi.sock";
    options.echo = true;
    CapiSim capi(options);
    if (!capi.start()) {
        fail(capi.error());
    }
    int port = e2e::freePort();
    RelayProgram kolmar(
        program, directory, "cstaLinkPort " + std::to_string(port) + "\n",
        {std::string("LD_LIBRARY_PATH=") + CAPISIM_LIBRARY_DIR, "CAPISIM_SOCKET=" + options.socketPath});
    kolmar.waitUntil([&] { return capi.registered(); }, "kolmar did not register with capisim");
    e2e::CstaClient client;
    connectClient(kolmar, client, port);
    kolmar.waitUntil([&] { return capi.b3Up(); }, "kolmar's call did not come up");
    Bytes question = {0x00, kDataBytes};
    Bytes data = countingData();
    question.insert(question.end(), data.begin(), data.end());
    char title[160];
    std::snprintf(
        title, sizeof title,
        "bench_relay: %d messages each way through kolmar, %d data bytes each, capisim's PBX echoing "
        "every block",
        messages, kDataBytes);
    measure(title, kolmar, nullptr, client, question, question.size(), messages);
}

} // namespace

int main(int argc, char** argv) {
    bench::gProgramName = "bench_relay";
    int messages = 2000;
    std::string dravel = DRAVEL_PROGRAM;
    std::string kolmar = KOLMAR_PROGRAM;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--dravel") == 0 && i + 1 < argc) {
            dravel = argv[++i];
        } else if (std::strcmp(argv[i], "--kolmar") == 0 && i + 1 < argc) {
            kolmar = argv[++i];
        } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            only = argv[++i];
        } else if (std::atoi(argv[i]) > 0) {
            messages = std::atoi(argv[i]);
        } else {
            std::printf("Usage: %s [messages] [--dravel PATH] [--kolmar PATH] [--only dravel|kolmar]\n",
                        argv[0]);
            return 1;
        }
    }

    char pattern[] = "/tmp/bench-relay-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        fail("no scratch directory");
    }
    const std::string directory = pattern;
    if (only.empty() || only == "dravel") {
        benchDravel(dravel, directory, messages);
    }
    if (only.empty() || only == "kolmar") {
        benchKolmar(kolmar, directory, messages);
    }
    std::filesystem::remove_all(directory);
    return 0;
}
