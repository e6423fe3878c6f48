// bench_relay: the real dravel between a CSTA client and pbxsim on a pseudo-terminal that answers
// every message at once, then the real kolmar between a CSTA client and capisim, whose PBX sends
// every data block straight back. Each message of the client goes to the PBX and its answer comes
// back, one after the other; printed for each program are the messages per second (both
// directions), the percentiles of the round trip, the processor time the program used per 1000
// messages, its resident memory, its processor time and wake-ups while idle and its system calls
// per round trip: counted in the kernel by perf where it may count the program's system-call
// tracepoints, else by strace (whose stops slow the program, so that what it reads may come in
// other pieces). The protocol floor, bench_relay_floor (the same link protocol by hand in one poll
// loop), is the yardstick: it relays the same client to a pbxsim of its own, and dravel and the
// floor (and socat relaying to an echo on a pseudo-terminal, where socat is installed) run side by
// side, measured in alternate rounds, so that a change in the machine's load falls on all. dravel's
// heap allocations per round trip are counted by a preload library in a run of their own. For
// kolmar, the processor time spent inside capisim's own library is measured apart.
//
// Usage: bench_relay [messages] [--dravel PATH] [--kolmar PATH] [--only dravel|kolmar]

#include "bench/ProcessFacts.h"
#include "bench/RelayProgram.h"
#include "bench/relay/AllocationCount.h"
#include "foundation/FObject.h"
#include "sim/capisim/CapiSim.h"
#include "sim/capisim/CapiSimCost.h"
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
#include <functional>
#include <iterator>
#include <numeric>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = PbxSim::Bytes;

constexpr int kDataBytes = 32;
constexpr int kWarmUp = 50;
constexpr int kTracedRoundTrips = 1000;
// dravel, the floor and socat take turns this many times.
constexpr int kRounds = 10;
constexpr auto kIdleTime = std::chrono::seconds(1);
constexpr auto kGiveUp = std::chrono::seconds(30);

using bench::cpuSeconds;
using bench::fail;
using bench::readFile;
using bench::RelayProgram;
using bench::residentKilobytes;
using bench::schedulerFigures;

// The far end of the line when it runs on this thread (pbxsim, the echo of the socat run): its
// descriptor and what to do when it is readable.
struct FarEnd {
    int fd = -1;
    std::function<void()> take;
};

// One kind of round trip: the question the client sends, through the program to the far end and
// back, until the client has received as many bytes.
struct Trip {
    e2e::CstaClient& client;
    Bytes question;
    FarEnd far;
};

struct Figures {
    double elapsed = 0;
    double perSecond = 0;
    double p50 = 0;
    double p99 = 0;
    double cpuPer1000 = 0;
    long residentKilobytes = 0;
};

// System calls of a program per round trip, all of them and by name (most frequent first);
// negative when they could not be counted.
struct SystemCalls {
    double perRoundTrip = -1;
    std::vector<std::pair<std::string, double>> byName;
    // How they were counted, for the printout.
    const char* counter = "";
};

// The CSTA client of a program, connected once the program listens.
void connectClient(RelayProgram& program, e2e::CstaClient& client, int port) {
    program.waitUntil([&] { return client.connectTo(port) || (client.closeConnection(), false); },
                      "cannot connect as the CSTA client");
}

