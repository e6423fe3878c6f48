#pragma once

// What passes between capisim's libcapi20.so.3 and the capisim program over their local socket:
// frames of one kind byte, a 32-bit little-endian payload length and the payload.
//
//   'i' installed   library: (empty)                  program: u32 info
//   'p' profile     library: u32 controller           program: u32 info, 64 profile bytes
//   'r' register    library: u32 connections, blocks, block length
//                                                     program: u32 info, u32 application ID
//   'm' message     either way: the CAPI message; for DATA_B3_REQ and DATA_B3_IND the data block
//                   follows it (its address fields are meaningless on the other side)

#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace capisim {

using Bytes = std::vector<std::uint8_t>;

constexpr char kInstalled = 'i';
constexpr char kProfile = 'p';
constexpr char kRegister = 'r';
constexpr char kMessage = 'm';

constexpr const char* kSocketVariable = "CAPISIM_SOCKET";

// The socket both sides use: $CAPISIM_SOCKET, else one per user in /tmp.
inline std::string socketPath() {
    const char* configured = std::getenv(kSocketVariable);
    if (configured != nullptr && configured[0] != '\0') {
        return configured;
    }
    return "/tmp/capisim-" + std::to_string(getuid()) + ".sock";
}

inline void putU32(Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

inline std::uint32_t getU32(const std::uint8_t* bytes) {
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

inline std::uint16_t getU16(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

// Writes a whole frame; false when the peer is gone (never a SIGPIPE).
inline bool writeFrame(int fd, char kind, const Bytes& payload) {
    Bytes frame{static_cast<std::uint8_t>(kind)};
    putU32(frame, static_cast<std::uint32_t>(payload.size()));
    frame.insert(frame.end(), payload.begin(), payload.end());
    std::size_t done = 0;
    while (done < frame.size()) {
        ssize_t n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

inline bool readAll(int fd, std::uint8_t* out, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = ::read(fd, out + done, count - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads a whole frame (blocking); false when the peer is gone.
inline bool readFrame(int fd, char& kind, Bytes& payload) {
    std::uint8_t head[5];
    if (!readAll(fd, head, sizeof head)) {
        return false;
    }
    kind = static_cast<char>(head[0]);
    payload.resize(getU32(head + 1));
    return payload.empty() || readAll(fd, payload.data(), payload.size());
}

} // namespace capisim
