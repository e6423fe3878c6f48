#include "dravel/BSCTokenizer.h"

#include "dravel/TokenizerSupport.h"
#include "foundation/FLog.h"
#include "foundation/FString.h"

#include <cstring>
#include <initializer_list>
#include <iterator>

namespace {

FRef<FData> constantFrame(std::initializer_list<std::uint8_t> bytes) {
    return FRef<FData>(new FData(bytes.begin(), std::uint32_t(bytes.size())));
}

// What an open frame holds up to its first DLE that is no escaped payload byte.
struct FrameScan {
    enum Kind { open, end, broken } kind = open;
    std::uint32_t at = 0; // index of that DLE; for an open frame, where the next scan goes on
};

// Inside a frame the payload's DLEs are doubled (and, with escapedFlowControl, DC1 and DC3 are
// DLE 'A' and DLE 'C'), so any other byte after a DLE is the frame's end (ETX) or shows that the
// frame is broken: a new frame starts (STX), or the bytes were line noise that looked like a frame
// start, and the DLE begins the PBX's next control frame.
// The scan starts at from, the end of what an earlier scan of the same open frame found clean.
FrameScan scanOpenFrame(const std::uint8_t* bytes, std::uint32_t length, std::uint32_t from,
                        bool escapedFlowControl) {
    // Read by pointer: the fuzz build traces every comparison of two numbers, not of two pointers.
    const std::uint8_t* at = bytes + from;
    const std::uint8_t* const last = bytes + length - 1;
    while (at < last) {
        // Only a DLE with a byte after it can tell anything.
        const void* dle = std::memchr(at, BSCTokenizer::DLE, std::size_t(last - at));
        if (dle == nullptr) {
            return {FrameScan::open, length - 1};
        }
        at = static_cast<const std::uint8_t*>(dle);
        switch (at[1]) {
        case BSCTokenizer::ESCAPED_DC1:
        case BSCTokenizer::ESCAPED_DC3:
            if (!escapedFlowControl) {
                return {FrameScan::broken, std::uint32_t(at - bytes)};
            }
            [[fallthrough]];
        case BSCTokenizer::DLE:
            at += 2;
            break;
        case BSCTokenizer::ETX:
            return {FrameScan::end, std::uint32_t(at - bytes)};
        default:
            return {FrameScan::broken, std::uint32_t(at - bytes)};
        }
    }
    return {FrameScan::open, std::uint32_t(at - bytes)};
}

bool startsToken(std::uint8_t afterDle) {
    return afterDle == BSCTokenizer::STX || afterDle == BSCTokenizer::ACK0 ||
           afterDle == BSCTokenizer::ACK1 || afterDle == BSCTokenizer::ENQ;
}

// Where reading can go on after bytes that start no token: the next DLE STX, ACK0, ACK1 or ENQ,
// or a DLE at the very end whose second byte has not arrived yet; length when there is none.
std::uint32_t nextTokenStart(const std::uint8_t* bytes, std::uint32_t length) {
    for (std::uint32_t i = indexOfByte(bytes, 1, length, BSCTokenizer::DLE); i < length;
         i = indexOfByte(bytes, i + 1, length, BSCTokenizer::DLE)) {
        if (i + 1 == length || startsToken(bytes[i + 1])) {
            return i;
        }
    }
    return length;
}

} // namespace

BSCTokenizer::BSCTokenizer()
    : _ack0Frame(constantFrame({DLE, ACK0})), _ack1Frame(constantFrame({DLE, ACK1})),
      _startFrame(constantFrame({DLE, STX})), _endFrame(constantFrame({DLE, ETX})),
      _enqFrame(constantFrame({DLE, ENQ})), _nakFrame(constantFrame({NAK})),
      _emptyFrame(constantFrame({DLE, STX, DLE, ETX, DLE + ETX})) {}

FString* BSCTokenizer::className() {
    return checkedClassName("BSCTokenizer");
}

