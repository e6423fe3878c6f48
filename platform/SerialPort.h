#pragma once

#include "platform/WaitHandle.h"

#include <cstddef>
#include <cstdint>

namespace platform {

// An open serial device: a descriptor on POSIX, a HANDLE on Windows.
using SerialHandle = std::intptr_t;
inline constexpr SerialHandle kNoSerialHandle = -1;

enum class SerialParity { none, odd, even };

struct SerialSettings {
    std::uint32_t baudRate = 9600;
    int dataBits = 8;
    SerialParity parity = SerialParity::none;
    int stopBits = 1;
};

// Settings a line can have: 5 to 8 data bits, 1 or 2 stop bits, a rate above 0.
inline bool serialSettingsArePossible(const SerialSettings& settings) {
    return settings.dataBits >= 5 && settings.dataBits <= 8 &&
           (settings.stopBits == 1 || settings.stopBits == 2) && settings.baudRate > 0;
}

// The event mask bit of a wait that saw characters arrive.
inline constexpr unsigned kSerialCharactersReceived = 1;

// Opens the device for reading and writing, for this process alone. kNoSerialHandle on failure,
// with the error number in *error.
SerialHandle openSerialPort(const char* name, int* error);

// The device's current line settings. False on failure (see lastSystemError).
bool getSerialSettings(SerialHandle port, SerialSettings* settings);

// Raw binary line: every byte passes untouched both ways, no XON/XOFF and no hardware flow
// control, receiver on, modem lines ignored, DTR and RTS raised. Any baud rate the device can
// generate is accepted. False on failure (see lastSystemError).
bool setSerialSettings(SerialHandle port, const SerialSettings& settings);

// Bytes received and waiting to be read, -1 on failure.
long serialQueuedBytes(SerialHandle port);

// Reads what is there without waiting: a count, 0 when nothing is there, -1 on failure.
long readSerialPort(SerialHandle port, void* buffer, std::size_t size);

// Writes every byte, waiting while the device cannot take more. False on failure.
bool writeSerialPort(SerialHandle port, const void* data, std::size_t size);

// Drops everything received and not read, and everything written and not sent.
bool purgeSerialPort(SerialHandle port);

bool closeSerialPort(SerialHandle port);

// What the event loop waits on: signalled when characters arrived or the device failed.
WaitHandle serialWaitHandle(SerialHandle port);

// Starts waiting for received characters. 0, or the error number when the device can no longer
// deliver any (it hung up or failed).
int armSerialWait(SerialHandle port);

// After the wait handle was signalled: the events that ended the wait (kSerialCharactersReceived
// or 0), with 0 in *error; or 0 and the error number when the device hung up or failed.
unsigned serialWaitEvents(SerialHandle port, int* error);

// After the wait handle was signalled: the events that ended the wait as serialWaitEvents tells
// them and, with kSerialCharactersReceived, what readSerialPort gives for `size` bytes into
// `buffer` in *got. On POSIX the read itself tells all of it, so this is one system call.
unsigned takeSerialWait(SerialHandle port, void* buffer, std::size_t size, long* got, int* error);

// armSerialWait right after a read that took fewer bytes than it asked for, that is, all there
// were. On POSIX there is nothing to arm (the event loop polls the descriptor) and a hang-up since
// the read ends that poll and is found by takeSerialWait, so this costs no system call.
int armSerialWaitAfterShortRead(SerialHandle port);

} // namespace platform
