#include "dravel/A6BSCTokenizer.h"

#include "dravel/TokenizerSupport.h"
#include "foundation/FLog.h"
#include "foundation/FString.h"

namespace {

constexpr std::uint8_t DLE = BSCTokenizer::DLE;
constexpr std::uint8_t DC1 = BSCTokenizer::DC1;
constexpr std::uint8_t DC3 = BSCTokenizer::DC3;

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

// Writes the byte as it goes in a frame's body and answers the end of what was written.
std::uint8_t* writeEscaped(std::uint8_t* out, std::uint8_t byte) {
    switch (byte) {
    case DLE:
        *out++ = DLE;
        *out++ = DLE;
        break;
    case DC1:
        *out++ = DLE;
        *out++ = BSCTokenizer::ESCAPED_DC1;
        break;
    case DC3:
        *out++ = DLE;
        *out++ = BSCTokenizer::ESCAPED_DC3;
        break;
    default:
        *out++ = byte;
    }
    return out;
}

// Where the unescaping of a frame stopped: the index of its ETX (-1: the frame is open) and the
// end of the bytes written.
struct Unescaped {
    std::int64_t end;
    std::uint8_t* out;
};

// Unescapes the frame from start into out, which has room for every byte read, up to and with
// its DLE ETX.
Unescaped unescapeFrame(const std::uint8_t* bytes, std::uint32_t start, std::uint32_t length,
                        std::uint8_t* out) {
    const std::uint8_t* const stop = bytes + length;
    for (const std::uint8_t* at = bytes + start;;) {
        // Up to the next DLE every byte is payload.
        const std::uint8_t* dle = copyUpToByte(at, stop, DLE, out);
        out += dle - at;
        if (dle >= stop) {
            return {-1, out};
        }
        for (at = dle + 1; at < stop; ++at) {
            switch (*at) {
            case DLE:
                *out++ = DLE;
                break;
            case BSCTokenizer::ESCAPED_DC1:
                *out++ = DC1;
                break;
            case BSCTokenizer::ESCAPED_DC3:
                *out++ = DC3;
                break;
            case BSCTokenizer::ETX:
                *out++ = DLE;
                *out++ = BSCTokenizer::ETX;
                return {at - bytes, out};
            default:
                // A DLE before any other byte is dropped and still counts for the byte after.
                *out++ = *at;
                continue;
            }
            break;
        }
        if (at >= stop) {
            return {-1, out};
        }
        ++at;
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
    FMutableData* work = prepareWorkMessage();
    const std::uint8_t* bytes = bufferedBytes();
    std::uint32_t length = bufferedLength();
    Unescaped unescaped = unescapeFrame(bytes, start, length, work->mutableBytes());
    work->setFilledLength(std::uint32_t(unescaped.out - work->mutableBytes()));
    std::int64_t end = unescaped.end;
    if (end < 0) {
        _tokenType = TT_PENDING;
        return -1;
    }
    std::int64_t low = end + 1;
    std::int64_t high = end + 2;
    if (high >= length) {
        _tokenType = TT_PENDING;
        return low;
    }
    std::uint8_t receivedLow = bytes[low];
    std::uint8_t receivedHigh = bytes[high];
    // Within the room: both were read too.
    std::uint8_t* received = unescaped.out;
    received[0] = receivedLow;
    received[1] = receivedHigh;
    work->setFilledLength(std::uint32_t(received + 2 - work->mutableBytes()));
    std::uint32_t checksum = shiftXorChecksum(bytes + start, std::uint32_t(end + 1 - start));
    std::uint8_t expectedLow = checksumByte(checksum, 0);
    std::uint8_t expectedHigh = checksumByte(checksum, 8);
    if (receivedLow == expectedLow && receivedHigh == expectedHigh) {
        _tokenType = TT_MESSAGE;
    } else {
        if (logWrites(gLog)) {
            gLog->log(
                "(ASSERTION FAILED) BSCTokenizer::getNextToken: Wrong checksum for message in buffer.\n "
                "Calculated:%.2x (low) %.2x (high)\nTransmitted: %.2x (low) %.2x (high)\nMessage "
                "extracted: %s\nBuffer: %s\n",
                unsigned(expectedLow), unsigned(expectedHigh), unsigned(receivedLow), unsigned(receivedHigh),
                spacedHexText(work, "NULL"), spacedHexText(_buffers.input(), "NULL"));
        }
        _tokenType = TT_NAKMESSAGE;
    }
    return high;
}

int A6BSCTokenizer::getNextToken() {
    if (cutToken(6, true) == TT_MESSAGE) {
        // The work buffer ends with DLE ETX and the two checksum bytes.
        if (_buffers.work()->length() == 4) {
            if (logWrites(gLog)) {
                gLog->log("Got setup message from V24 (<10 02 10 03 46 00 >) (tokenMessage : %s)\n",
                          spacedHexText(_buffers.work(), "NULL"));
            }
            takeTokenMessage(0, 4);
        } else {
            // The length byte is not held against the payload.
            takeTokenMessage(1, 4);
        }
    }
    return reportToken();
}

void A6BSCTokenizer::appendFrame(FData* payload, FMutableData* frame) {
    std::uint32_t length = payload == nullptr ? 0 : payload->length();
    std::uint32_t start = frame->length();
    // Room for the longest frame, every body byte escaped; the frame is written straight into it.
    // Room the caller gave is not cleared first.
    std::uint32_t room = start + 2 * length + 8;
    if (frame->capacity() < room) {
        frame->setLength(room);
    }
    std::uint8_t* const begin = frame->mutableBytes() + start;
    std::uint8_t* out = begin;
    *out++ = DLE;
    *out++ = STX;
    out = writeEscaped(out, std::uint8_t(length));
    const std::uint8_t* at = length == 0 ? nullptr : payload->bytes();
    const std::uint8_t* const stop = at + length;
    while (at < stop) {
        const std::uint8_t* next = copyUpToAnyByte(at, stop, DLE, DC1, DC3, out);
        out += next - at;
        if (next < stop) {
            out = writeEscaped(out, *next);
            ++next;
        }
        at = next;
    }
    *out++ = DLE;
    *out++ = ETX;
    frame->setFilledLength(std::uint32_t(out - frame->bytes()));
    // The checksum runs over the body and DLE ETX, after DLE STX.
    appendChecksum(frame, shiftXorChecksum(begin + 2, std::uint32_t(out - begin - 2)));
}

std::uint32_t A6BSCTokenizer::messageChecksum(FData* bytes) {
    return bytes == nullptr ? 0 : shiftXorChecksum(bytes->bytes(), bytes->length());
}
