/*
 * Creates a pseudo-terminal pair and moves bytes through its master side, while the program being
 * tested opens the slave by its path. The object keeps a slave descriptor of its own, through
 * which it sets the line raw at the start and later reads back the settings in force. A failed
 * creation or closeMaster() leaves _master at -1, which the reading and writing methods check
 * first.
 */
#include "sim/pbxsim/PseudoTerminal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int kStalledWriteMs = 5000;

unsigned baudFromSpeed(speed_t speed) {
    struct Pair {
        speed_t speed;
        unsigned baud;
    };
    // A speed_t is a code that need not equal the rate in numbers, hence the table. A speed not
    // listed gives 0.
    static constexpr Pair kRates[] = {
        {B50, 50},       {B75, 75},         {B110, 110},       {B134, 134},       {B150, 150},
        {B200, 200},     {B300, 300},       {B600, 600},       {B1200, 1200},     {B1800, 1800},
        {B2400, 2400},   {B4800, 4800},     {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
        {B57600, 57600}, {B115200, 115200}, {B230400, 230400}, {B460800, 460800},
    };
    for (const Pair& pair : kRates) {
        if (pair.speed == speed) {
            return pair.baud;
        }
    }
    return 0;
}

} // namespace

PseudoTerminal::PseudoTerminal() {
    // O_NOCTTY keeps the terminal from becoming the process's controlling terminal, and O_CLOEXEC
    // keeps the descriptor out of programs it executes.
    _master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128] = {};
    if (_master < 0 || grantpt(_master) != 0 || unlockpt(_master) != 0 ||
        ptsname_r(_master, name, sizeof name) != 0) {
        // The text is built before close(), which could overwrite errno.
        _error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
        if (_master >= 0) {
            close(_master);
            _master = -1;
        }
        return;
    }
    _slavePath = name;
    // Held open for the object's lifetime, so the master sees no hang-up when the other program
    // closes the device.
    _slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (_slave >= 0) {
        termios settings{};
        tcgetattr(_slave, &settings);
        // Without raw mode the terminal would echo bytes back to the master, hold input until a
        // line ends and translate control characters.
        cfmakeraw(&settings);
        tcsetattr(_slave, TCSANOW, &settings);
    }
    // read() drains until nothing is left and write() watches for EAGAIN; on a blocking descriptor
    // both could hang.
    fcntl(_master, F_SETFL, fcntl(_master, F_GETFL) | O_NONBLOCK);
}

PseudoTerminal::~PseudoTerminal() {
    if (_slave >= 0) {
        close(_slave);
    }
    closeMaster();
}

void PseudoTerminal::closeMaster() {
    if (_master >= 0) {
        close(_master);
        _master = -1;
    }
}

// Collects up to count bytes and returns fewer when the line falls silent, fails or is closed. The
// silence limit starts anew with each wait, so a slow but steady sender may take longer in total.
std::vector<std::uint8_t> PseudoTerminal::readCount(std::size_t count) {
    constexpr int kSilenceLimitMs = 10000;
    std::vector<std::uint8_t> got;
    std::uint8_t chunk[4096];
    while (_master >= 0 && got.size() < count) {
        pollfd watch{_master, POLLIN, 0};
        if (::poll(&watch, 1, kSilenceLimitMs) <= 0) {
            break;
        }
        // Never reads past count; what follows stays in the terminal for the next read.
        ssize_t n = ::read(_master, chunk, std::min(sizeof chunk, count - got.size()));
        if (n < 0 && errno == EAGAIN) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got.insert(got.end(), chunk, chunk + n);
    }
    return got;
}

std::vector<std::uint8_t> PseudoTerminal::read(int timeoutMs) {
    std::vector<std::uint8_t> bytes;
    pollfd watch{_master, POLLIN, 0};
    // A time-out, a closed master, an interrupted wait and a hang-up without data all give the
    // same empty result. A negative timeoutMs waits without limit.
    if (_master < 0 || ::poll(&watch, 1, timeoutMs) <= 0 || (watch.revents & POLLIN) == 0) {
        return bytes;
    }
    std::uint8_t chunk[4096];
    // Takes everything already there, in chunks, until a read brings nothing more.
    for (;;) {
        ssize_t got = ::read(_master, chunk, sizeof chunk);
        if (got <= 0) {
            break;
        }
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    return bytes;
}

bool PseudoTerminal::write(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    // The flag is looked at before each attempt, so an interrupted write stops with false; the
    // bytes already written stay on the line.
    while (_master >= 0 && done < bytes.size() && (_interrupt == nullptr || *_interrupt == 0)) {
        ssize_t put = ::write(_master, bytes.data() + done, bytes.size() - done);
        if (put > 0) {
            done += static_cast<std::size_t>(put);
            continue;
        }
        if (put < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
        // The slave's input queue is full: wait until the program under test reads. A line nobody
        // reads for long (the device closed) drops the rest, as a real line would.
        pollfd watch{_master, POLLOUT, 0};
        // Only a full wait without room gives up. A signal makes poll() return -1, and the loop
        // then checks the flag again; each wait gets the whole limit.
        if (::poll(&watch, 1, kStalledWriteMs) == 0) {
            return false;
        }
    }
    return _master >= 0 && done == bytes.size();
}

// Terminal settings belong to the device, not to a descriptor, so this shows what the other
// program has set through its own. If they cannot be read, the defaults of LineSettings are
// returned.
PseudoTerminal::LineSettings PseudoTerminal::lineSettings() const {
    LineSettings line;
    termios settings{};
    if (_slave < 0 || tcgetattr(_slave, &settings) != 0) {
        return line;
    }
    line.baudRate = baudFromSpeed(cfgetospeed(&settings));
    // The size is a field of several bits, so it is masked and compared as a whole.
    switch (settings.c_cflag & CSIZE) {
    case CS5:
        line.dataBits = 5;
        break;
    case CS6:
        line.dataBits = 6;
        break;
    case CS7:
        line.dataBits = 7;
        break;
    default:
        line.dataBits = 8;
        break;
    }
    // PARODD has a meaning only while PARENB is on; otherwise the default parity stays.
    if ((settings.c_cflag & PARENB) != 0) {
        line.parity = (settings.c_cflag & PARODD) != 0 ? 'o' : 'e';
    }
    line.stopBits = (settings.c_cflag & CSTOPB) != 0 ? 2 : 1;
    // Raw here means no software flow control, translation, echo, line editing or signal
    // characters, with CLOCAL and CREAD on and CRTSCTS off.
    line.raw = (settings.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | PARMRK)) == 0 &&
               (settings.c_oflag & OPOST) == 0 && (settings.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) == 0 &&
               (settings.c_cflag & (CLOCAL | CREAD | CRTSCTS)) == (CLOCAL | CREAD);
    return line;
}