FString* BSCTokenizer::description() {
    if (!isValid()) {
        return FObject::description();
    }
    return _buffers.description(tokenName(_tokenType));
}

std::int64_t BSCTokenizer::parseMessage(std::uint32_t start) {
    FMutableData* work = prepareWorkMessage(start);
    const std::uint8_t* bytes = bufferedBytes();
    std::uint32_t length = bufferedLength();
    // The work buffer has room for every byte read: unescaping only drops bytes.
    std::uint8_t* out = work->mutableBytes();
    std::uint8_t* const first = out;
    std::int64_t end = -1;
    for (std::uint32_t i = start;;) {
        // Up to the next DLE every byte is payload, an ETX too.
        std::uint32_t dle = copyUpToByte(bytes, i, length, DLE, out);
        out += dle - i;
        if (dle + 1 >= length) {
            // No DLE, or one whose next byte has not arrived: the frame is open.
            if (dle < length) {
                *out++ = DLE;
            }
            break;
        }
        *out++ = DLE;
        // A DLE pair is one escaped DLE; a DLE before any other byte stays with that byte.
        switch (bytes[dle + 1]) {
        case ETX:
            end = dle + 1;
            *out++ = ETX;
            break;
        case DLE:
            i = dle + 2;
            continue;
        default:
            i = dle + 1;
            continue;
        }
        break;
    }
    work->setFilledLength(std::uint32_t(out - first));
    if (end < 0) {
        _tokenType = TT_PENDING;
        return -1;
    }
    std::int64_t checksumIndex = end + 1;
    if (checksumIndex >= length) {
        _tokenType = TT_PENDING;
        return checksumIndex;
    }
    std::uint8_t sum = byteSum(bytes + start, std::uint32_t(end + 1 - start));
    std::uint8_t transmitted = bytes[checksumIndex];
    work->appendByte(transmitted); // within the room: the checksum was read too
    if (transmitted == sum) {
        _tokenType = TT_MESSAGE;
    } else {
        if (logWrites(gLog)) {
            gLog->log(
                "(ASSERTION FAILED) BSCTokenizer::getNextToken: Wrong checksum for message in buffer.\n "
                "Calculated:%.2x\nTransmitted: %.2x\nMessage extracted: %s\nBuffer: %s\n",
                unsigned(sum), unsigned(transmitted), spacedHexText(work, "NULL"),
                spacedHexText(_buffers.input(), "NULL"));
        }
        _tokenType = TT_NAKMESSAGE;
    }
    return checksumIndex;
}

void BSCTokenizer::appendData(FData* bytes) {
    if (logWrites(_log.get())) {
        _log->log("BSCTokenizer::appendData: BUFFER BEFORE: %s\n", _buffers.inputBeforeText());
        _log->log("BSCTokenizer::appendData: R: %s\n", spacedHexText(bytes, "NULL"));
    }
    _buffers.append(bytes);
}

int BSCTokenizer::getNextToken() {
    if (cutToken(5, false) == TT_MESSAGE) {
        takeTokenMessage(0, 3); // DLE ETX and the checksum
    }
    return reportToken();
}

FData* BSCTokenizer::tokenMessage() {
    return _buffers.tokenMessage();
}

FData* BSCTokenizer::frameMessage(FData* payload) {
    // The link lets a frame go once the PBX took it: that one is filled again for the next.
    std::uint32_t room = 2 * (payload == nullptr ? 0 : payload->length()) + 8;
    if (_lastFrame && _lastFrame->isHeldOnce() && _lastFrame->capacity() >= room) {
        _lastFrame->setLength(0);
    } else {
        _lastFrame = FRef<FMutableData>(new FMutableData());
        _lastFrame->setCapacity(room);
    }
    appendFrame(payload, _lastFrame.get());
    return FRef<FMutableData>::retain(_lastFrame.get()).autorelease();
}

