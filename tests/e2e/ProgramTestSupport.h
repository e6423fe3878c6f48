#pragma once

// What the end-to-end tests of every link program share: the program's standard error collected
// apart from its output, counting a line in a text, a port held by another program, a service
// manager's readiness socket, and clocks moved in the program alone.

#include "tests/app/ChildProcess.h"
#include "tests/app/LogTestSupport.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace e2e {

// The next start of the program writes its standard error into the scratch directory; read it
// with collectedErrors.
inline void collectErrors(ChildProcess& program, const TempDirectory& directory) {
    program.setErrorFile(directory.file("stderr.txt"));
}

inline std::string collectedErrors(const TempDirectory& directory) {
    return directory.read("stderr.txt");
}

// The environment of a program whose clocks the test moves: a preloaded library shifts its wall
// clock by the milliseconds written in the scratch directory's file "shift", and its timers'
// clock by those in "timer-shift" (shiftClock). The machine's clocks stay as they are.
inline std::vector<std::string> clockShiftEnvironment(const TempDirectory& directory) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {std::string("LD_PRELOAD=") + WALL_CLOCK_SHIFT, "WALL_CLOCK_SHIFT_FILE=" + directory.file("shift"),
            "MONOTONIC_CLOCK_SHIFT_FILE=" + directory.file("timer-shift"),
            // The sanitizer runtime need not come first: the preloaded library has no interceptors
            // of its own.
            std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":verify_asan_link_order=0"};
}

// Moves the program's wall clock ("shift") or its timers' clock ("timer-shift") by seconds from
// the machine's.
inline void shiftClock(const TempDirectory& directory, const std::string& file, long long seconds) {
    directory.write(file, std::to_string(seconds * 1000) + "\n");
}

// The coded lines a run printed on standard error, each from its code on.
inline std::vector<std::string> codedLines(const std::string& errors) {
    std::vector<std::string> lines;
    std::istringstream stream(errors);
    std::string line;
    while (std::getline(stream, line)) {
        const std::regex coded(R"(\((ERR|WRN)\d{4}\).*)");
        std::smatch match;
        if (std::regex_search(line, match, coded)) {
            lines.push_back(match.str());
        }
    }
    return lines;
}

// The count in the check's summary line; -1 without one.
inline long summaryCount(const std::string& errors) {
    const std::regex summary(R"(: (\d+) problems?; \w+ would (not )?start\n)");
    std::smatch match;
    return std::regex_search(errors, match, summary) ? std::stol(match[1]) : -1;
}

// The descriptors a process holds open.
inline int openDescriptors(int pid) {
    DIR* directory = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (directory == nullptr) {
        return -1;
    }
    int count = 0;
    while (dirent* entry = readdir(directory)) {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(directory);
    return count;
}

// Another program listening on a port (every address), so that the program under test finds it in
// use.
class PortHolder {
public:
    explicit PortHolder(int port) : _fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        _holding =
            bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(_fd, 1) == 0;
    }
    ~PortHolder() { close(_fd); }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

    bool holding() const { return _holding; }

private:
    int _fd;
    bool _holding = false;
};

// A service manager's socket for readiness messages, as systemd hands it over in NOTIFY_SOCKET.
class NotifySocket {
public:
    // Guard against a program that never reports; never a measure of speed.
    static constexpr auto kGuard = std::chrono::seconds(30);

    explicit NotifySocket(const std::string& path) : _fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        _bound = bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~NotifySocket() { close(_fd); }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool bound() const { return _bound; }

    // The next message about the program's state ("READY=1", "STOPPING=1"), past the status lines;
    // empty when none came within the guard.
    std::string next() const {
        for (std::string message = receive(); !message.empty(); message = receive()) {
            if (message.rfind("STATUS=", 0) != 0) {
                return message;
            }
        }
        return "";
    }

    // The first message from now on that holds part (a status line, say); empty when none came
    // within the guard of each wait.
    std::string nextHolding(const std::string& part) const {
        for (std::string message = receive(); !message.empty(); message = receive()) {
            if (message.find(part) != std::string::npos) {
                return message;
            }
        }
        return "";
    }

    // The messages about the program's state already queued, without waiting: once the program has
    // ended, all it sent.
    std::vector<std::string> queued() const {
        std::vector<std::string> messages;
        for (std::string message = receive(0); !message.empty(); message = receive(0)) {
            if (message.rfind("STATUS=", 0) != 0) {
                messages.push_back(message);
            }
        }
        return messages;
    }

    // The status lines read so far, by any of the calls above, and the last of them.
    std::size_t statusMessages() const { return _statusMessages; }
    const std::string& lastStatus() const { return _lastStatus; }

private:
    std::string
    receive(int milliseconds = static_cast<int>(std::chrono::milliseconds(kGuard).count())) const {
        pollfd entry{_fd, POLLIN, 0};
        if (poll(&entry, 1, milliseconds) != 1) {
            return "";
        }
        char buffer[1024];
        ssize_t length = recv(_fd, buffer, sizeof buffer, 0);
        std::string message = length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : "";
        if (message.rfind("STATUS=", 0) == 0) {
            ++_statusMessages;
            _lastStatus = message;
        }
        return message;
    }

    int _fd;
    bool _bound = false;
    mutable std::size_t _statusMessages = 0;
    mutable std::string _lastStatus;
};

} // namespace e2e
