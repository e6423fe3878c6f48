// bench_relay: the real dravel between a CSTA client and pbxsim on a pseudo-terminal that answers
// every message at once. Each message of the client goes to the PBX and its answer comes back, one
// after the other; printed are the messages per second (both directions), the percentiles of the
// round trip and the processor time dravel used per 1000 messages.
//
// Usage: bench_relay [messages] [--dravel PATH]

#include "bench/DravelProcess.h"
#include "foundation/FObject.h"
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

using bench::cpuSeconds;
using bench::Dravel;
using bench::fail;
using Clock = std::chrono::steady_clock;
using Bytes = PbxSim::Bytes;

constexpr int kDataBytes = 32;
constexpr int kWarmUp = 50;
constexpr auto kGiveUp = std::chrono::seconds(30);

// Runs the PBX and the client until the client has received `expected` bytes.
void relayUntil(PbxSim& pbx, e2e::CstaClient& client, std::size_t expected) {
    client.clearReceived();
    auto giveUp = Clock::now() + kGiveUp;
    while (client.received().size() < expected) {
        pollfd watches[2] = {{pbx.descriptor(), POLLIN, 0}, {client.fd(), POLLIN, 0}};
        if (::poll(watches, 2, 1000) == 0 && Clock::now() > giveUp) {
            fail("no answer from dravel");
        }
        if ((watches[0].revents & POLLIN) != 0) {
            pbx.poll(0);
        }
        if ((watches[1].revents & (POLLIN | POLLHUP)) != 0) {
            client.take();
        }
        if (client.closedByPeer()) {
            fail("dravel closed the connection");
        }
    }
    FAutoreleasePool::currentPool()->drain();
}

void send(e2e::CstaClient& client, const Bytes& message) {
    if (!client.send(message)) {
        fail("send to dravel failed");
    }
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    std::size_t index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

} // namespace

int main(int argc, char** argv) {
    bench::gProgramName = "bench_relay";
    int messages = 2000;
    std::string program = DRAVEL_PROGRAM;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--dravel") == 0 && i + 1 < argc) {
            program = argv[++i];
        } else if (std::atoi(argv[i]) > 0) {
            messages = std::atoi(argv[i]);
        } else {
            std::printf("Usage: %s [messages] [--dravel PATH]\n", argv[0]);
            return 1;
        }
    }

    char pattern[] = "/tmp/bench-relay-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        fail("no scratch directory");
    }
    const std::string directory = pattern;
    {
        PbxSim pbx(PbxSim::Variant::Hicom150);
        if (!pbx.isOpen()) {
            fail(pbx.error());
        }
        // The answer carries the question's data back.
        pbx.setAnswerer([](const Bytes& payload) { return Bytes(payload.begin() + 3, payload.end()); });
        int port = e2e::freePort();
        Dravel dravel(program, directory, pbx.devicePath(), port);
        e2e::CstaClient client;
        if (!client.connectTo(port)) {
            fail("cannot connect to dravel");
        }

        Bytes question = {0x26, 0x80, kDataBytes};
        for (int i = 0; i < kDataBytes; ++i) {
            question.push_back(static_cast<std::uint8_t>(i));
        }
        for (int i = 0; i < kWarmUp; ++i) {
            send(client, question);
            relayUntil(pbx, client, question.size());
        }

        std::vector<double> roundTrips;
        roundTrips.reserve(static_cast<std::size_t>(messages));
        double cpuBefore = cpuSeconds(dravel.pid());
        auto start = Clock::now();
        for (int i = 0; i < messages; ++i) {
            auto sent = Clock::now();
            send(client, question);
            relayUntil(pbx, client, question.size());
            roundTrips.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        }
        double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        double cpu = cpuSeconds(dravel.pid()) - cpuBefore;
        int relayed = 2 * messages;

        std::printf("bench_relay: %d messages each way through dravel, %d data bytes each, pbxsim answering "
                    "at once\n",
                    messages, kDataBytes);
        std::printf("  elapsed              %.3f s\n", elapsed);
        std::printf("  messages per second  %.0f (both directions)\n", relayed / elapsed);
        std::printf("  round trip p50       %.3f ms (CSTA client -> PBX -> CSTA client)\n",
                    percentile(roundTrips, 0.50));
        std::printf("  round trip p99       %.3f ms\n", percentile(roundTrips, 0.99));
        std::printf("  dravel CPU           %.3f s per 1000 messages\n", cpu * 1000.0 / relayed);
    }
    std::filesystem::remove_all(directory);
    return 0;
}
