#pragma once

// A program run as a child process with its standard output and error collected through a pipe.
// Header-only so that the test programs of several folders can use it.

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

class ChildProcess {
public:
    // Guard against a hung child: a wait gives up after this long. Never a measure of speed.
    static constexpr int kHangGuardMillis = 90000;

    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    ~ChildProcess() {
        if (_pid > 0) {
            kill(_pid, SIGKILL);
            waitpid(_pid, nullptr, 0);
        }
        if (_output >= 0) {
            close(_output);
        }
    }

    // Runs program with args (args[0] becomes the child's argument 0, which need not be the
    // program's real path), extra NAME=VALUE environment entries and a working directory.
    bool start(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& environment = {}, const std::string& directory = "") {
        std::vector<char*> argv;
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        // The extra entries first, so that they win over inherited ones of the same name.
        for (const std::string& entry : environment) {
            envp.push_back(const_cast<char*>(entry.c_str()));
        }
        for (char** entry = environ; *entry != nullptr; ++entry) {
            envp.push_back(*entry);
        }
        envp.push_back(nullptr);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return false;
        }
        _pid = fork();
        if (_pid == 0) {
            dup2(fds[1], STDOUT_FILENO);
            dup2(fds[1], STDERR_FILENO);
            if (!_errorFile.empty()) {
                int errors = open(_errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                if (errors < 0 || dup2(errors, STDERR_FILENO) < 0) {
                    _exit(127);
                }
            }
            if (!directory.empty() && chdir(directory.c_str()) != 0) {
                _exit(127);
            }
            execve(program.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        close(fds[1]);
        _output = fds[0];
        return _pid > 0;
    }

    // The next start writes the child's standard error into this file instead of the output.
    void setErrorFile(const std::string& path) { _errorFile = path; }

    // Reads until text has appeared in the output; false when the child closed its output first.
    bool waitForOutput(const std::string& text) {
        while (_text.find(text) == std::string::npos) {
            if (!readSome()) {
                return false;
            }
        }
        return true;
    }

    // Collects the rest of the output and answers the exit status, or 128 + the signal number
    // when a signal ended the child; -1 when it could not be waited for.
    int wait() {
        while (readSome()) {
        }
        if (_hung && _pid > 0) {
            kill(_pid, SIGKILL);
        }
        int status = 0;
        if (_pid <= 0 || waitpid(_pid, &status, 0) != _pid) {
            return -1;
        }
        _pid = -1;
        if (WIFSIGNALED(status)) {
            return 128 + WTERMSIG(status);
        }
        return WEXITSTATUS(status);
    }

    void signal(int number) {
        if (_pid > 0) {
            kill(_pid, number);
        }
    }

    const std::string& output() const { return _text; }
    // The child's process id while it runs, -1 once it has been waited for.
    pid_t pid() const { return _pid; }

private:
    bool readSome() {
        if (_output < 0) {
            return false;
        }
        pollfd entry{_output, POLLIN, 0};
        int ready = poll(&entry, 1, kHangGuardMillis);
        if (ready < 0 && errno == EINTR) {
            return true;
        }
        if (ready <= 0) {
            _hung = ready == 0;
            return false;
        }
        char buffer[4096];
        ssize_t count = read(_output, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            return true;
        }
        if (count <= 0) {
            close(_output);
            _output = -1;
            return false;
        }
        _text.append(buffer, static_cast<size_t>(count));
        return true;
    }

    pid_t _pid = -1;
    int _output = -1;
    std::string _text;
    std::string _errorFile;
    bool _hung = false;
};
