#include "platform/SerialPort.h"

#include "platform/posix/SerialSpeed.h"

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

struct SpeedConstant {
    std::uint32_t baudRate;
    speed_t constant;
};

// Rates with a termios constant; every other rate goes through the arbitrary-rate interface.
constexpr SpeedConstant kSpeedConstants[] = {
    {50, B50},       {75, B75},         {110, B110},       {134, B134},       {150, B150},
    {200, B200},     {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
};

const speed_t* speedConstant(std::uint32_t baudRate) {
    for (const auto& entry : kSpeedConstants) {
        if (entry.baudRate == baudRate) {
            return &entry.constant;
        }
    }
    return nullptr;
}

bool characterSize(int dataBits, tcflag_t* size) {
    switch (dataBits) {
    case 5:
        *size = CS5;
        return true;
    case 6:
        *size = CS6;
        return true;
    case 7:
        *size = CS7;
        return true;
    case 8:
        *size = CS8;
        return true;
    default:
        return false;
    }
}

int dataBitsOf(tcflag_t cflag) {
    switch (cflag & CSIZE) {
    case CS5:
        return 5;
    case CS6:
        return 6;
    case CS7:
        return 7;
    default:
        return 8;
    }
}

bool raiseDtrAndRts(int fd) {
    int lines = TIOCM_DTR | TIOCM_RTS;
    // Pseudo-terminals and some adapters have no modem lines; that is not a failure.
    return ioctl(fd, TIOCMBIS, &lines) == 0 || errno == ENOTTY || errno == EINVAL;
}

// What the device holds: queued bytes, and whether it hung up or failed with nothing left to read.
int pendingState(SerialHandle port, long* queued) {
    pollfd entry{descriptor(port), POLLIN, 0};
    if (poll(&entry, 1, 0) < 0) {
        return errno;
    }
    if ((entry.revents & POLLNVAL) != 0) {
        return EBADF;
    }
    *queued = serialQueuedBytes(port);
    if (*queued < 0) {
        return errno;
    }
    return (entry.revents & (POLLHUP | POLLERR)) != 0 && *queued == 0 ? EIO : 0;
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
    settings->baudRate = posix::serialSpeed(descriptor(port));
    settings->dataBits = dataBitsOf(current.c_cflag);
    settings->parity = (current.c_cflag & PARENB) == 0   ? SerialParity::none
                       : (current.c_cflag & PARODD) != 0 ? SerialParity::odd
                                                         : SerialParity::even;
    settings->stopBits = (current.c_cflag & CSTOPB) != 0 ? 2 : 1;
    return true;
}

bool setSerialSettings(SerialHandle port, const SerialSettings& settings) {
    int fd = descriptor(port);
    tcflag_t size = 0;
    if (!characterSize(settings.dataBits, &size) || (settings.stopBits != 1 && settings.stopBits != 2) ||
        settings.baudRate == 0) {
        errno = EINVAL;
        return false;
    }
    termios wanted{};
    if (tcgetattr(fd, &wanted) != 0) {
        return false;
    }
    // The link protocol is binary: 03, 0D, 11 and 13 must pass as they are.
    cfmakeraw(&wanted);
    wanted.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK | IGNPAR);
    wanted.c_oflag &= ~OPOST;
    wanted.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    wanted.c_cflag |= size | CLOCAL | CREAD;
    if (settings.parity != SerialParity::none) {
        wanted.c_cflag |= PARENB | (settings.parity == SerialParity::odd ? PARODD : 0);
        wanted.c_iflag |= INPCK;
    }
    if (settings.stopBits == 2) {
        wanted.c_cflag |= CSTOPB;
    }
    wanted.c_cc[VMIN] = 1;
    wanted.c_cc[VTIME] = 0;
    const speed_t* constant = speedConstant(settings.baudRate);
    if (constant != nullptr &&
        (cfsetispeed(&wanted, *constant) != 0 || cfsetospeed(&wanted, *constant) != 0)) {
        return false;
    }
    if (tcsetattr(fd, TCSANOW, &wanted) != 0) {
        return false;
    }
    if (constant == nullptr && !posix::setArbitrarySerialSpeed(fd, settings.baudRate)) {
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
    return close(descriptor(port)) == 0;
}

WaitHandle serialWaitHandle(SerialHandle port) {
    return port;
}

int armSerialWait(SerialHandle port) {
    // The event loop polls the descriptor itself; arming only finds a device that is gone, so
    // that it is not waited on again.
    long queued = 0;
    return pendingState(port, &queued);
}

unsigned serialWaitEvents(SerialHandle port, int* error) {
    long queued = 0;
    *error = pendingState(port, &queued);
    return *error == 0 && queued > 0 ? kSerialCharactersReceived : 0;
}

} // namespace platform
