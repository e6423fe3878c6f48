#pragma once

// Helpers for tests that need a serial device: the test plays the far end on the master of
// pbxsim's pseudo-terminal; the code under test opens the slave by name.

#include "sim/pbxsim/PseudoTerminal.h"

#include <cstddef>
#include <poll.h>
#include <vector>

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
