#pragma once

// A relay program (dravel, kolmar) for the benchmark tools: run in console mode on a configuration
// file in a scratch directory, its output thrown away, ended with SIGTERM. It never outlives the
// tool: a tool that fails ends without unwinding, and the kernel then ends the program.

#include "bench/ProcessFacts.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bench {

class RelayProgram {
public:
    // Guard against a program that never gets ready; never a measure of speed.
    static constexpr auto kGiveUp = std::chrono::seconds(30);

    RelayProgram(const std::string& program, const std::string& directory, const std::string& configuration,
                 const std::vector<std::string>& environment)
        : RelayProgram({program, "-s", "-c", configurationFile(directory, configuration)}, environment) {}

    // Any command, its output thrown away as well.
    explicit RelayProgram(const std::vector<std::string>& command,
                          const std::vector<std::string>& environment = {}) {
        pid_t tool = getpid();
        _pid = fork();
        if (_pid == 0) {
            if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != tool) {
                _exit(127);
            }
            int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, STDOUT_FILENO);
            dup2(quiet, STDERR_FILENO);
            for (const std::string& entry : environment) {
                putenv(const_cast<char*>(entry.c_str()));
            }
            std::vector<char*> arguments;
            for (const std::string& argument : command) {
                arguments.push_back(const_cast<char*>(argument.c_str()));
            }
            arguments.push_back(nullptr);
            execvp(arguments[0], arguments.data());
            _exit(127);
        }
    }

    ~RelayProgram() { stop(); }
    RelayProgram(const RelayProgram&) = delete;
    RelayProgram& operator=(const RelayProgram&) = delete;

    // Ends the program with the signal, SIGTERM unless told: its exit status, also when it had ended
    // by itself before; -1 when it was ended by a signal.
    int stop(int signal = SIGTERM) {
        if (isRunning()) {
            kill(_pid, signal);
            reap(0);
        }
        return _exitStatus;
    }

    template <class Ready> void waitUntil(Ready ready, const std::string& failure) {
        auto giveUp = std::chrono::steady_clock::now() + kGiveUp;
        while (!ready()) {
            if (std::chrono::steady_clock::now() > giveUp || !isRunning()) {
                fail(failure);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // A program found ended is reaped here, so that its number is never signalled once the system
    // may have given it to another process.
    bool isRunning() { return _pid > 0 && !reap(WNOHANG); }
    pid_t pid() const { return _pid; }

private:
    // Collects the ended program's status (waitpid options: WNOHANG or 0); false while it still runs.
    bool reap(int options) {
        int status = 0;
        pid_t ended = waitpid(_pid, &status, options);
        if (ended == 0) {
            return false;
        }
        _exitStatus = ended == _pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        _pid = -1;
        return true;
    }

    static std::string configurationFile(const std::string& directory, const std::string& configuration) {
        std::string file = directory + "/relay.conf";
        std::ofstream(file) << configuration << "logDir \"" << directory << "\"\n";
        return file;
    }

    pid_t _pid = -1;
    int _exitStatus = -1;
};

// dravel on a serial device and a CSTA port, ready for its client.
class Dravel : public RelayProgram {
public:
    // extraLines: further configuration lines, each ending with a line break; environment: further
    // variables ("NAME=value").
    Dravel(const std::string& program, const std::string& directory, const std::string& device, int port,
           const std::string& extraLines = "", const std::vector<std::string>& environment = {})
        : RelayProgram(program, directory,
                       "serialDevice " + device + "\ncstaLinkPort " + std::to_string(port) + "\n" +
                           extraLines,
                       environment) {
        waitUntil([&] { return readFile(directory + "/Sys.log").find("Tessel ready.") != std::string::npos; },
                  "dravel did not start; see " + directory + "/Sys.log");
    }
};

} // namespace bench
