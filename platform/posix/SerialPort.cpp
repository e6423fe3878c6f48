#include "platform/SerialPort.h"
#include "platform/posix/WatchedDescriptors.h"

#include "platform/posix/SerialSpeed.h"
#include "platform/posix/SerialTermios.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace platform {

namespace {

int descriptor(SerialHandle port) {
    return static_cast<int>(port);
}

bool raiseDtrAndRts(int fd) {
    int lines = TIOCM_DTR | TIOCM_RTS;
    // Pseudo-terminals and some adapters have no modem lines; that is not a failure.
    return ioctl(fd, TIOCMBIS, &lines) == 0 || errno == ENOTTY || errno == EINVAL;
}

// What the device holds: whether characters are there, and whether it hung up or failed with
// nothing left to read. One poll while the line is up; a terminal that hung up also reports
// itself readable, so then the queue is asked as well.
int pendingState(SerialHandle port, bool* received) {
    pollfd entry{descriptor(port), POLLIN, 0};
    int ready;
    do {
        ready = poll(&entry, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        return errno;
    }
    if ((entry.revents & POLLNVAL) != 0) {
        return EBADF;
    }
    *received = (entry.revents & POLLIN) != 0;
    if ((entry.revents & (POLLHUP | POLLERR)) == 0) {
        return 0;
    }
    long queued = serialQueuedBytes(port);
    if (queued < 0) {
        return errno;
    }
    *received = queued > 0;
    return *received ? 0 : EIO;
}

} // namespace

SerialHandle openSerialPort(const char* name, int* error) {
    // Non-blocking: the open must not wait for a carrier, and reads take only what is there.
    int fd = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return kNoSerialHandle;
    }
    // Keeps other processes off the line, like an unshared Windows handle. A device that is no
    // terminal refuses it, and then its settings fail as well.
    ioctl(fd, TIOCEXCL);
    *error = 0;
    return fd;
}

bool getSerialSettings(SerialHandle port, SerialSettings* settings) {
    termios current{};
    if (tcgetattr(descriptor(port), &current) != 0) {
        return false;
    }
    posix::decomposeTermios(current, settings);
    settings->baudRate = posix::serialSpeed(descriptor(port));
    return true;
}

bool setSerialSettings(SerialHandle port, const SerialSettings& settings) {
    int fd = descriptor(port);
    termios wanted{};
    if (tcgetattr(fd, &wanted) != 0 || !posix::composeTermios(settings, &wanted) ||
        tcsetattr(fd, TCSANOW, &wanted) != 0) {
        return false;
    }
    if (!posix::hasSpeedConstant(settings.baudRate) &&
        !posix::setArbitrarySerialSpeed(fd, settings.baudRate)) {
        return false;
    }
    return raiseDtrAndRts(fd);
}

long serialQueuedBytes(SerialHandle port) {
    int queued = 0;
    return ioctl(descriptor(port), FIONREAD, &queued) == 0 ? queued : -1;
}

long readSerialPort(SerialHandle port, void* buffer, std::size_t size) {
    ssize_t got;
    do {
        got = read(descriptor(port), buffer, size);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && errno == EAGAIN) {
        return 0;
    }
    return got;
}

bool writeSerialPort(SerialHandle port, const void* data, std::size_t size) {
    const auto* next = static_cast<const unsigned char*>(data);
    while (size > 0) {
        ssize_t written = write(descriptor(port), next, size);
        if (written > 0) {
            next += written;
            size -= static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written == 0 || errno != EAGAIN) {
            return false;
        }
        // The driver's buffer is full: wait until it takes more (a hang-up ends the wait too and
        // the next write reports it).
        pollfd entry{descriptor(port), POLLOUT, 0};
        if (poll(&entry, 1, -1) < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool purgeSerialPort(SerialHandle port) {
    return tcflush(descriptor(port), TCIOFLUSH) == 0;
}

bool closeSerialPort(SerialHandle port) {
    // Exclusive mode stays on the terminal while any other process holds it open (a pseudo-terminal's
    // slave end, for instance); lift it so that the next open of the device succeeds.
    ioctl(descriptor(port), TIOCNXCL);
    forgetWatchedDescriptor(descriptor(port));
    return close(descriptor(port)) == 0;
}

WaitHandle serialWaitHandle(SerialHandle port) {
    return port;
}

int armSerialWait(SerialHandle port) {
    // The event loop polls the descriptor itself; arming only finds a device that is gone, so
    // that it is not waited on again.
    bool received = false;
    return pendingState(port, &received);
}

int armSerialWaitAfterShortRead(SerialHandle) {
    return 0;
}

unsigned serialWaitEvents(SerialHandle port, int* error) {
    bool received = false;
    *error = pendingState(port, &received);
    return *error == 0 && received ? kSerialCharactersReceived : 0;
}

unsigned takeSerialWait(SerialHandle port, void* buffer, std::size_t size, long* got, int* error) {
    *got = 0;
    *error = 0;
    ssize_t count;
    do {
        count = read(descriptor(port), buffer, size);
    } while (count < 0 && errno == EINTR);
    if (count > 0) {
        *got = count;
        return kSerialCharactersReceived;
    }
    // Nothing there (taken or purged since the poll) ends the wait without events. With the line
    // settings' minimum of one character a read gives nothing only at the end: a terminal that
    // hung up reads so, or fails.
    if (count < 0 && errno == EAGAIN) {
        return 0;
    }
    *error = count == 0 ? EIO : errno;
    return 0;
}

} // namespace platform