void BSCTokenizer::appendFrame(FData* payload, FMutableData* frame) {
    std::uint32_t length = payload == nullptr ? 0 : payload->length();
    std::uint32_t start = frame->length();
    frame->appendData(_startFrame.get());
    const std::uint8_t* bytes = length == 0 ? nullptr : payload->bytes();
    for (std::uint32_t i = 0; i < length;) {
        // Every DLE goes twice: the first time with the bytes before it, then once more.
        std::uint32_t next = indexOfByte(bytes, i, length, DLE);
        std::uint32_t end = next < length ? next + 1 : length;
        frame->appendBytes(bytes + i, end - i);
        if (next < length) {
            frame->appendByte(DLE);
        }
        i = end;
    }
    frame->appendData(_endFrame.get());
    // The sum runs over the escaped payload and DLE ETX.
    frame->appendByte(byteSum(frame->bytes() + start + 2, frame->length() - start - 2));
}

FString* BSCTokenizer::tokenName(int type) {
    static const char* const names[] = {"TT_UNKNOWN",    "TT_ACK1",    "TT_ACK0",    "TT_ENQ", "TT_NAK",
                                        "TT_NAKMESSAGE", "TT_MESSAGE", "TT_PENDING", "TT_EOF"};
    return tokenNameInTable(type, TT_UNKNOWN, names, int(std::size(names)));
}

void BSCTokenizer::reset() {
    _tokenType = TT_PENDING;
    _buffers.reset();
    _scannedTo = FRAME_BODY;
}

void BSCTokenizer::setLog(FLog* log) {
    _log = FRef<FLog>::retain(log);
}

FData* BSCTokenizer::emptyFrame() {
    return _emptyFrame.get();
}

int BSCTokenizer::cutToken(std::uint32_t shortestFrame, bool escapedFlowControl) {
    // A broken frame is dropped and what follows it read at once: the PBX waits for its answer.
    while (cutFrontToken(shortestFrame, escapedFlowControl)) {
    }
    return _tokenType;
}

bool BSCTokenizer::cutFrontToken(std::uint32_t shortestFrame, bool escapedFlowControl) {
    _tokenType = TT_PENDING;
    const std::uint8_t* bytes = bufferedBytes();
    std::uint32_t length = bufferedLength();
    if (length == 0) {
        if (logWrites(_log.get())) {
            _log->log("BSCTokenizer::getNextToken buffer is empty\n");
        }
        return false;
    }
    switch (bytes[0]) {
    case NAK:
        return cutControlFrame(TT_NAK, 1);
    case DLE:
        break;
    default:
        return dropInvalidStart(true);
    }
    if (length < 2) {
        return false;
    }
    switch (bytes[1]) {
    case STX:
        return cutDataFrame(shortestFrame, escapedFlowControl);
    case ENQ:
        return cutControlFrame(TT_ENQ, 2);
    case ACK0:
        return cutControlFrame(TT_ACK0, 2);
    case ACK1:
        return cutControlFrame(TT_ACK1, 2);
    default:
        return dropInvalidStart(false);
    }
}

bool BSCTokenizer::cutControlFrame(int type, std::uint32_t length) {
    _tokenType = type;
    dropFront(length);
    return false;
}

bool BSCTokenizer::cutDataFrame(std::uint32_t shortestFrame, bool escapedFlowControl) {
    std::uint32_t length = bufferedLength();
    FrameScan scan = scanOpenFrame(bufferedBytes(), length, _scannedTo, escapedFlowControl);
    switch (scan.kind) {
    case FrameScan::broken:
        dropBrokenFrame(scan.at);
        return true;
    case FrameScan::open:
        // A frame that arrives in many reads is scanned once, not once for every read.
        _scannedTo = scan.at;
        // Not parsed for every chunk that adds to it; but not kept for ever either.
        if (length > LONGEST_OPEN_FRAME) {
            reportOverlongFrame();
        }
        return false;
    case FrameScan::end:
        break;
    }
    if (length < shortestFrame) {
        return false;
    }
    std::int64_t last = parseMessage(FRAME_BODY);
    // A frame whose end arrived without its checksum stays whole in the buffer.
    if (_tokenType != TT_PENDING) {
        dropFront(std::uint32_t(last + 1));
    }
    return false;
}

