// What refusing CSTA clients costs dravel when each comes from a new address: 20,000 connections
// from distinct loopback addresses (127.10.x.y, every one of them loopback on Linux) that
// cstaClientAllow does not admit. The processor time dravel spends on the last thousand against
// the first thousand shows whether a refusal grows dearer as the table of refused addresses grows;
// Sys.log's size shows whether its lines about them stay bounded.

#include "bench/RelayProgram.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        bench::fail("no free port");
    }
    close(fd);
    return ntohs(address.sin_port);
}

// The n-th source address: 127.10.x.y, y from 1 to 250.
in_addr sourceAddress(int n) {
    in_addr address{};
    address.s_addr = htonl((127U << 24) | (10U << 16) | (static_cast<unsigned>(n / 250) << 8) |
                           static_cast<unsigned>(1 + n % 250));
    return address;
}

// One connection from the source address, until dravel has closed it.
void refusedOnce(int n, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr = sourceAddress(n);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<std::uint16_t>(port));
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        bench::fail("cannot connect from 127.10.x.y: " + std::string(std::strerror(errno)));
    }
    timeval guard{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    char byte = 0;
    if (recv(fd, &byte, 1, 0) != 0) {
        bench::fail("dravel did not close a refused connection");
    }
    close(fd);
}

} // namespace

int main(int argc, char** argv) {
    bench::gProgramName = "bench_refusals";
    int addresses = 20000;
    int perSecond = 1000;
    std::string dravel = DRAVEL_PROGRAM;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--dravel") == 0 && i + 1 < argc) {
            dravel = argv[++i];
        } else if (std::strcmp(argv[i], "--rate") == 0 && i + 1 < argc) {
            perSecond = std::atoi(argv[++i]);
        } else if (std::atoi(argv[i]) >= 2000) {
            addresses = std::atoi(argv[i]);
        } else {
            std::printf("Usage: %s [addresses, 2000 or more] [--rate connections-per-second, 0: at once] "
                        "[--dravel PATH]\n",
                        argv[0]);
            return 1;
        }
    }
    char pattern[] = "/tmp/bench-refusals-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        bench::fail("no scratch directory");
    }
    const std::string directory = pattern;
    const int port = freePort();
    double first = 0;
    double last = 0;
    double seconds = 0;
    {
        // The device need not exist: dravel serves and refuses all the same.
        bench::Dravel program(dravel, directory, directory + "/no-device", port,
                              "cstaClientAllow 10.9.9.9\n");
        const int block = 1000;
        auto start = Clock::now();
        double before = bench::cpuSeconds(program.pid());
        for (int n = 0; n < addresses; ++n) {
            if (perSecond > 0) {
                std::this_thread::sleep_until(start + std::chrono::microseconds(1000000LL * n / perSecond));
            }
            refusedOnce(n, port);
            if (n + 1 == block) {
                first = bench::cpuSeconds(program.pid()) - before;
            } else if (n + 1 == addresses - block) {
                before = bench::cpuSeconds(program.pid());
            }
        }
        last = bench::cpuSeconds(program.pid()) - before;
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (program.stop() != 0) {
            bench::fail("dravel did not end with status 0");
        }
    }
    std::string sysLog = bench::readFile(directory + "/Sys.log");
    std::size_t lines = 0;
    for (std::size_t at = sysLog.find("refused TCP-client"); at != std::string::npos;
         at = sysLog.find("refused TCP-client", at + 1)) {
        ++lines;
    }
    std::printf("%d refused connections from %d distinct addresses in %.1f s (%.0f a second)\n", addresses,
                addresses, seconds, addresses / seconds);
    std::printf("dravel's processor time: first 1000 refusals %.3f s (%.1f us each), last 1000 %.3f s "
                "(%.1f us each), last/first %.2f\n",
                first, first * 1000, last, last * 1000, first > 0 ? last / first : 0);
    std::printf("Sys.log: %zu bytes, %zu lines about refused clients\n", sysLog.size(), lines);
    std::filesystem::remove_all(directory);
    return 0;
}
