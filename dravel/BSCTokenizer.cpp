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
    std::uint32_t i = from;
    while (i + 1 < length) {
        // Only a DLE with a byte after it can tell anything; the bytes between go at memchr's pace.
        const void* dle = std::memchr(bytes + i, BSCTokenizer::DLE, length - 1 - i);
        if (dle == nullptr) {
            return {FrameScan::open, length - 1};
        }
        i = std::uint32_t(static_cast<const std::uint8_t*>(dle) - bytes);
        std::uint8_t next = bytes[i + 1];
        bool escape =
            next == BSCTokenizer::DLE ||
            (escapedFlowControl && (next == BSCTokenizer::ESCAPED_DC1 || next == BSCTokenizer::ESCAPED_DC3));
        if (escape) {
            i += 2;
            continue;
        }
        return {next == BSCTokenizer::ETX ? FrameScan::end : FrameScan::broken, i};
    }
    return {FrameScan::open, i};
}

bool startsToken(std::uint8_t afterDle) {
    return afterDle == BSCTokenizer::STX || afterDle == BSCTokenizer::ACK0 ||
           afterDle == BSCTokenizer::ACK1 || afterDle == BSCTokenizer::ENQ;
}

// Where reading can go on after bytes that start no token: the next DLE STX, ACK0, ACK1 or ENQ,
// or a DLE at the very end whose second byte has not arrived yet; length when there is none.
std::uint32_t nextTokenStart(const std::uint8_t* bytes, std::uint32_t length) {
    for (std::uint32_t i = 1; i < length; ++i) {
        if (bytes[i] == BSCTokenizer::DLE && (i + 1 == length || startsToken(bytes[i + 1]))) {
            return i;
        }
    }
    return length;
}

} // namespace

BSCTokenizer::BSCTokenizer()
    : _buffer(new FMutableData()), _workMessage(new FMutableData()), _ack0Frame(constantFrame({DLE, ACK0})),
      _ack1Frame(constantFrame({DLE, ACK1})), _startFrame(constantFrame({DLE, STX})),
      _endFrame(constantFrame({DLE, ETX})), _enqFrame(constantFrame({DLE, ENQ})),
      _nakFrame(constantFrame({NAK})), _emptyFrame(constantFrame({DLE, STX, DLE, ETX, DLE + ETX})) {
    _workMessage->setCapacity(250);
}

FString* BSCTokenizer::className() {
    return checkedClassName("BSCTokenizer");
}

FString* BSCTokenizer::description() {
    if (!isValid()) {
        return FObject::description();
    }
    return tokenizerDescription(tokenName(_tokenType), _tokenMessage.get(), _buffer.get());
}

std::int64_t BSCTokenizer::parseMessage(std::uint32_t start) {
    prepareWorkMessage(start);
    const std::uint8_t* bytes = _buffer->bytes();
    std::uint32_t length = _buffer->length();
    std::uint8_t sum = 0;
    std::uint32_t run = 0; // consecutive DLEs: an even run is escaped payload, an odd one a DLE
    std::int64_t end = -1;
    for (std::uint32_t i = start; end < 0 && i < length; ++i) {
        std::uint8_t byte = bytes[i];
        sum = std::uint8_t(sum + byte);
        if (byte == ETX) {
            if (run % 2 == 1) {
                end = i;
            }
            _workMessage->appendByte(ETX);
            run = 0;
        } else if (byte == DLE) {
            ++run;
            if (run % 2 == 1) {
                _workMessage->appendByte(DLE);
            }
        } else {
            _workMessage->appendByte(byte);
            run = 0;
        }
    }
    if (end < 0) {
        _tokenType = TT_PENDING;
        return -1;
    }
    std::int64_t checksumIndex = end + 1;
    if (checksumIndex >= length) {
        _tokenType = TT_PENDING;
        return checksumIndex;
    }
    std::uint8_t transmitted = bytes[checksumIndex];
    _workMessage->appendByte(transmitted);
    if (transmitted == sum) {
        _tokenType = TT_MESSAGE;
    } else {
        if (logWrites(gLog)) {
            gLog->log(
                "(ASSERTION FAILED) BSCTokenizer::getNextToken: Wrong checksum for message in buffer.\n "
                "Calculated:%.2x\nTransmitted: %.2x\nMessage extracted: %s\nBuffer: %s\n",
                unsigned(sum), unsigned(transmitted), spacedHexText(_workMessage.get(), "NULL"),
                spacedHexText(_buffer.get(), "NULL"));
        }
        _tokenType = TT_NAKMESSAGE;
    }
    return checksumIndex;
}

