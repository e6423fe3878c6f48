#pragma once

// Helpers for tests that need a serial device: the test plays the far end on the master of
// pbxsim's pseudo-terminal; the code under test opens the slave by name.

#include "platform/SerialPort.h"
#include "sim/pbxsim/PseudoTerminal.h"

#include <cstddef>
#include <vector>

#ifdef _WIN32
#include <chrono>
#include <thread>
#else
#include <poll.h>
#endif

// Every byte value once, in order: control characters of the link protocol included.
inline std::vector<unsigned char> everyByteValue() {
    std::vector<unsigned char> bytes(256);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<unsigned char>(i);
    }
    return bytes;
}

// Waits (with a generous safety limit) until the port has bytes to read.
inline bool waitReadable(platform::SerialHandle port) {
#ifdef _WIN32
    // A port cannot be polled: its input queue is looked at until bytes are there.
    for (int round = 0; round < 2000; ++round) {
        if (platform::serialQueuedBytes(port) > 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
#else
    pollfd entry{static_cast<int>(port), POLLIN, 0};
    return poll(&entry, 1, 10000) == 1;
#endif
}
