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

class ReferenceBSCDecoder {
public:
    enum { ACK1 = -8, ACK0 = -7, ENQ = -6, NAK = -5, NAKMESSAGE = -4, MESSAGE = -3, PENDING = -2 };

    // Reads the stream as it arrives, read by read.
    ReferenceBSCDecoder(View stream, bool shiftXor) : _stream(stream), _shiftXor(shiftXor) {}

    // The next count bytes of the stream have arrived.
    void arrive(std::size_t count) { _arrived += count; }
    std::size_t bufferedLength() const { return _arrived - _front; }
    View buffered() const { return _stream.subspan(_front, bufferedLength()); }

    // Whether data is the payload of a message token of this decoder (its body as the token holds
    // it), read from its frame in place.
    bool isPayload(View body, FData* data) const {
        std::size_t at = 0;
        bool lengthByte = _shiftXor;
        for (std::size_t i = 0; i < body.size(); ++i) {
            std::uint8_t byte = body[i];
            if (byte == 0x10) {
                std::uint8_t next = body[++i];
                byte = _shiftXor && next == 'A' ? 0x11 : _shiftXor && next == 'C' ? 0x13 : 0x10;
            }
            if (lengthByte) {
                lengthByte = false;
            } else if (at >= data->length() || data->bytes()[at++] != byte) {
                return false;
            }
        }
        return at == data->length();
    }

    // The type of the next token; the body of a message is payload() until the next call. A type
    // and not a whole token is answered: the check asks once for every token and every read.
    int next() {
        for (;;) {
            const std::uint8_t* at = _stream.data() + _front;
            std::size_t length = bufferedLength();
            if (length == 0 || (at[0] == 0x10 && length < 2)) {
                return PENDING;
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
            // The open frame is read on from where the last call stopped, from DLE to DLE: no other
            // byte tells anything.
            std::size_t i = _scanned > 2 ? _scanned : 2;
            while (i + 1 < length) {
                i = indexOf(0x10, i, length - 1);
                if (i + 1 >= length) {
                    break; // no DLE with a byte after it
                }
                std::uint8_t next = at[i + 1];
                if (next == 0x03 || (next != 0x10 && !(_shiftXor && (next == 'A' || next == 'C')))) {
                    break; // the end, or a DLE of no frame
                }
                i += 2; // an escape pair
            }
            _scanned = i;
            if (i + 1 >= length) {
                return length > 4096 ? drop(length) : PENDING;
            }
            if (at[i + 1] != 0x03) {
                drop(i);
                continue;
            }
            std::size_t checksumAt = i + 2;
            std::size_t frameLength = checksumAt + (_shiftXor ? 2 : 1);
            if (frameLength > length) {
                return PENDING;
            }
            bool good = hasChecksum(at + 2, checksumAt - 2, _shiftXor);
            _payload = _stream.subspan(_front + 2, i - 2);
            return take(frameLength, good ? MESSAGE : NAKMESSAGE);
        }
    }

    // The body of the last message as its frame holds it, escaped.
    View payload() const { return _payload; }

    // Whether the bytes from after DLE STX up to DLE ETX are followed by their checksum: one sum
    // byte, or the low and high byte of the shift/XOR value with DC1 and DC3 as 'A' and 'C'.
    static bool hasChecksum(const std::uint8_t* bytes, std::size_t count, bool shiftXor) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            value = shiftXor ? (value ^ bytes[i]) << 1 : value + bytes[i];
        }
        if (!shiftXor) {
            return bytes[count] == std::uint8_t(value);
        }
        auto onLine = [](std::uint8_t byte) {
            return std::uint8_t(byte == 0x11 ? 'A' : byte == 0x13 ? 'C' : byte);
        };
        return bytes[count] == onLine(std::uint8_t(value)) &&
               bytes[count + 1] == onLine(std::uint8_t(value >> 8));
    }

private:
    // Bytes that start no token are dropped up to the next DLE STX, ACK or ENQ, or up to a DLE
    // whose second byte has not arrived; all of them when there is none.
    void dropUpToToken() {
        const std::uint8_t* at = _stream.data() + _front;
        std::size_t i = indexOf(0x10, 1, bufferedLength());
        for (; i < bufferedLength(); i = indexOf(0x10, i + 1, bufferedLength())) {
            std::uint8_t next = i + 1 < bufferedLength() ? at[i + 1] : 0x02;
            if (next == 0x02 || next == '0' || next == '1' || next == 0x05) {
                break;
            }
        }
        drop(i);
    }

    // Where the first byte equal to value lies in the bytes not yet consumed from index from up to
    // index end, or end. Byte by byte: most reads bring a few bytes, fewer than a call to memchr
    // costs under the sanitizers.
    std::size_t indexOf(std::uint8_t value, std::size_t from, std::size_t end) const {
        const std::uint8_t* at = _stream.data() + _front;
        while (from < end && at[from] != value) {
            ++from;
        }
        return from < end ? from : end;
    }

    int drop(std::size_t count) {
        _front += count;
        _scanned = 0;
        return PENDING;
    }

    int take(std::size_t count, int type) {
        drop(count);
        return type;
    }

    View _stream;
    bool _shiftXor;
    std::size_t _arrived = 0;
    std::size_t _front = 0;   // where the bytes not yet consumed begin
    std::size_t _scanned = 0; // how far the open frame at _front was read
    View _payload;
};

} // namespace tokenizer_fuzz