void BSCTokenizer::appendData(FData* bytes) {
    if (logWrites(_log.get())) {
        _log->log("BSCTokenizer::appendData: BUFFER BEFORE: %s\n", bufferBeforeText(_buffer.get()));
        _log->log("BSCTokenizer::appendData: R: %s\n", spacedHexText(bytes, "NULL"));
    }
    appendReceived(_buffer, bytes);
}

int BSCTokenizer::getNextToken() {
    if (cutToken(5, false) == TT_MESSAGE) {
        takeTokenMessage(0, 3); // DLE ETX and the checksum
    }
    return reportToken();
}

FData* BSCTokenizer::tokenMessage() {
    return _tokenMessage.get();
}

FData* BSCTokenizer::frameMessage(FData* payload) {
    std::uint32_t length = payload == nullptr ? 0 : payload->length();
    FRef<FMutableData> frame(new FMutableData());
    frame->setCapacity(2 * length + 5);
    frame->appendData(_startFrame.get());
    std::uint8_t sum = DLE + ETX;
    for (std::uint32_t i = 0; i < length; ++i) {
        std::uint8_t byte = payload->bytes()[i];
        frame->appendByte(byte);
        sum = std::uint8_t(sum + byte);
        if (byte == DLE) {
            frame->appendByte(DLE);
            sum = std::uint8_t(sum + DLE);
        }
    }
    frame->appendData(_endFrame.get());
    frame->appendByte(sum);
    return frame.autorelease();
}

FString* BSCTokenizer::tokenName(int type) {
    static const char* const names[] = {"TT_UNKNOWN",    "TT_ACK1",    "TT_ACK0",    "TT_ENQ", "TT_NAK",
                                        "TT_NAKMESSAGE", "TT_MESSAGE", "TT_PENDING", "TT_EOF"};
    return tokenNameInTable(type, TT_UNKNOWN, names, int(std::size(names)));
}

void BSCTokenizer::reset() {
    _tokenType = TT_PENDING;
    _tokenMessage.reset();
    _buffer->setLength(0);
    _workMessage->setLength(0);
    _scannedTo = 0;
}

void BSCTokenizer::setLog(FLog* log) {
    _log = FRef<FLog>::retain(log);
}

FData* BSCTokenizer::emptyFrame() {
    return _emptyFrame.get();
}

int BSCTokenizer::cutToken(std::uint32_t shortestFrame, bool escapedFlowControl) {
    // A broken frame is dropped and what follows it read at once: the PBX waits for its answer.
    int type = cutFrontToken(shortestFrame, escapedFlowControl);
    while (type == TT_UNKNOWN) {
        type = cutFrontToken(shortestFrame, escapedFlowControl);
    }
    return type;
}

