// bench_trace: what the real telelink-trace costs on logs an operator or an attacker could hand it:
// one line of the serial log holding N frames with a bad checksum (N doubling, so that a cost
// that grows faster than the input shows at once), and 20 MB of acknowledgements for which no
// frame waits, one a line and a thousand a line; 20 MB of the client's messages in one line of its
// log; and 2 MB of lines of the longest read dravel
// makes (4096 bytes), full of frames with a bad checksum. Each run writes the text and the HTML picture;
// printed are the wall and processor time, the peak resident memory, the sizes written and the
// cost per input byte.
//
// Usage: bench_trace [--trace PATH] [--mb MEGABYTES]

#include "bench/ProcessFacts.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Input {
    std::string name;
    std::string path;
};

struct Cost {
    double wallSeconds = 0;
    double cpuSeconds = 0;
    long peakKilobytes = 0;
};

constexpr const char* kStamp = "819263038.001000: BSCTokenizer::appendData: R: <";

std::string hexLine(const std::string& frameHex, std::size_t count) {
    std::string line = kStamp;
    line.reserve(line.size() + frameHex.size() * count + 3);
    for (std::size_t i = 0; i < count; ++i) {
        line += frameHex;
    }
    return line + ">\n";
}

// Lines until the file holds about bytes.
void writeInput(const std::string& path, const std::string& line, std::size_t bytes) {
    std::ofstream file(path, std::ios::binary);
    for (std::size_t written = 0; written < bytes; written += line.size()) {
        file << line;
    }
    if (!file) {
        bench::fail("cannot write " + path);
    }
}

Cost runTrace(const std::string& program, const std::string& input, const std::string& folder) {
    std::string text = folder + "/trace.txt";
    std::string html = folder + "/trace.html";
    Clock::time_point start = Clock::now();
    std::fflush(stdout);
    pid_t child = fork();
    if (child < 0) {
        bench::fail(std::string("fork: ") + std::strerror(errno));
    }
    if (child == 0) {
        if (!std::freopen(text.c_str(), "w", stdout) || !std::freopen("/dev/null", "w", stderr)) {
            _exit(126);
        }
        execl(program.c_str(), program.c_str(), "--html", html.c_str(), input.c_str(), nullptr);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        bench::fail(program + " failed on " + input);
    }
    Cost cost;
    cost.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    cost.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    cost.peakKilobytes = usage.ru_maxrss;
    return cost;
}

double megabytes(std::uintmax_t bytes) {
    return double(bytes) / 1e6;
}

} // namespace

int main(int argc, char** argv) {
    bench::gProgramName = "bench_trace";
    std::string program = TRACE_PROGRAM;
    std::size_t floodBytes = 20000000;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--trace" && i + 1 < argc) {
            program = argv[++i];
        } else if (argument == "--mb" && i + 1 < argc) {
            floodBytes = std::size_t(std::atol(argv[++i])) * 1000000;
        } else {
            bench::fail("usage: bench_trace [--trace PATH] [--mb MEGABYTES]");
        }
    }
    std::string folder =
        (std::filesystem::temp_directory_path() / ("bench_trace." + std::to_string(getpid()))).string();
    std::filesystem::create_directories(folder);

    std::vector<Input> inputs;
    // DLE STX 'A' DLE ETX and a checksum that does not match: 6 bytes, 18 characters of hex.
    for (std::size_t n : {1250, 2500, 5000, 10000, 20000}) {
        Input input{std::to_string(n) + " bad checksums in a line",
                    folder + "/bad" + std::to_string(n) + ".log"};
        writeInput(input.path, hexLine("10 02 41 10 03 00 ", n), 1);
        inputs.push_back(input);
    }
    // The longest lines dravel writes, 4096 bytes of such frames each.
    Input longestReads{"bad checksums, 4096 B lines", folder + "/bad4096.log"};
    writeInput(longestReads.path, hexLine("10 02 41 10 03 00 ", 4096 / 6), 2000000);
    inputs.push_back(longestReads);
    Input oneALine{"stray ACK0, one a line", folder + "/ack1.log"};
    writeInput(oneALine.path, hexLine("10 30 ", 1), floodBytes);
    inputs.push_back(oneALine);
    Input clientLine{"client messages, one line", folder + "/client.log"};
    {
        // Freed before the runs: a forked child would count it as its own memory.
        std::string messages = "819263038.001000: TCPTokenizer:::appendData R: <";
        while (messages.size() < floodBytes) {
            messages += "26 80 01 41 ";
        }
        writeInput(clientLine.path, messages + ">\n", 1);
    }
    inputs.push_back(clientLine);
    Input thousandALine{"stray ACK0, 1000 a line", folder + "/ack1000.log"};
    writeInput(thousandALine.path, hexLine("10 30 ", 1000), floodBytes);
    inputs.push_back(thousandALine);

    std::printf("%-28s %9s %8s %8s %9s %10s %10s %9s\n", "input", "MB in", "wall s", "cpu s", "peak MB",
                "text MB", "HTML MB", "ns/byte");
    for (const Input& input : inputs) {
        Cost cost = runTrace(program, input.path, folder);
        std::uintmax_t in = std::filesystem::file_size(input.path);
        std::printf("%-28s %9.2f %8.2f %8.2f %9.1f %10.2f %10.2f %9.1f\n", input.name.c_str(), megabytes(in),
                    cost.wallSeconds, cost.cpuSeconds, double(cost.peakKilobytes) / 1000.0,
                    megabytes(std::filesystem::file_size(folder + "/trace.txt")),
                    megabytes(std::filesystem::file_size(folder + "/trace.html")),
                    cost.cpuSeconds * 1e9 / double(in));
        std::fflush(stdout);
    }
    std::filesystem::remove_all(folder);
    return 0;
}