// Runs the far end (when it lives on this thread) and the client until the client has received
// the answer.
void relayUntil(Trip& trip) {
    e2e::CstaClient& client = trip.client;
    client.clearReceived();
    auto giveUp = Clock::now() + kGiveUp;
    while (client.received().size() < trip.question.size()) {
        pollfd watches[2] = {{client.fd(), POLLIN, 0}, {trip.far.fd, POLLIN, 0}};
        if (::poll(watches, 2, 1000) == 0 && Clock::now() > giveUp) {
            fail("no answer from the program");
        }
        if ((watches[1].revents & POLLIN) != 0) {
            trip.far.take();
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

void roundTrips(Trip& trip, int count) {
    for (int i = 0; i < count; ++i) {
        if (!trip.client.send(trip.question)) {
            fail("send to the program failed");
        }
        relayUntil(trip);
    }
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    std::size_t index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

// The measured round trips of one program, gathered over one or more rounds.
struct Run {
    std::vector<double> times;
    double elapsed = 0;
    // Each round's own CPU seconds and p50, so that two runs in turns can be compared round by round.
    std::vector<double> roundCpu;
    std::vector<double> roundP50;
};

// Sends the question and waits for its answer `messages` times, adding to the run.
void measureInto(Run& run, pid_t pid, Trip& trip, int messages) {
    double cpuBefore = cpuSeconds(pid);
    auto start = Clock::now();
    std::size_t first = run.times.size();
    for (int i = 0; i < messages; ++i) {
        auto sent = Clock::now();
        roundTrips(trip, 1);
        run.times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    }
    run.elapsed += std::chrono::duration<double>(Clock::now() - start).count();
    run.roundCpu.push_back(cpuSeconds(pid) - cpuBefore);
    run.roundP50.push_back(percentile({run.times.begin() + std::ptrdiff_t(first), run.times.end()}, 0.50));
}

Figures figuresOf(const Run& run, pid_t pid) {
    Figures figures;
    figures.elapsed = run.elapsed;
    double relayed = 2.0 * static_cast<double>(run.times.size());
    double cpu = std::accumulate(run.roundCpu.begin(), run.roundCpu.end(), 0.0);
    figures.cpuPer1000 = cpu * 1000.0 / relayed;
    figures.perSecond = relayed / run.elapsed;
    figures.p50 = percentile(run.times, 0.50);
    figures.p99 = percentile(run.times, 0.99);
    figures.residentKilobytes = residentKilobytes(pid);
    return figures;
}

// kWarmUp round trips unmeasured, then `messages` measured.
Figures measure(pid_t pid, Trip& trip, int messages) {
    roundTrips(trip, kWarmUp);
    Run run;
    measureInto(run, pid, trip, messages);
    return figuresOf(run, pid);
}

// What the program does while nothing happens, over kIdleTime.
struct Idle {
    double cpuSeconds = 0;
    long long wakeUps = 0;
};

Idle idleFigures(pid_t pid) {
    bench::SchedulerFigures before = schedulerFigures(pid);
    std::this_thread::sleep_for(kIdleTime);
    bench::SchedulerFigures after = schedulerFigures(pid);
    return {(after.onProcessorNanoseconds - before.onProcessorNanoseconds) * 1e-9,
            after.timeslices - before.timeslices};
}

bool installed(const char* tool) {
    std::string command = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// Whether every thread of the process is traced.
bool everyThreadTraced(pid_t pid) {
    std::error_code ignored;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        std::string status = readFile(task.path().string() + "/status");
        std::size_t tracer = status.find("TracerPid:");
        if (tracer == std::string::npos || std::atoi(status.c_str() + tracer + 10) == 0) {
            return false;
        }
    }
    return true;
}

void sortByCount(SystemCalls& calls) {
    std::sort(calls.byName.begin(), calls.byName.end(),
              [](const auto& a, const auto& b) { return a.second > b.second; });
}

// The rows of strace's summary (-c): calls and name of every system call.
SystemCalls parseSummary(const std::string& summary, int count) {
    SystemCalls calls;
    std::istringstream lines(summary);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::vector<std::string> words{std::istream_iterator<std::string>(fields),
                                       std::istream_iterator<std::string>()};
        if (words.size() < 5 || words[0].find_first_not_of("0123456789.") != std::string::npos) {
            continue;
        }
        double perRoundTrip = std::atof(words[3].c_str()) / count;
        if (words.back() == "total") {
            calls.perRoundTrip = perRoundTrip;
        } else {
            calls.byName.emplace_back(words.back(), perRoundTrip);
        }
    }
    sortByCount(calls);
    calls.counter = "strace -c -f";
    return calls;
}

// The rows of perf stat's CSV output (-x ,): the count and the tracepoint of every system call.
SystemCalls parsePerfCounts(const std::string& output, int count) {
    const std::string prefix = "syscalls:sys_enter_";
    SystemCalls calls;
    double total = 0;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, ',');) {
            fields.push_back(cell);
        }
        // Events that never ran say "<not counted>" instead of a number.
        if (fields.size() < 3 || fields[2].rfind(prefix, 0) != 0 || fields[0].empty() ||
            fields[0].find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        double counted = std::atof(fields[0].c_str());
        if (counted > 0) {
            calls.byName.emplace_back(fields[2].substr(prefix.size()), counted / count);
            total += counted;
        }
    }
    if (total > 0) {
        calls.perRoundTrip = total / count;
    }
    sortByCount(calls);
    calls.counter = "perf stat, counted in the kernel";
    return calls;
}

// perf stat's control line: a command sent, and its acknowledgement awaited.
class PerfControl {
public:
    PerfControl(const std::string& control, const std::string& acknowledgement)
        : _acknowledgement(open(acknowledgement.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)),
          _controlPath(control) {}
    ~PerfControl() {
        closeIfOpen(_control);
        closeIfOpen(_acknowledgement);
    }
    PerfControl(const PerfControl&) = delete;
    PerfControl& operator=(const PerfControl&) = delete;

    // Waits until perf reads its control line; false when it ended or never did.
    bool connect(RelayProgram& perf) {
        auto giveUp = Clock::now() + kGiveUp;
        while (_acknowledgement >= 0 && _control < 0) {
            _control = open(_controlPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (_control < 0 && (Clock::now() > giveUp || !perf.isRunning())) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return _control >= 0;
    }

    bool send(const std::string& command) {
        std::string line = command + "\n";
        if (::write(_control, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            return false;
        }
        pollfd answer = {_acknowledgement, POLLIN, 0};
        char text[16];
        return ::poll(&answer, 1, static_cast<int>(kGiveUp.count() * 1000)) == 1 &&
               ::read(_acknowledgement, text, sizeof text) > 0;
    }

private:
    static void closeIfOpen(int fd) {
        if (fd >= 0) {
            ::close(fd);
        }
    }

    int _acknowledgement;
    int _control = -1;
    std::string _controlPath;
};

// Counts the system calls of every thread of the program over kTracedRoundTrips round trips with
// perf stat on the system-call tracepoints, which leaves the program's pace alone; nothing when
// perf is missing or may not count them.
SystemCalls countWithPerf(pid_t pid, Trip& trip, const std::string& directory) {
    if (!installed("perf")) {
        return {};
    }
    std::string control = directory + "/perf-control";
    std::string acknowledgement = directory + "/perf-ack";
    std::string output = directory + "/perf.txt";
    for (const std::string& file : {control, acknowledgement, output}) {
        std::filesystem::remove(file);
    }
    if (mkfifo(control.c_str(), 0600) != 0 || mkfifo(acknowledgement.c_str(), 0600) != 0) {
        return {};
    }
    RelayProgram perf({"perf", "stat", "-x", ",", "-o", output, "-e", "syscalls:sys_enter_*", "--delay", "-1",
                       "--control", "fifo:" + control + "," + acknowledgement, "-p", std::to_string(pid)});
    PerfControl line(control, acknowledgement);
    if (!line.connect(perf) || !line.send("enable")) {
        return {};
    }
    roundTrips(trip, kTracedRoundTrips);
    if (!line.send("disable")) {
        return {};
    }
    // perf stat writes its counts when interrupted.
    perf.stop(SIGINT);
    return parsePerfCounts(readFile(output), kTracedRoundTrips);
}

// Counts the system calls of every thread of the program over kTracedRoundTrips round trips with
// strace -c -f; nothing when strace is missing or cannot attach.
SystemCalls countWithStrace(pid_t pid, Trip& trip, const std::string& directory) {
    if (!installed("strace")) {
        return {};
    }
    std::string output = directory + "/strace.txt";
    std::filesystem::remove(output);
    RelayProgram strace({"strace", "-c", "-f", "-q", "-o", output, "-p", std::to_string(pid)});
    auto giveUp = Clock::now() + kGiveUp;
    while (!everyThreadTraced(pid)) {
        if (Clock::now() > giveUp || !strace.isRunning()) {
            return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    roundTrips(trip, kTracedRoundTrips);
    // strace prints its summary when it is told to end.
    strace.stop();
    return parseSummary(readFile(output), kTracedRoundTrips);
}

SystemCalls countSystemCalls(pid_t pid, Trip& trip, const std::string& directory) {
    SystemCalls calls = countWithPerf(pid, trip, directory);
    return calls.perRoundTrip >= 0 ? calls : countWithStrace(pid, trip, directory);
}

void printFigures(const char* title, const Figures& figures, const Idle& idle, const SystemCalls& calls) {
    std::printf("%s\n", title);
    std::printf("  elapsed              %.3f s\n", figures.elapsed);
    std::printf("  messages per second  %.0f (both directions)\n", figures.perSecond);
    std::printf("  round trip p50       %.3f ms (CSTA client -> PBX -> CSTA client)\n", figures.p50);
    std::printf("  round trip p99       %.3f ms\n", figures.p99);
    std::printf("  CPU of the program   %.4f s per 1000 messages\n", figures.cpuPer1000);
    std::printf("  resident memory      %ld kB\n", figures.residentKilobytes);
    std::printf("  while idle           %lld wake-ups and %.4f s of CPU in %lld s\n", idle.wakeUps,
                idle.cpuSeconds, static_cast<long long>(kIdleTime.count()));
    if (calls.perRoundTrip < 0) {
        std::printf("  system calls         not counted (neither perf nor strace may count them)\n");
        return;
    }
    std::printf("  system calls         %.2f per round trip (%s, over %d round trips):", calls.perRoundTrip,
                calls.counter, kTracedRoundTrips);
    for (const auto& [name, count] : calls.byName) {
        if (count >= 0.005) {
            std::printf(" %s %.2f", name.c_str(), count);
        }
    }
    std::printf("\n");
}

// Measures the program and prints its figures; the figures for comparisons.
Figures runAndPrint(const char* title, pid_t pid, Trip& trip, int messages, const std::string& directory) {
    Figures figures = measure(pid, trip, messages);
    Idle idle = idleFigures(pid);
    printFigures(title, figures, idle, countSystemCalls(pid, trip, directory));
    return figures;
}

Bytes countingData() {
    Bytes data;
    for (int i = 0; i < kDataBytes; ++i) {
        data.push_back(static_cast<std::uint8_t>(i));
    }
    return data;
}

// The dravel (and socat) question: a CSTA message with its three-byte header.
Bytes cstaQuestion() {
    Bytes question = {0x26, 0x80, kDataBytes};
    Bytes data = countingData();
    question.insert(question.end(), data.begin(), data.end());
    return question;
}

// A pseudo-terminal whose far end sends back every byte it gets: the line socat relays to.
class PtyEcho {
public:
    PtyEcho() : _master(posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
        if (_master < 0 || grantpt(_master) != 0 || unlockpt(_master) != 0 || ptsname(_master) == nullptr) {
            fail("no pseudo-terminal for the echo");
        }
        _slavePath = ptsname(_master);
    }
    ~PtyEcho() { ::close(_master); }
    PtyEcho(const PtyEcho&) = delete;
    PtyEcho& operator=(const PtyEcho&) = delete;

    const std::string& slavePath() const { return _slavePath; }
    FarEnd farEnd() {
        return {_master, [this] { echo(); }};
    }

private:
    void echo() {
        std::uint8_t buffer[4096];
        ssize_t got = ::read(_master, buffer, sizeof buffer);
        for (ssize_t done = 0; done < got;) {
            ssize_t written = ::write(_master, buffer + done, static_cast<std::size_t>(got - done));
            if (written <= 0) {
                fail("the echo cannot write to its pseudo-terminal");
            }
            done += written;
        }
    }

    int _master;
    std::string _slavePath;
};

// socat relaying a TCP client to a pseudo-terminal whose far end echoes: the raw relay a user could
// take instead of dravel, with no link protocol at all.
struct SocatRelay {
    explicit SocatRelay(int port)
        : program({"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr",
                   "OPEN:" + echo.slavePath() + ",raw,echo=0"}),
          trip{client, cstaQuestion(), echo.farEnd()} {
        connectClient(program, client, port);
    }

    PtyEcho echo;
    RelayProgram program;
    e2e::CstaClient client;
    Trip trip;
};

double ratio(double value, double base) {
    return base > 0 ? value / base : 0;
}

void printComparison(const char* what, const Figures& figures, const Figures& base) {
    if (base.elapsed <= 0) {
        return;
    }
    std::printf(
        "  %-20s CPU %.2fx, p50 %.2fx, resident memory %.2fx\n", what,
        ratio(figures.cpuPer1000, base.cpuPer1000), ratio(figures.p50, base.p50),
        ratio(static_cast<double>(figures.residentKilobytes), static_cast<double>(base.residentKilobytes)));
}

// The ratios of two runs' figures taken round by round: lowest, median and highest.
struct RoundRatios {
    double low = 0;
    double median = 0;
    double high = 0;
};

RoundRatios roundRatios(const std::vector<double>& values, const std::vector<double>& bases) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < values.size() && i < bases.size(); ++i) {
        ratios.push_back(ratio(values[i], bases[i]));
    }
    if (ratios.empty()) {
        return {};
    }
    std::sort(ratios.begin(), ratios.end());
    return {ratios.front(), percentile(ratios, 0.5), ratios.back()};
}

// How far the machine moved the comparison while it ran: the same ratios, round by round.
void printRoundSpread(const Run& run, const Run& base) {
    RoundRatios cpu = roundRatios(run.roundCpu, base.roundCpu);
    RoundRatios p50 = roundRatios(run.roundP50, base.roundP50);
    std::printf("  %-20s CPU %.2fx to %.2fx (median %.2fx), p50 %.2fx to %.2fx (median %.2fx) (%zu rounds)\n",
                "round by round", cpu.low, cpu.high, cpu.median, p50.low, p50.high, p50.median,
                std::min(run.roundCpu.size(), base.roundCpu.size()));
}

// The client's round trips through a program that relays to the far end on this thread.
struct Relay {
    RelayProgram& program;
    Trip trip;
    Run run;
};

// dravel's heap allocations per round trip, in a run of its own with the counting library preloaded
// (the count costs a little on every allocation); negative when the library is not built.
double allocationsPerRoundTrip(const std::string& program, const std::string& directory) {
#ifdef ALLOCATION_COUNT_LIBRARY
    // A directory of its own, so that its logs are not the measured dravel's.
    std::string own = directory + "/allocations";
    std::filesystem::create_directory(own);
    std::string countFile = own + "/count";
    bench::AllocationCount* count = bench::mapAllocationCount(countFile.c_str());
    if (count == nullptr) {
        return -1;
    }
    PbxSim pbx(PbxSim::Variant::Hicom150);
    pbx.setAnswerer([](const Bytes& payload) { return Bytes(payload.begin() + 3, payload.end()); });
    int port = e2e::freePort();
    bench::Dravel dravel(program, own, pbx.devicePath(), port, "",
                         {std::string("LD_PRELOAD=") + ALLOCATION_COUNT_LIBRARY,
                          std::string(bench::kAllocationCountVariable) + "=" + countFile});
    e2e::CstaClient client;
    connectClient(dravel, client, port);
    Trip trip{client, cstaQuestion(), {pbx.descriptor(), [&pbx] { pbx.poll(0); }}};
    roundTrips(trip, kWarmUp);
    std::uint64_t before = count->allocations.load();
    roundTrips(trip, kTracedRoundTrips);
    return static_cast<double>(count->allocations.load() - before) / kTracedRoundTrips;
#else
    (void)program;
    (void)directory;
    return -1;
#endif
}

// What dravel's part measured, for kolmar's comparisons.
struct DravelFigures {
    Figures dravel;
    Figures floor;
};

// The floor's own pbxsim: the same simulator, answering in the same way.
struct FloorRelay {
    explicit FloorRelay(int port)
        : pbx(PbxSim::Variant::Hicom150), program({FLOOR_PROGRAM, pbx.devicePath(), std::to_string(port)}) {
        if (!pbx.isOpen()) {
            fail(pbx.error());
        }
        pbx.setAnswerer([](const Bytes& payload) { return Bytes(payload.begin() + 3, payload.end()); });
        connectClient(program, client, port);
    }

    PbxSim pbx;
    RelayProgram program;
    e2e::CstaClient client;
};

// The yardstick's figures, then dravel's against them.
void printAgainst(const char* name, const char* label, Relay& yardstick, Relay& dravel,
                  const std::string& directory, int messages) {
    char title[200];
    std::snprintf(title, sizeof title, "bench_relay: %d messages each way through %s, in turns with dravel",
                  messages, name);
    pid_t pid = yardstick.program.pid();
    Figures figures = figuresOf(yardstick.run, pid);
    printFigures(title, figures, idleFigures(pid), countSystemCalls(pid, yardstick.trip, directory));
    printComparison(label, figuresOf(dravel.run, dravel.program.pid()), figures);
    printRoundSpread(dravel.run, yardstick.run);
}

DravelFigures benchDravel(const std::string& program, const std::string& directory, int messages) {
    PbxSim pbx(PbxSim::Variant::Hicom150);
    if (!pbx.isOpen()) {
        fail(pbx.error());
    }
    // The answer carries the question's data back.
    pbx.setAnswerer([](const Bytes& payload) { return Bytes(payload.begin() + 3, payload.end()); });
    int port = e2e::freePort();
    bench::Dravel dravel(program, directory, pbx.devicePath(), port);
    e2e::CstaClient client;
    connectClient(dravel, client, port);
    FloorRelay floor(e2e::freePort());
    std::optional<SocatRelay> socat;
    if (installed("socat")) {
        socat.emplace(e2e::freePort());
    }
    std::vector<Relay> relays;
    relays.push_back({dravel, {client, cstaQuestion(), {pbx.descriptor(), [&pbx] { pbx.poll(0); }}}, {}});
    relays.push_back(
        {floor.program,
         {floor.client, cstaQuestion(), {floor.pbx.descriptor(), [&floor] { floor.pbx.poll(0); }}},
         {}});
    if (socat) {
        relays.push_back({socat->program, socat->trip, {}});
    }
    for (Relay& relay : relays) {
        roundTrips(relay.trip, kWarmUp);
    }
    for (int round = 0; round < kRounds; ++round) {
        int share = messages * (round + 1) / kRounds - messages * round / kRounds;
        for (Relay& relay : relays) {
            measureInto(relay.run, relay.program.pid(), relay.trip, share);
        }
    }
    char title[160];
    std::snprintf(
        title, sizeof title,
        "bench_relay: %d messages each way through dravel, %d data bytes each, pbxsim answering at once",
        messages, kDataBytes);
    Relay& measured = relays[0];
    DravelFigures figures{figuresOf(measured.run, dravel.pid()),
                          figuresOf(relays[1].run, floor.program.pid())};
    printFigures(title, figures.dravel, idleFigures(dravel.pid()),
                 countSystemCalls(dravel.pid(), measured.trip, directory));
    double allocations = allocationsPerRoundTrip(program, directory);
    if (allocations >= 0) {
        std::printf("  heap allocations     %.2f per round trip (counted by a preload library, over %d round "
                    "trips)\n",
                    allocations, kTracedRoundTrips);
    }
    printAgainst("the protocol floor (bench_relay_floor: the link protocol by hand, one poll loop)",
                 "dravel / floor", relays[1], measured, directory, messages);
    if (!socat) {
        std::printf("bench_relay: socat is not installed; no raw relay baseline\n");
        return figures;
    }
    printAgainst("socat (TCP client <-> pseudo-terminal echo, no link protocol)", "dravel / socat", relays[2],
                 measured, directory, messages);
    return figures;
}

// The processor time kolmar spends inside capisim's library per 1000 messages, and kolmar's own
// over the same round trips, with the library's meter on.
std::pair<double, double> capiLibraryCost(pid_t pid, Trip& trip, capisim::CostMeter* meter, int messages) {
    if (meter == nullptr) {
        return {-1, -1};
    }
    std::uint64_t before = meter->nanoseconds.load();
    double cpuBefore = cpuSeconds(pid);
    meter->on = 1;
    roundTrips(trip, messages);
    meter->on = 0;
    double relayed = 2.0 * messages;
    return {static_cast<double>(meter->nanoseconds.load() - before) * 1e-9 * 1000.0 / relayed,
            (cpuSeconds(pid) - cpuBefore) * 1000.0 / relayed};
}

void benchKolmar(const std::string& program, const std::string& directory, int messages,
                 const DravelFigures& measured) {
    CapiSim::Options options;
    options.socketPath = directory + "/capi.sock";
    options.echo = true;
    CapiSim capi(options);
    if (!capi.start()) {
        fail(capi.error());
    }
    std::string costFile = directory + "/capi-cost";
    capisim::CostMeter* meter = capisim::mapCostMeter(costFile.c_str());
    int port = e2e::freePort();
    RelayProgram kolmar(program, directory, "cstaLinkPort " + std::to_string(port) + "\n",
                        {std::string("LD_LIBRARY_PATH=") + CAPISIM_LIBRARY_DIR,
                         "CAPISIM_SOCKET=" + options.socketPath,
                         std::string(capisim::kCostFileVariable) + "=" + costFile});
    kolmar.waitUntil([&] { return capi.registered(); }, "kolmar did not register with capisim");
    e2e::CstaClient client;
    connectClient(kolmar, client, port);
    kolmar.waitUntil([&] { return capi.b3Up(); }, "kolmar's call did not come up");
    Bytes question = {0x00, kDataBytes};
    Bytes data = countingData();
    question.insert(question.end(), data.begin(), data.end());
    Trip trip{client, question, {}};
    char title[160];
    std::snprintf(
        title, sizeof title,
        "bench_relay: %d messages each way through kolmar, %d data bytes each, capisim's PBX echoing "
        "every block",
        messages, kDataBytes);
    Figures figures = runAndPrint(title, kolmar.pid(), trip, messages, directory);
    auto [library, metered] = capiLibraryCost(kolmar.pid(), trip, meter, messages);
    if (library < 0) {
        return;
    }
    // The meter's own clock readings make the metered run dearer; its share is taken off the
    // unmetered figure.
    double own = figures.cpuPer1000 * (1.0 - library / metered);
    std::printf("  capisim's library    %.4f s per 1000 messages of the program's %.4f in a run with its "
                "meter on (%.0f%%)\n",
                library, metered, 100.0 * library / metered);
    std::printf("  kolmar without it    %.4f s per 1000 messages\n", own);
    const Figures& dravel = measured.dravel;
    const Figures& floor = measured.floor;
    if (dravel.elapsed > 0) {
        std::printf("  kolmar / dravel      CPU %.2fx, without capisim's library %.2fx\n",
                    ratio(figures.cpuPer1000, dravel.cpuPer1000), ratio(own, dravel.cpuPer1000));
        std::printf("  kolmar / floor       CPU %.2fx, without capisim's library %.2fx, p50 %.2fx\n",
                    ratio(figures.cpuPer1000, floor.cpuPer1000), ratio(own, floor.cpuPer1000),
                    ratio(figures.p50, floor.p50));
    }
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
    DravelFigures dravelFigures;
    if (only.empty() || only == "dravel") {
        dravelFigures = benchDravel(dravel, directory, messages);
    }
    if (only.empty() || only == "kolmar") {
        benchKolmar(kolmar, directory, messages, dravelFigures);
    }
    std::filesystem::remove_all(directory);
    return 0;
}
