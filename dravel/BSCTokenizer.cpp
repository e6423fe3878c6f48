#include "dravel/BSCTokenizer.h"

#include "dravel/TokenizerSupport.h"
#include "foundation/FLog.h"
#include "foundation/FString.h"

#include <initializer_list>
#include <iterator>

namespace {

FRef<FData> constantFrame(std::initializer_list<std::uint8_t> bytes) {
    return FRef<FData>(new FData(bytes.begin(), std::uint32_t(bytes.size())));
}

bool startsToken(std::uint8_t afterDle) {
    return afterDle == BSCTokenizer::STX || afterDle == BSCTokenizer::ACK0 ||
           afterDle == BSCTokenizer::ACK1 || afterDle == BSCTokenizer::ENQ;
}

// Where reading can go on after bytes that start no token: the next DLE STX, ACK0, ACK1 or ENQ,
// or a DLE at the very end whose second byte has not arrived yet; length when there is none.
std::uint32_t nextTokenStart(const std::uint8_t* bytes, std::uint32_t length) {
    const std::uint8_t* const end = bytes + length;
    for (const std::uint8_t* dle = findByte(bytes + 1, end, BSCTokenizer::DLE); dle < end;
         dle = findByte(dle + 1, end, BSCTokenizer::DLE)) {
        if (dle + 1 == end || startsToken(dle[1])) {
            return std::uint32_t(dle - bytes);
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
    FMutableData* work = prepareWorkMessage();
    const std::uint8_t* bytes = bufferedBytes();
    std::uint32_t length = bufferedLength();
    // The work buffer has room for every byte read: unescaping only drops bytes.
    std::uint8_t* out = work->mutableBytes();
    std::uint8_t* const first = out;
    std::int64_t end = -1;
    const std::uint8_t* const stop = bytes + length;
    for (const std::uint8_t* at = bytes + start;;) {
        // Up to the next DLE every byte is payload, an ETX too.
        const std::uint8_t* dle = copyUpToByte(at, stop, DLE, out);
        out += dle - at;
        if (dle >= stop) {
            break; // no DLE: the frame is open
        }
        *out++ = DLE;
        if (dle + 1 == stop) {
            break; // its next byte has not arrived: the frame is open
        }
        // A DLE pair is one escaped DLE; a DLE before any other byte stays with that byte.
        switch (dle[1]) {
        case ETX:
            end = dle + 1 - bytes;
            *out++ = ETX;
            break;
        case DLE:
            at = dle + 2;
            continue;
        default:
            at = dle + 1;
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
    FMutableData* frame = emptiedForReuse(_lastFrame, room);
    appendFrame(payload, frame);
    return FRef<FMutableData>::retain(frame).autorelease();
}

void BSCTokenizer::appendFrame(FData* payload, FMutableData* frame) {
    std::uint32_t length = payload == nullptr ? 0 : payload->length();
    std::uint32_t start = frame->length();
    frame->appendData(_startFrame.get());
    const std::uint8_t* at = length == 0 ? nullptr : payload->bytes();
    const std::uint8_t* const stop = at + length;
    while (at < stop) {
        // Every DLE goes twice: the first time with the bytes before it, then once more.
        const std::uint8_t* next = findByte(at, stop, DLE);
        const std::uint8_t* end = next < stop ? next + 1 : stop;
        frame->appendBytes(at, std::uint32_t(end - at));
        if (next < stop) {
            frame->appendByte(DLE);
        }
        at = end;
    }
    frame->appendData(_endFrame.get());
    // The sum runs over the escaped payload and DLE ETX.
    frame->appendByte(byteSum(frame->bytes() + start + 2, frame->length() - start - 2));
}

FString* BSCTokenizer::tokenName(int type) {
    // The order must follow the constants from TT_UNKNOWN upwards: TT_MESSAGE is -3, six above -9,
    // and so entry 6.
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
    // The ends of the buffer as pointers: the fuzz build traces every comparison of two numbers, for
    // every token, and none of two pointers.
    const std::uint8_t* bytes = bufferedBytes();
    const std::uint8_t* end = bufferedEnd();
    if (bytes == end) {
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
    if (bytes + 1 == end) {
        return false; // the rest of the token has not arrived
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
    // Inside a frame the payload's DLEs are doubled (and, with escapedFlowControl, DC1 and DC3 are
    // DLE 'A' and DLE 'C'), so any other byte after a DLE is the frame's end (ETX) or shows that the
    // frame is broken: a new frame starts (STX), or the bytes were line noise that looked like a
    // frame start, and the DLE begins the PBX's next control frame. The scan goes on from where an
    // earlier one found the open frame clean, and reads by pointer: the fuzz build traces every
    // comparison of two numbers, and none of two pointers.
    const std::uint8_t* bytes = bufferedBytes();
    std::uint32_t length = bufferedLength();
    const std::uint8_t* at = bytes + _scannedTo;
    const std::uint8_t* const last = bufferedEnd() - 1;
    while (at < last) {
        // Only a DLE with a byte after it can tell anything. Escape pairs often follow each other,
        // and a read often brings one byte: the byte at hand is looked at before memchr is asked.
        if (*at != DLE) {
            at = findByte(at + 1, last, DLE);
            if (at == last) {
                break;
            }
        }
        switch (at[1]) {
        case ESCAPED_DC1:
        case ESCAPED_DC3:
            if (escapedFlowControl) {
                at += 2;
                continue;
            }
            break;
        case DLE:
            at += 2;
            continue;
        case ETX:
            return cutWholeFrame(shortestFrame);
        default:
            break;
        }
        dropBrokenFrame(std::uint32_t(at - bytes));
        return true;
    }
    // A frame that arrives in many reads is scanned once, not once for every read.
    _scannedTo = std::uint32_t(at - bytes);
    // Not parsed for every chunk that adds to it; but not kept for ever either.
    if (length > LONGEST_OPEN_FRAME) {
        reportOverlongFrame();
    }
    return false;
}

bool BSCTokenizer::cutWholeFrame(std::uint32_t shortestFrame) {
    if (bufferedLength() < shortestFrame) {
        return false;
    }
    std::int64_t last = parseMessage(FRAME_BODY);
    // A frame whose end arrived without its checksum stays whole in the buffer.
    if (_tokenType != TT_PENDING) {
        dropFront(std::uint32_t(last + 1));
    }
    return false;
}

FMutableData* BSCTokenizer::prepareWorkMessage() {
    // Unescaping never yields more bytes than it reads.
    _buffers.prepareWork(bufferedLength());
    return _buffers.work();
}

void BSCTokenizer::takeTokenMessage(std::uint32_t skipFront, std::uint32_t dropBack) {
    FMutableData* work = _buffers.work();
    _buffers.setTokenMessage(work->bytes() + skipFront, work->length() - skipFront - dropBack);
}

void BSCTokenizer::traceToken() {
    if (logWrites(_log.get())) {
        _log->log("BSCTokenizer::getNextToken: Token: %s\n", tokenName(_tokenType)->cString());
        if (_tokenType == TT_MESSAGE) {
            _log->log("BSCTokenizer::getNextToken: MSG: %s\n----------------------\n",
                      spacedHexText(tokenMessage(), "NULL"));
        }
    }
}

bool BSCTokenizer::dropInvalidStart(bool atFirstPosition) {
    // Without a log the lines cost not even a call: noise on the line comes here byte by byte.
    bool logged = gLog != nullptr;
    if (logged) {
        const char* buffer = logWrites(gLog) ? spacedHexText(_buffers.input(), "NULL") : "";
        if (atFirstPosition) {
            logAssertion("(ASSERTION FAILED) BSCTokenizer::getNextToken: buffer contains invalid token at "
                         "first position (not NAK and not DLE):\n%s\n",
                         buffer);
        } else {
            logAssertion("(ASSERTION FAILED) BSCTokenizer::getNextToken: buffer contains invalid token at "
                         "second position (not ACK1, ACK0, ENQ or STX):\n%s\n",
                         buffer);
        }
    }
    // A good token behind the bad bytes is kept: only the bytes before it are dropped.
    std::uint32_t next = nextTokenStart(bufferedBytes(), bufferedLength());
    if (next == bufferedLength()) {
        reset();
        return false;
    }
    if (logged) {
        logAssertion("(ASSERTION FAILED) BSCTokenizer::getNextToken: %u bytes dropped, reading on from the "
                     "DLE after them\n",
                     unsigned(next));
    }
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
