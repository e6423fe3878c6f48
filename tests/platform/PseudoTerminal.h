#pragma once

// A pseudo-terminal pair for tests that need a serial device: the test plays the far end on the
// master; the code under test opens the slave by name.

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

class PseudoTerminal {
public:
    PseudoTerminal() {
        _master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (_master >= 0 && grantpt(_master) == 0 && unlockpt(_master) == 0) {
            const char* name = ptsname(_master);
            _slaveName = name != nullptr ? name : "";
        }
    }
    ~PseudoTerminal() { closeMaster(); }
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    bool isOpen() const { return _master >= 0 && !_slaveName.empty(); }
    const std::string& slaveName() const { return _slaveName; }
    int master() const { return _master; }

    // Hangs the line up for whoever holds the slave.
    void closeMaster() {
        if (_master >= 0) {
            close(_master);
            _master = -1;
        }
    }

    bool write(const std::vector<unsigned char>& bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(_master, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno != EINTR) {
                return false;
            }
            done += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        return true;
    }

    // Reads until count bytes arrived; stops early only when nothing comes for a long time, so a
    // fault shows as a short result instead of a hanging test.
    std::vector<unsigned char> read(std::size_t count) const {
        std::vector<unsigned char> got;
        unsigned char chunk[4096];
        while (got.size() < count) {
            pollfd entry{_master, POLLIN, 0};
            if (poll(&entry, 1, 10000) <= 0) {
                break;
            }
            ssize_t n = ::read(_master, chunk, std::min(sizeof chunk, count - got.size()));
            if (n <= 0) {
                break;
            }
            got.insert(got.end(), chunk, chunk + n);
        }
        return got;
    }

private:
    int _master = -1;
    std::string _slaveName;
};

// Every byte value once, in order: control characters of the link protocol included.
inline std::vector<unsigned char> everyByteValue() {
    std::vector<unsigned char> bytes(256);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<unsigned char>(i);
    }
    return bytes;
}

// Waits (with a generous safety limit) until the descriptor is readable.
inline bool waitReadable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, 10000) == 1;
}
