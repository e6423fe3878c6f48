#pragma once

#include "platform/SerialPort.h"

#include <termios.h>

// The translation between line settings and termios, apart from the device so that it can be
// checked for line formats a pseudo-terminal does not keep (it forces 8 data bits, no parity).
namespace platform::posix {

// Turns the terminal settings into a raw binary line with the given format and, when termios has
// a constant for it, the baud rate. False (errno EINVAL) for a format no UART has.
bool composeTermios(const SerialSettings& settings, termios* terminal);

// The data bits, parity and stop bits of the terminal settings; the baud rate is left alone.
void decomposeTermios(const termios& terminal, SerialSettings* settings);

// Whether termios has a constant for the rate.
bool hasSpeedConstant(std::uint32_t baudRate);

} // namespace platform::posix
