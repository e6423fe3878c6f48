/*
 * Builds and parses link frames in which DC1 and DC3 are escaped and a two-byte shift/XOR checksum
 * follows the end marker. Outgoing data is escaped first and summed afterwards, so the checksum
 * covers the bytes as sent, from just after DLE STX through DLE ETX. Incoming data goes through
 * the inherited cutToken, which finds the end of a frame and calls parseMessage; that unescapes
 * into _workMessage and sets _tokenType, and getNextToken then trims the work buffer to the
 * payload. Both directions share shiftXorChecksum and checksumByte, so a change to either affects
 * sending and receiving.
 */
#include "dravel/A6BSCTokenizer.h"

#include "foundation/FLog.h"
#include "dravel/TokenizerSupport.h"
#include "foundation/FString.h"

namespace {

constexpr std::uint8_t DLE = BSCTokenizer::DLE;
constexpr std::uint8_t DC1 = BSCTokenizer::DC1;
constexpr std::uint8_t DC3 = BSCTokenizer::DC3;

// Each byte is XORed in before the shift, so the result depends on the byte order. For DLE ETX: (0
// ^ 10) << 1 = 20, then (20 ^ 03) << 1 = 46 hex. Higher bits collect in the 32-bit value, but only
// the low 16 reach the frame.
std::uint32_t shiftXorChecksum(const std::uint8_t* bytes, std::uint32_t count) {
    std::uint32_t checksum = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        checksum = (checksum ^ bytes[i]) << 1;
    }
    return checksum;
}

// One byte of the checksum as it goes on the line: DC1 and DC3 become their escape letters.
std::uint8_t checksumByte(std::uint32_t checksum, int shift) {
    auto byte = std::uint8_t(checksum >> shift);
    // A replaced byte stands alone, without a DLE in front, so the checksum keeps its fixed width
    // of two bytes. parseMessage compares after the same replacement and does not undo it.
    if (byte == DC1) {
        return BSCTokenizer::ESCAPED_DC1;
    }
    if (byte == DC3) {
        return BSCTokenizer::ESCAPED_DC3;
    }
    return byte;
}

void appendChecksum(FMutableData* frame, std::uint32_t checksum) {
    frame->appendByte(checksumByte(checksum, 0));
    frame->appendByte(checksumByte(checksum, 8));
}

void appendEscaped(FMutableData* body, std::uint8_t byte) {
    switch (byte) {
    case DLE:
        body->appendByte(DLE);
        body->appendByte(DLE);
        break;
    case DC1:
        body->appendByte(DLE);
        body->appendByte(BSCTokenizer::ESCAPED_DC1);
        break;
    case DC3:
        body->appendByte(DLE);
        body->appendByte(BSCTokenizer::ESCAPED_DC3);
        break;
    default:
        body->appendByte(byte);
    }
}

} // namespace

A6BSCTokenizer::A6BSCTokenizer() {
    FRef<FMutableData> setup(new FMutableData());
    setup->appendData(_startFrame.get());
    setup->appendData(_endFrame.get());
    // Gives 10 02 10 03 46 00. A virtual call made from a constructor resolves to this class's own
    // messageChecksum, even in a derived object.
    appendChecksum(setup.get(), messageChecksum(_endFrame.get()));
    _emptyFrame.reset(new FData(setup->bytes(), setup->length()));
}

FString* A6BSCTokenizer::className() {
    return checkedClassName("A6BSCTokenizer");
}

