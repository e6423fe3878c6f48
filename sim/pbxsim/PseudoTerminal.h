#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A pseudo-terminal pair standing in for a serial line. The master side is ours; the slave path is
// what the program under test opens as its serial device. The slave stays open here as well, in raw
// mode, so the line survives the program closing and reopening its device.
//
// On Windows (under Wine) ptyhost holds the pair: the slave path is the COM port it linked to the
// slave, and the master is relayed over a loopback connection to it (see PseudoTerminalRelay.h).
class PseudoTerminal {
public:
    struct LineSettings {
        unsigned baudRate = 0;
        int dataBits = 0;
        char parity = 'n'; // 'n', 'o' or 'e'
        int stopBits = 0;
        // Every byte passes untouched both ways, no flow control, receiver on, modem lines ignored.
        bool raw = false;
    };

    PseudoTerminal();
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    bool isOpen() const { return _master >= 0; }
    // Why the pair could not be created; empty when it was.
    const std::string& error() const { return _error; }
    const std::string& slavePath() const { return _slavePath; }
    int masterDescriptor() const { return _master; }

    // Waits up to timeoutMs (-1: without limit) for bytes from the slave side and returns what has
    // arrived; empty when nothing came.
    std::vector<std::uint8_t> read(int timeoutMs);
    // Reads until count bytes arrived; stops early only when nothing comes for a long time, so a
    // fault shows as a short result instead of a hang.
    std::vector<std::uint8_t> readCount(std::size_t count);
    // Writes every byte to the slave side, waiting while its input queue is full; false when the
    // line failed or the interrupt flag was set meanwhile.
    bool write(const std::vector<std::uint8_t>& bytes);
    // Hangs the line up for whoever holds the slave.
    void closeMaster();
    // A flag a signal handler sets: a write waiting for room gives up.
    void setInterruptFlag(const volatile std::sig_atomic_t* flag) { _interrupt = flag; }
    // The line settings the device was last configured with, as termios holds them.
    LineSettings lineSettings() const;

private:
    // Windows: both are the connection to ptyhost, the master only until the line is hung up.
    int _master = -1;
    int _slave = -1;
#ifdef _WIN32
    // Sends a request and waits for its answer of answerType; what comes from the line meanwhile
    // is kept for read.
    bool request(const std::vector<std::uint8_t>& message, std::uint8_t answerType,
                 std::vector<std::uint8_t>* answer) const;
    // Takes what ptyhost sent within timeoutMs (-1: without limit); false when nothing came or the
    // connection failed.
    bool receive(int timeoutMs) const;
    // Bytes from the line not read yet, the connection's bytes not yet a whole message, and the
    // answer to the request under way (type byte first).
    mutable std::vector<std::uint8_t> _arrived;
    mutable std::vector<std::uint8_t> _input;
    mutable std::vector<std::uint8_t> _answer;
#endif
    std::string _slavePath;
    std::string _error;
    const volatile std::sig_atomic_t* _interrupt = nullptr;
};