FMutableData* BSCTokenizer::prepareWorkMessage(std::uint32_t start) {
    // Unescaping never yields more bytes than it reads.
    _buffers.prepareWork(bufferedLength() > start ? bufferedLength() - start : 0);
    return _buffers.work();
}

void BSCTokenizer::takeTokenMessage(std::uint32_t skipFront, std::uint32_t dropBack) {
    FMutableData* work = _buffers.work();
    _buffers.setTokenMessage(work->bytes() + skipFront, work->length() - skipFront - dropBack);
}

int BSCTokenizer::reportToken() {
    if (logWrites(_log.get())) {
        _log->log("BSCTokenizer::getNextToken: Token: %s\n", tokenName(_tokenType)->cString());
        if (_tokenType == TT_MESSAGE) {
            _log->log("BSCTokenizer::getNextToken: MSG: %s\n----------------------\n",
                      spacedHexText(tokenMessage(), "NULL"));
        }
    }
    return _tokenType;
}

bool BSCTokenizer::dropInvalidStart(bool atFirstPosition) {
    const char* buffer = logWrites(gLog) ? spacedHexText(_buffers.input(), "NULL") : "";
    if (atFirstPosition) {
        logAssertion("(ASSERTION FAILED) BSCTokenizer::getNextToken: buffer contains invalid token at first "
                     "position (not NAK and not DLE):\n%s\n",
                     buffer);
    } else {
        logAssertion("(ASSERTION FAILED) BSCTokenizer::getNextToken: buffer contains invalid token at second "
                     "position (not ACK1, ACK0, ENQ or STX):\n%s\n",
                     buffer);
    }
    // A good token behind the bad bytes is kept: only the bytes before it are dropped.
    std::uint32_t next = nextTokenStart(bufferedBytes(), bufferedLength());
    if (next == bufferedLength()) {
        reset();
        return false;
    }
    logAssertion("(ASSERTION FAILED) BSCTokenizer::getNextToken: %u bytes dropped, reading on from the DLE "
                 "after them\n",
                 unsigned(next));
    dropFront(next);
    return true;
}

void BSCTokenizer::dropBrokenFrame(std::uint32_t dle) {
    if (logWrites(gLog)) {
        std::uint8_t next = bufferedBytes()[dle + 1];
        FRef<FData> dropped(new FData(bufferedBytes(), dle));
        const char* reason =
            next == STX ? "a new frame starts inside it (DLE STX)"
                        : FString::stringWithFormat("DLE %.2x inside it belongs to no frame", unsigned(next))
                              ->cString();
        gLog->log("(ASSERTION FAILED) BSCTokenizer::getNextToken: unfinished frame of %u bytes dropped, %s; "
                  "reading on from that DLE:\n%s\n",
                  unsigned(dle), reason, spacedHexText(dropped.get(), "NULL"));
    }
    dropFront(dle);
}

void BSCTokenizer::dropFront(std::uint32_t count) {
    _buffers.dropFront(count);
    _scannedTo = FRAME_BODY;
}

void BSCTokenizer::reportOverlongFrame() {
    if (logWrites(gLog)) {
        gLog->log("(ASSERTION FAILED) BSCTokenizer::getNextToken: no end of frame within %u bytes, buffer "
                  "discarded:\n%s\n",
                  unsigned(LONGEST_OPEN_FRAME), spacedHexText(_buffers.input(), "NULL"));
    }
    // Without it the buffer would grow with every byte the line brings.
    reset();
}
