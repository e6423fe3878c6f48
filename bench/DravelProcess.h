#pragma once

// The real dravel program for the benchmarks: started on a configuration in a scratch directory,
// ended with SIGTERM; and what /proc tells of a process.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace bench {

// The program's name in its error lines.
inline const char* gProgramName = "bench";

[[noreturn]] inline void fail(const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", gProgramName, why.c_str());
    std::exit(1);
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// CPU seconds (user and system) the process has used so far.
inline double cpuSeconds(pid_t pid) {
    std::string text = readFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14 || number == 15) {
            ticks += std::stod(field);
        }
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class Dravel {
public:
    // extraLines: further configuration lines, each ending with a line break.
    Dravel(const std::string& program, const std::string& directory, const std::string& device, int port,
           const std::string& extraLines = "")
        : _directory(directory) {
        std::ofstream(directory + "/dravel.conf")
            << "serialDevice " << device << "\ncstaLinkPort " << port << "\nlogDir \"" << directory << "\"\n"
            << extraLines;
        std::string configuration = directory + "/dravel.conf";
        _pid = fork();
        if (_pid == 0) {
            int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, STDOUT_FILENO);
            dup2(quiet, STDERR_FILENO);
            execl(program.c_str(), program.c_str(), "-s", "-c", configuration.c_str(), nullptr);
            _exit(127);
        }
        auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (readFile(directory + "/Sys.log").find("Tessel ready.") == std::string::npos) {
            if (std::chrono::steady_clock::now() > giveUp || waitpid(_pid, nullptr, WNOHANG) == _pid) {
                fail("dravel did not start; see " + directory + "/Sys.log");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    ~Dravel() {
        kill(_pid, SIGTERM);
        waitpid(_pid, nullptr, 0);
    }

    pid_t pid() const { return _pid; }
    // Whether it still runs.
    bool isRunning() const { return waitpid(_pid, nullptr, WNOHANG) == 0; }

private:
    std::string _directory;
    pid_t _pid = -1;
};

// Resident set size in kilobytes.
inline long residentKilobytes(pid_t pid) {
    std::istringstream lines(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

} // namespace bench