std::int64_t A6BSCTokenizer::parseMessage(std::uint32_t start) {
    prepareWorkMessage(start);
    const std::uint8_t* bytes = _buffer->bytes();
    std::uint32_t length = _buffer->length();
    bool afterDle = false;
    std::int64_t end = -1;
    for (std::uint32_t i = start; end < 0 && i < length; ++i) {
        std::uint8_t byte = bytes[i];
        if (byte == DLE) {
            // The second DLE of a pair yields one payload DLE and clears the flag, so in 10 10 03
            // the 03 is data and not the end.
            if (afterDle) {
                _workMessage->appendByte(DLE);
            }
            afterDle = !afterDle;
        } else if (afterDle && byte == ESCAPED_DC1) {
            _workMessage->appendByte(DC1);
            afterDle = false;
        } else if (afterDle && byte == ESCAPED_DC3) {
            _workMessage->appendByte(DC3);
            afterDle = false;
        } else if (afterDle && byte == ETX) {
            end = i;
            _workMessage->appendData(_endFrame.get());
            afterDle = false;
        } else {
            // A DLE before any other byte is dropped and still counts for the byte after.
            _workMessage->appendByte(byte);
        }
    }
    if (end < 0) {
        _tokenType = TT_PENDING;
        return -1;
    }
    std::int64_t low = end + 1;
    std::int64_t high = end + 2;
    // Both checksum bytes must be there. Until then the token stays pending, the caller keeps the
    // frame in the buffer, and a later call parses it again from start.
    if (high >= length) {
        _tokenType = TT_PENDING;
        return low;
    }
    _workMessage->appendByte(bytes[low]);
    _workMessage->appendByte(bytes[high]);
    std::uint32_t checksum = shiftXorChecksum(bytes + start, std::uint32_t(end + 1 - start));
    std::uint8_t expectedLow = checksumByte(checksum, 0);
    std::uint8_t expectedHigh = checksumByte(checksum, 8);
    if (bytes[low] == expectedLow && bytes[high] == expectedHigh) {
        _tokenType = TT_MESSAGE;
    } else {
        if (logWrites(gLog)) {
            gLog->log(
                "(ASSERTION FAILED) BSCTokenizer::getNextToken: Wrong checksum for message in buffer.\n "
                "Calculated:%.2x (low) %.2x (high)\nTransmitted: %.2x (low) %.2x (high)\nMessage "
                "extracted: %s\nBuffer: %s\n",
                unsigned(expectedLow), unsigned(expectedHigh), unsigned(bytes[low]), unsigned(bytes[high]),
                spacedHexText(_workMessage.get(), "NULL"), spacedHexText(_buffer.get(), "NULL"));
        }
        _tokenType = TT_NAKMESSAGE;
    }
    return high;
}

int A6BSCTokenizer::getNextToken() {
    if (cutToken(6, true) == TT_MESSAGE) {
        // The work buffer ends with DLE ETX and the two checksum bytes.
        if (_workMessage->length() == 4) {
            if (logWrites(gLog)) {
                gLog->log("Got setup message from V24 (<10 02 10 03 46 00 >) (tokenMessage : %s)\n",
                          spacedHexText(_workMessage.get(), "NULL"));
            }
            // Four bytes mean that no length byte came; skipping one as below would make 4 - 1 - 4
            // wrap around in unsigned arithmetic.
            takeTokenMessage(0, 4);
        } else {
            // The length byte is not held against the payload.
            takeTokenMessage(1, 4);
        }
    }
    return reportToken();
}

FData* A6BSCTokenizer::frameMessage(FData* payload) {
    std::uint32_t length = payload == nullptr ? 0 : payload->length();
    FRef<FMutableData> body(new FMutableData());
    body->setCapacity(2 * length + 4);
    // The length byte is escaped like payload: 17 bytes give 11 hex, which is sent as DLE 'A'.
    appendEscaped(body.get(), std::uint8_t(length));
    for (std::uint32_t i = 0; i < length; ++i) {
        appendEscaped(body.get(), payload->bytes()[i]);
    }
    body->appendData(_endFrame.get());

    FRef<FMutableData> frame(new FMutableData());
    frame->setCapacity(body->length() + 4);
    frame->appendData(_startFrame.get());
    frame->appendData(body.get());
    appendChecksum(frame.get(), messageChecksum(body.get()));
    return frame.autorelease();
}

std::uint32_t A6BSCTokenizer::messageChecksum(FData* bytes) {
    return bytes == nullptr ? 0 : shiftXorChecksum(bytes->bytes(), bytes->length());
}