int BSCTokenizer::cutFrontToken(std::uint32_t shortestFrame, bool escapedFlowControl) {
    _tokenType = TT_PENDING;
    std::int64_t consumed = -1;
    const std::uint8_t* bytes = _buffer->bytes();
    std::uint32_t length = _buffer->length();
    if (length == 0) {
        if (logWrites(_log.get())) {
            _log->log("BSCTokenizer::getNextToken buffer is empty\n");
        }
        return _tokenType;
    }
    if (bytes[0] == NAK) {
        _tokenType = TT_NAK;
        consumed = 0;
    } else if (bytes[0] != DLE) {
        return dropInvalidStart(true);
    } else if (length < 2) {
        return _tokenType;
    } else {
        switch (bytes[1]) {
        case STX: {
            FrameScan scan =
                scanOpenFrame(bytes, length, _scannedTo > 2 ? _scannedTo : 2, escapedFlowControl);
            if (scan.kind == FrameScan::broken) {
                dropBrokenFrame(scan.at);
                return TT_UNKNOWN;
            }
            if (scan.kind == FrameScan::open) {
                // A frame that arrives in many reads is scanned once, not once for every read.
                _scannedTo = scan.at;
                // Not parsed for every chunk that adds to it; but not kept for ever either.
                if (length > LONGEST_OPEN_FRAME) {
                    reportOverlongFrame();
                }
                return _tokenType;
            }
            if (length < shortestFrame) {
                return _tokenType;
            }
            consumed = parseMessage(2);
            break;
        }
        case ENQ:
            _tokenType = TT_ENQ;
            consumed = 1;
            break;
        case ACK0:
            _tokenType = TT_ACK0;
            consumed = 1;
            break;
        case ACK1:
            _tokenType = TT_ACK1;
            consumed = 1;
            break;
        default:
            return dropInvalidStart(false);
        }
    }
    // A frame whose end arrived without its checksum stays whole in the buffer.
    if (_tokenType != TT_PENDING) {
        dropFront(std::uint32_t(consumed + 1));
    }
    return _tokenType;
}

void BSCTokenizer::prepareWorkMessage(std::uint32_t start) {
    // Unescaping never yields more bytes than it reads.
    std::uint32_t room = _buffer->length() > start ? _buffer->length() - start : 0;
    if (room > _workMessage->capacity()) {
        _workMessage->setCapacity(grownCapacity(_workMessage->capacity(), room));
    } else {
        _workMessage->setLength(0);
    }
}

void BSCTokenizer::takeTokenMessage(std::uint32_t skipFront, std::uint32_t dropBack) {
    _tokenMessage.reset(
        new FData(_workMessage->bytes() + skipFront, _workMessage->length() - skipFront - dropBack));
}

int BSCTokenizer::reportToken() {
    if (logWrites(_log.get())) {
        _log->log("BSCTokenizer::getNextToken: Token: %s\n", tokenName(_tokenType)->cString());
        if (_tokenType == TT_MESSAGE) {
            _log->log("BSCTokenizer::getNextToken: MSG: %s\n----------------------\n",
                      spacedHexText(_tokenMessage.get(), "NULL"));
        }
    }
    return _tokenType;
}

int BSCTokenizer::dropInvalidStart(bool atFirstPosition) {
    const char* buffer = logWrites(gLog) ? spacedHexText(_buffer.get(), "NULL") : "";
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
    std::uint32_t next = nextTokenStart(_buffer->bytes(), _buffer->length());
    if (next == _buffer->length()) {
        reset();
        return _tokenType;
    }
    logAssertion("(ASSERTION FAILED) BSCTokenizer::getNextToken: %u bytes dropped, reading on from the DLE "
                 "after them\n",
                 unsigned(next));
    dropFront(next);
    return TT_UNKNOWN;
}

void BSCTokenizer::dropBrokenFrame(std::uint32_t dle) {
    if (logWrites(gLog)) {
        std::uint8_t next = _buffer->bytes()[dle + 1];
        FRef<FData> dropped(new FData(_buffer->bytes(), dle));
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
    dropLeadingBytes(_buffer.get(), count);
    _scannedTo = 0;
}

void BSCTokenizer::reportOverlongFrame() {
    if (logWrites(gLog)) {
        gLog->log("(ASSERTION FAILED) BSCTokenizer::getNextToken: no end of frame within %u bytes, buffer "
                  "discarded:\n%s\n",
                  unsigned(LONGEST_OPEN_FRAME), spacedHexText(_buffer.get(), "NULL"));
    }
    // Without it the buffer would grow with every byte the line brings.
    reset();
}
