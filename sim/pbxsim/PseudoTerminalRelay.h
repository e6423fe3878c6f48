#pragma once

// The messages between ptyhost (Linux, owner of the pseudo-terminals) and the Windows side of
// PseudoTerminal in a program under Wine. Each is a type byte, a 4-byte length (least significant
// byte first) and that many bytes. ptyhost opens a pair for every connection and answers with its
// COM port; closing the connection drops the pair.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ptyrelay {

enum Type : std::uint8_t {
    kPort = 'P',        // host: the COM port name of the slave, first message of a connection
    kFailed = 'E',      // host: why no pair could be made, then the connection closes
    kData = 'D',        // host: bytes the program wrote to the line
    kWrite = 'W',       // peer: bytes for the line; answered with kWritten
    kWritten = 'w',     // host: one byte, 1 when every byte went to the line
    kSettings = 'S',    // peer: asks for the line settings; answered with kSettingsAre
    kSettingsAre = 's', // host: baud rate (4 bytes), data bits, parity ('n', 'o', 'e'), stop bits, raw
    kHangUp = 'H',      // peer: closes the master; answered with kHungUp
    kHungUp = 'h',      // host: the master is closed
};

inline constexpr std::size_t kHeaderSize = 5;

// The environment variable that holds the loopback port ptyhost listens on.
inline constexpr const char* kPortVariable = "TELELINK_PTYHOST_PORT";

inline void appendNumber(std::vector<std::uint8_t>* out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out->push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

inline std::uint32_t numberAt(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

inline std::vector<std::uint8_t> message(Type type, const std::uint8_t* body = nullptr,
                                         std::size_t size = 0) {
    std::vector<std::uint8_t> out{type};
    appendNumber(&out, static_cast<std::uint32_t>(size));
    if (size > 0) {
        out.insert(out.end(), body, body + size);
    }
    return out;
}

// Takes the first complete message off the front of buffer; false while it is incomplete.
inline bool takeMessage(std::vector<std::uint8_t>* buffer, Type* type, std::vector<std::uint8_t>* body) {
    if (buffer->size() < kHeaderSize) {
        return false;
    }
    std::size_t size = numberAt(buffer->data() + 1);
    if (buffer->size() < kHeaderSize + size) {
        return false;
    }
    *type = static_cast<Type>((*buffer)[0]);
    body->assign(buffer->begin() + kHeaderSize,
                 buffer->begin() + static_cast<std::ptrdiff_t>(kHeaderSize + size));
    buffer->erase(buffer->begin(), buffer->begin() + static_cast<std::ptrdiff_t>(kHeaderSize + size));
    return true;
}

} // namespace ptyrelay
