/*
 * Sets and reads the line speed through the termios2 ioctls, editing the settings the driver holds
 * so that the rest of the line format survives.
 */
#include "platform/posix/SerialSpeed.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace platform::posix {

bool setArbitrarySerialSpeed(int fd, std::uint32_t baudRate) {
    termios2 settings{};
    if (ioctl(fd, TCGETS2, &settings) != 0) {
        return false;
    }
    // Both speed fields, the input one IBSHIFT bits higher, are emptied first: bits of an old rate
    // would mix with BOTHER.
    settings.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    settings.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    settings.c_ispeed = baudRate;
    settings.c_ospeed = baudRate;
    return ioctl(fd, TCSETS2, &settings) == 0;
}

std::uint32_t serialSpeed(int fd) {
    termios2 settings{};
    return ioctl(fd, TCGETS2, &settings) == 0 ? settings.c_ospeed : 0;
}

} // namespace platform::posix
