/*
 * Translates between line settings and termios in memory, without touching a device. Composing
 * starts from the terminal's present settings, makes them raw and then rebuilds size, parity, stop
 * bits and speed. A rate without a constant still succeeds but leaves the speed as it was, so the
 * caller has to ask hasSpeedConstant and set that rate on the device afterwards.
 */
#include "platform/posix/SerialTermios.h"

#include <cerrno>

namespace platform::posix {

namespace {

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

constexpr tcflag_t kCharacterSizes[] = {CS5, CS6, CS7, CS8}; // 5 to 8 data bits

} // namespace

bool hasSpeedConstant(std::uint32_t baudRate) {
    return speedConstant(baudRate) != nullptr;
}

bool composeTermios(const SerialSettings& settings, termios* terminal) {
    // Has to come before the table lookup below, which indexes with dataBits - 5 and has no range
    // check of its own.
    if (!serialSettingsArePossible(settings)) {
        errno = EINVAL;
        return false;
    }
    // The link protocol is binary: 03, 0D, 10, 11 and 13 must pass as they are.
    cfmakeraw(terminal);
    terminal->c_iflag &= ~(IXON | IXOFF | IXANY | INPCK | IGNPAR);
    terminal->c_oflag &= ~OPOST;
    // The size is a two-bit field, so it is emptied before the new one is OR-ed in: CS7 on top of
    // an old CS8 would stay CS8.
    terminal->c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    // CLOCAL ignores the modem's carrier line and CREAD turns the receiver on. For 7 data bits the
    // index is 2, which picks CS7.
    terminal->c_cflag |= kCharacterSizes[settings.dataBits - 5] | CLOCAL | CREAD;
    if (settings.parity != SerialParity::none) {
        // PARENB alone means even parity; PARODD turns it into odd.
        terminal->c_cflag |= PARENB | (settings.parity == SerialParity::odd ? PARODD : 0);
        terminal->c_iflag |= INPCK;
    }
    if (settings.stopBits == 2) {
        terminal->c_cflag |= CSTOPB;
    }
    // takeSerialWait depends on this minimum: an idle non-blocking line then fails with EAGAIN,
    // and a read of zero bytes is left to mean the end.
    terminal->c_cc[VMIN] = 1;
    terminal->c_cc[VTIME] = 0;
    const speed_t* constant = speedConstant(settings.baudRate);
    return constant == nullptr ||
           (cfsetispeed(terminal, *constant) == 0 && cfsetospeed(terminal, *constant) == 0);
}

void decomposeTermios(const termios& terminal, SerialSettings* settings) {
    settings->dataBits = 8;
    for (int bits = 5; bits <= 8; ++bits) {
        if ((terminal.c_cflag & CSIZE) == kCharacterSizes[bits - 5]) {
            settings->dataBits = bits;
        }
    }
    settings->parity = (terminal.c_cflag & PARENB) == 0   ? SerialParity::none
                       : (terminal.c_cflag & PARODD) != 0 ? SerialParity::odd
                                                          : SerialParity::even;
    settings->stopBits = (terminal.c_cflag & CSTOPB) != 0 ? 2 : 1;
}

} // namespace platform::posix
