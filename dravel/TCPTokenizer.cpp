/*
 * Cuts a client's byte stream into LAN messages. Received chunks are appended to an input buffer,
 * and each request for a token removes at most one complete message from its front, so a caller
 * asks again until nothing complete is left. A partial message stays buffered for the next chunk,
 * while an unknown first byte empties the buffer.
 */
#include "dravel/TCPTokenizer.h"

#include "dravel/TokenizerSupport.h"
#include "foundation/FLog.h"
#include "foundation/FString.h"

#include <iterator>

TCPTokenizer::TCPTokenizer() = default;

FString* TCPTokenizer::className() {
    return checkedClassName("TCPTokenizer");
}

FString* TCPTokenizer::description() {
    if (!isValid()) {
        return FObject::description();
    }
    return _buffers.description(tokenName(_tokenType));
}

void TCPTokenizer::appendData(FData* bytes) {
    if (logWrites(_log.get())) {
        _log->log("TCPTokenizer::appendData: BUFFER BEFORE: %s\n", _buffers.inputBeforeText());
        _log->log("TCPTokenizer:::appendData R: %s\n", spacedHexText(bytes, "NULL"));
    }
    _buffers.append(bytes);
}

int TCPTokenizer::getNextToken() {
    // Pending is the answer unless cutMessage finds a whole message; its early returns rely on
    // this.
    _tokenType = TT_PENDING;
    cutMessage();
    if (logWrites(_log.get())) {
        _log->log("TCPTokenizer::getNextToken: Token: %s\n", tokenName(_tokenType)->cString());
        if (_tokenType == TT_MESSAGE) {
            _log->log("TCPTokenizer::getNextToken: MSG: %s\n----------------------\n",
                      spacedHexText(tokenMessage(), "NULL"));
        }
    }
    return _tokenType;
}

FString* TCPTokenizer::tokenName(int type) {
    static const char* const names[] = {"TT_EOF", "TT_PENDING", "TT_MESSAGE", "TT_NAKMESSAGE", "TT_UNKNOWN"};
    return tokenNameInTable(type, TT_EOF, names, int(std::size(names)));
}

void TCPTokenizer::reset() {
    _tokenType = TT_PENDING;
    _buffers.reset();
}

void TCPTokenizer::setLog(FLog* log) {
    _log = FRef<FLog>::retain(log);
}

void TCPTokenizer::cutMessage() {
    const std::uint8_t* bytes = bufferedBytes();
    std::uint32_t length = bufferedLength();
    if (length < 2) {
        return;
    }
    std::uint32_t total = 0;
    std::uint32_t header = 0; // bytes in front of the message that are not passed on
    if (bytes[0] == LAYER5_MESSAGE) {
        if (length < 3) {
            return;
        }
        // 26 01 02 AA BB gives 2 + 3 = 5, and all five bytes become the message.
        total = bytes[2] + 3u;
    } else if (bytes[0] == RAW_MESSAGE) {
        // 00 02 AA BB gives 2 + 2 = 4; without the two header bytes the message is AA BB.
        total = bytes[1] + 2u;
        header = 2;
    } else {
        // Without a known first byte no length can be read, so everything buffered is discarded,
        // later messages included.
        if (logWrites(gLog)) {
            gLog->log(
                "(ASSERTION FAILED) TCPTokenizer::getNextToken: buffer does not contain valid characther at "
                "first position:\n%s\n",
                spacedHexText(_buffers.input(), "NULL"));
        }
        // The connection stays; reception goes on with the next bytes.
        reset();
        return;
    }
    if (length < total) {
        return;
    }
    _tokenType = TT_MESSAGE;
    // Taken straight from the input: a message needs no unescaping.
    _buffers.setTokenMessage(bytes + header, total - header);
    // Dropped after the copy, because bytes points into the input.
    _buffers.dropFront(total);
}
