#pragma once

// The serial link's frame format read a second time, in as few lines as it takes and apart from
// the tokenizers, so that a target can hold every token they cut against it. Frames: DLE STX,
// the payload with DLE doubled (the shift/XOR variant also sends DC1 and DC3 as DLE 'A' and
// DLE 'C', and puts a length byte first), DLE ETX, the checksum (one sum byte, or the low and high
// byte of the shift/XOR value with DC1 and DC3 as 'A' and 'C'). Control frames: DLE '0', DLE '1',
// DLE ENQ, NAK. Recovery: bytes that start no token are dropped up to the next control frame or
// frame start; an open frame that meets a DLE of no frame is dropped up to it; an open frame is
// kept up to 4096 bytes.

#include "fuzz/TokenizerFuzzSupport.h"

#include <algorithm>
#include <cstdint>

namespace tokenizer_fuzz {

struct Token {
    int type;
    Bytes payload; // of a message
};

class ReferenceBSCDecoder {
public:
    enum { ACK1 = -8, ACK0 = -7, ENQ = -6, NAK = -5, NAKMESSAGE = -4, MESSAGE = -3, PENDING = -2 };

    // Reads the stream as it arrives, read by read.
    ReferenceBSCDecoder(const Bytes& stream, bool shiftXor) : _stream(stream), _shiftXor(shiftXor) {
        _body.reserve(stream.size());
    }

    // The next count bytes of the stream have arrived.
    FUZZ_CHECKER void arrive(std::size_t count) { _arrived += count; }
    FUZZ_CHECKER std::size_t bufferedLength() const { return _arrived - _front; }
    FUZZ_CHECKER Bytes buffered() const {
        return Bytes(_stream.begin() + std::ptrdiff_t(_front), _stream.begin() + std::ptrdiff_t(_arrived));
    }

    FUZZ_CHECKER Token next() {
        for (;;) {
            const std::uint8_t* at = _stream.data() + _front;
            std::size_t length = bufferedLength();
            if (length == 0 || (at[0] == 0x10 && length < 2)) {
                return {PENDING, {}};
            }
            if (at[0] == 0x15) {
                return take(1, NAK);
            }
            int control = at[0] != 0x10   ? 0
                          : at[1] == '0'  ? ACK0
                          : at[1] == '1'  ? ACK1
                          : at[1] == 0x05 ? ENQ
                                          : 0;
            if (control != 0) {
                return take(2, control);
            }
            if (at[0] != 0x10 || at[1] != 0x02) {
                dropUpToToken();
                continue;
            }
            // The open frame is read on from where the last call stopped.
            std::size_t i = _scanned > 2 ? _scanned : 2;
            for (; i + 1 < length && !(at[i] == 0x10 && at[i + 1] == 0x03); ++i) {
                std::uint8_t next = at[i + 1];
                if (at[i] != 0x10) {
                    _body.push_back(at[i]);
                } else if (next == 0x10 || (_shiftXor && (next == 'A' || next == 'C'))) {
                    _body.push_back(next == 'A' ? 0x11 : next == 'C' ? 0x13 : 0x10);
                    ++i;
                } else {
                    break; // a DLE of no frame
                }
            }
            _scanned = i;
            if (i + 1 >= length) {
                return length > 4096 ? drop(length) : Token{PENDING, {}};
            }
            if (at[i + 1] != 0x03) {
                drop(i);
                continue;
            }
            std::size_t checksumAt = i + 2;
            std::size_t frameLength = checksumAt + (_shiftXor ? 2 : 1);
            if (frameLength > length) {
                return {PENDING, {}};
            }
            Bytes expected = checksumOf(at + 2, checksumAt - 2, _shiftXor);
            bool good = std::equal(expected.begin(), expected.end(), at + checksumAt);
            Bytes payload(_body.begin() + (_shiftXor && !_body.empty() ? 1 : 0), _body.end());
            Token token = take(frameLength, good ? MESSAGE : NAKMESSAGE);
            if (good) {
                token.payload = std::move(payload);
            }
            return token;
        }
    }

    // The checksum bytes a frame carries for the bytes from after DLE STX up to DLE ETX.
    FUZZ_CHECKER static Bytes checksumOf(const std::uint8_t* bytes, std::size_t count, bool shiftXor) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            value = shiftXor ? (value ^ bytes[i]) << 1 : value + bytes[i];
        }
        if (!shiftXor) {
            return {std::uint8_t(value)};
        }
        auto onLine = [](std::uint8_t byte) {
            return std::uint8_t(byte == 0x11 ? 'A' : byte == 0x13 ? 'C' : byte);
        };
        return {onLine(std::uint8_t(value)), onLine(std::uint8_t(value >> 8))};
    }

private:
    // Bytes that start no token are dropped up to the next DLE STX, ACK or ENQ, or up to a DLE
    // whose second byte has not arrived; all of them when there is none.
    FUZZ_CHECKER void dropUpToToken() {
        const std::uint8_t* at = _stream.data() + _front;
        std::size_t i = 1;
        for (; i < bufferedLength(); ++i) {
            std::uint8_t next = i + 1 < bufferedLength() ? at[i + 1] : 0x02;
            if (at[i] == 0x10 && (next == 0x02 || next == '0' || next == '1' || next == 0x05)) {
                break;
            }
        }
        drop(i);
    }

    FUZZ_CHECKER Token drop(std::size_t count) {
        _front += count;
        _scanned = 0;
        _body.clear();
        return {PENDING, {}};
    }

    FUZZ_CHECKER Token take(std::size_t count, int type) {
        drop(count);
        return {type, {}};
    }

    const Bytes& _stream;
    bool _shiftXor;
    std::size_t _arrived = 0;
    std::size_t _front = 0; // where the bytes not yet consumed begin
    std::size_t _scanned = 0;
    Bytes _body; // the open frame's payload up to where it was scanned
};

} // namespace tokenizer_fuzz
