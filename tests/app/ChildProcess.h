#pragma once

// A program run as a child process with its standard output and error collected through a pipe.
// Header-only so that the test programs of several folders can use it. POSIX: fork and exec, stop
// requests and faults as signals. Windows: CreateProcess, and a stop request as the Ctrl+C that a
// console program gets (the C runtime raises SIGINT for it); other signals cannot be sent there.

#include <csignal>
#include <string>
#include <utility>
#include <vector>

// What both platforms share: the output collected so far and the wait for a text in it.
class ChildOutput {
public:
    // Guard against a hung child: a wait gives up after this long. Never a measure of speed.
    static constexpr int kHangGuardMillis = 90000;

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

    const std::string& output() const { return _text; }

protected:
    ChildOutput() = default;
    ChildOutput(const ChildOutput&) = delete;
    ChildOutput& operator=(const ChildOutput&) = delete;
    ~ChildOutput() = default;
    // One chunk of output into _text; false at its end, or when nothing came for the hang guard's
    // time (then _hung is set).
    virtual bool readSome() = 0;

    std::string _text;
    std::string _errorFile;
    bool _hung = false;
};

#ifdef _WIN32
#include <cstring>
#include <windows.h>

class ChildProcess : public ChildOutput {
public:
    ~ChildProcess() {
        if (_process != nullptr) {
            TerminateProcess(_process, 1);
            WaitForSingleObject(_process, INFINITE);
            CloseHandle(_process);
        }
        closeOutput();
    }

    // Runs program with args (args[0] becomes the child's argument 0, which need not be the
    // program's real path), extra NAME=VALUE environment entries and a working directory.
    bool start(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& environment = {}, const std::string& directory = "") {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE writeEnd = nullptr;
        if (!CreatePipe(&_output, &writeEnd, &inheritable, 0)) {
            return false;
        }
        SetHandleInformation(_output, HANDLE_FLAG_INHERIT, 0);
        HANDLE errors = writeEnd;
        if (!_errorFile.empty()) {
            errors = CreateFileA(_errorFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inheritable, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        }
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = writeEnd;
        startup.hStdError = errors;
        std::string commandLine = commandLineOf(args);
        std::string block = environmentBlock(environment);
        PROCESS_INFORMATION started{};
        bool ok =
            errors != INVALID_HANDLE_VALUE &&
            CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_NEW_CONSOLE,
                           block.data(), directory.empty() ? nullptr : directory.c_str(), &startup, &started);
        CloseHandle(writeEnd);
        if (errors != writeEnd && errors != INVALID_HANDLE_VALUE) {
            CloseHandle(errors);
        }
        if (!ok) {
            return false;
        }
        CloseHandle(started.hThread);
        _process = started.hProcess;
        _pid = static_cast<int>(started.dwProcessId);
        return true;
    }

    // Collects the rest of the output and answers the exit code; -1 when it could not be waited for.
    int wait() {
        while (readSome()) {
        }
        if (_process == nullptr) {
            return -1;
        }
        if (_hung) {
            TerminateProcess(_process, 1);
        }
        DWORD code = 0;
        bool ended = WaitForSingleObject(_process, kHangGuardMillis) == WAIT_OBJECT_0 &&
                     GetExitCodeProcess(_process, &code);
        CloseHandle(_process);
        _process = nullptr;
        _pid = -1;
        return ended ? static_cast<int>(code) : -1;
    }

    // Only the stop request has a Windows form: SIGINT is the console's Ctrl+C.
    void signal(int number) {
        if (number == SIGINT && _process != nullptr) {
            sendCtrlC();
        }
    }

    // Asks the program to stop as its operator would: Ctrl+C in its console.
    void stop() { signal(SIGINT); }

    // Whether wait's answer is that of a program the signal ended without a handler of its own:
    // Windows ends it on Ctrl+C with STATUS_CONTROL_C_EXIT, Wine with 0.
    static bool endedBy(int status, int number) {
        return number == SIGINT && (status == static_cast<int>(STATUS_CONTROL_C_EXIT) || status == 0);
    }

    // The child's process id while it runs, -1 once it has been waited for.
    int pid() const { return _pid; }

private:
    // Ctrl+C reaches every process of a console. Each child has a console of its own; this program
    // joins it only to send the event, and lets the event pass itself meanwhile.
    void sendCtrlC() const {
        static const bool letting = SetConsoleCtrlHandler(&letPass, TRUE) != 0;
        (void)letting;
        FreeConsole();
        if (AttachConsole(static_cast<DWORD>(_pid))) {
            GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
            FreeConsole();
        }
    }

    static BOOL WINAPI letPass(DWORD event) { return event == CTRL_C_EVENT ? TRUE : FALSE; }

    // Each argument quoted the way the C runtime splits a command line.
    static std::string commandLineOf(const std::vector<std::string>& args) {
        std::string line;
        for (const std::string& arg : args) {
            if (!line.empty()) {
                line += ' ';
            }
            line += '"';
            std::size_t backslashes = 0;
            for (char character : arg) {
                if (character == '\\') {
                    ++backslashes;
                } else {
                    line.append(character == '"' ? backslashes + 1 : 0, '\\');
                    backslashes = 0;
                }
                line += character;
            }
            line.append(backslashes, '\\');
            line += '"';
        }
        return line;
    }

    // The extra entries first, so that they win over inherited ones of the same name.
    static std::string environmentBlock(const std::vector<std::string>& environment) {
        std::string block;
        for (const std::string& entry : environment) {
            block += entry;
            block += '\0';
        }
        if (char* inherited = GetEnvironmentStringsA()) {
            for (const char* entry = inherited; *entry != '\0'; entry += std::strlen(entry) + 1) {
                block += entry;
                block += '\0';
            }
            FreeEnvironmentStringsA(inherited);
        }
        block += '\0';
        return block;
    }

    bool readSome() override {
        if (_output == nullptr) {
            return false;
        }
        for (int waited = 0; waited < kHangGuardMillis; waited += kPollMillis) {
            DWORD available = 0;
            if (!PeekNamedPipe(_output, nullptr, 0, nullptr, &available, nullptr)) {
                closeOutput();
                return false;
            }
            if (available > 0) {
                char buffer[4096];
                DWORD count = 0;
                if (!ReadFile(_output, buffer, sizeof buffer, &count, nullptr) || count == 0) {
                    closeOutput();
                    return false;
                }
                appendText(buffer, count);
                return true;
            }
            Sleep(kPollMillis);
        }
        _hung = true;
        return false;
    }

    // A console program's text output ends its lines with "\r\n"; the tests read "\n".
    void appendText(const char* bytes, DWORD count) {
        std::size_t from = _text.empty() ? 0 : _text.size() - 1;
        _text.append(bytes, count);
        for (std::size_t at = _text.find("\r\n", from); at != std::string::npos;
             at = _text.find("\r\n", at)) {
            _text.erase(at, 1);
        }
    }

    void closeOutput() {
        if (_output != nullptr) {
            CloseHandle(_output);
            _output = nullptr;
        }
    }

    static constexpr int kPollMillis = 10;
    HANDLE _process = nullptr;
    int _pid = -1;
    HANDLE _output = nullptr;
};

#else
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

class ChildProcess : public ChildOutput {
public:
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

    // Asks the program to stop as its operator would: SIGTERM.
    void stop() { signal(SIGTERM); }

    // Whether wait's answer is that of a program the signal ended without a handler of its own.
    static bool endedBy(int status, int number) { return status == 128 + number; }

    // The child's process id while it runs, -1 once it has been waited for.
    pid_t pid() const { return _pid; }

private:
    bool readSome() override {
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
};
#endif
