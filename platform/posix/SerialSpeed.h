#pragma once

#include <cstdint>

// The Linux interface for any baud rate (termios2), kept apart because its header clashes
// with <termios.h>.
namespace platform::posix {

// Sets input and output speed to the rate, also one without a B constant. False on failure.
bool setArbitrarySerialSpeed(int fd, std::uint32_t baudRate);

// The output speed in bits per second as the driver holds it, 0 on failure.
std::uint32_t serialSpeed(int fd);

} // namespace platform::posix
