#pragma once

// A relay program (dravel, kolmar) for the benchmark tools: run in console mode on a configuration
// file in a scratch directory, its output thrown away, ended with SIGTERM.

#include "bench/DravelProcess.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <string>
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
        _pid = fork();
        if (_pid == 0) {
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

    // Ends the program with the signal, SIGTERM unless told: its exit status, or -1 when it was
    // ended by a signal or had ended before.
    int stop(int signal = SIGTERM) {
        if (_pid <= 0) {
            return -1;
        }
        kill(_pid, signal);
        int status = 0;
        pid_t ended = waitpid(_pid, &status, 0);
        _pid = -1;
        return ended > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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

    bool isRunning() const { return _pid > 0 && waitpid(_pid, nullptr, WNOHANG) == 0; }
    pid_t pid() const { return _pid; }

private:
    static std::string configurationFile(const std::string& directory, const std::string& configuration) {
        std::string file = directory + "/relay.conf";
        std::ofstream(file) << configuration << "logDir \"" << directory << "\"\n";
        return file;
    }

    pid_t _pid = -1;
};

} // namespace bench
