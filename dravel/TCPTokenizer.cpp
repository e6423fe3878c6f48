/*
 * Turns a byte stream without message boundaries into single messages. Received bytes collect in
 * one buffer; a request for a token looks at its front, works out the full size from the length
 * byte and, once that many bytes are there, copies the message out and removes it. A message split
 * over several reads stays buffered until its rest arrives.
 */
#include "dravel/TCPTokenizer.h"

#include "foundation/FLog.h"
#include "dravel/TokenizerSupport.h"
#include "foundation/FString.h"

#include <iterator>

TCPTokenizer::TCPTokenizer() : _buffer(new FMutableData()), _workMessage(new FMutableData()) {
    _workMessage->setCapacity(250);
}

FString* TCPTokenizer::className() {
    return checkedClassName("TCPTokenizer");
}

FString* TCPTokenizer::description() {
    if (!isValid()) {
        return FObject::description();
    }
    return tokenizerDescription(tokenName(_tokenType), _tokenMessage.get(), _buffer.get());
}

void TCPTokenizer::appendData(FData* bytes) {
    if (logWrites(_log.get())) {
        _log->log("TCPTokenizer::appendData: BUFFER BEFORE: %s\n", bufferBeforeText(_buffer.get()));
        _log->log("TCPTokenizer:::appendData R: %s\n", spacedHexText(bytes, "NULL"));
    }
    appendReceived(_buffer, bytes);
}

// On TT_PENDING the message of an earlier call stays in _tokenMessage, so the returned type
// decides whether tokenMessage is new.
int TCPTokenizer::getNextToken() {
    _workMessage->setLength(0);
    _tokenType = TT_PENDING;
    cutMessage();
    if (logWrites(_log.get())) {
        _log->log("TCPTokenizer::getNextToken: Token: %s\n", tokenName(_tokenType)->cString());
        if (_tokenType == TT_MESSAGE) {
            _log->log("TCPTokenizer::getNextToken: MSG: %s\n----------------------\n",
                      spacedHexText(_tokenMessage.get(), "NULL"));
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
    _tokenMessage.reset();
    _buffer->setLength(0);
    _workMessage->setLength(0);
}

void TCPTokenizer::setLog(FLog* log) {
    _log = FRef<FLog>::retain(log);
}

void TCPTokenizer::cutMessage() {
    const std::uint8_t* bytes = _buffer->bytes();
    std::uint32_t length = _buffer->length();
    if (length < 2) {
        return;
    }
    std::uint32_t total = 0;
    std::uint32_t header = 0; // bytes in front of the message that are not passed on
    // 26 01 03 AA BB CC gives total 6, and all six bytes are passed on; 00 02 AA BB gives total 4
    // and header 2, so AA BB is passed on.
    if (bytes[0] == LAYER5_MESSAGE) {
        if (length < 3) {
            return;
        }
        total = bytes[2] + 3u;
    } else if (bytes[0] == RAW_MESSAGE) {
        total = bytes[1] + 2u;
        header = 2;
    } else {
        if (logWrites(gLog)) {
            gLog->log(
                "(ASSERTION FAILED) TCPTokenizer::getNextToken: buffer does not contain valid characther at "
                "first position:\n%s\n",
                spacedHexText(_buffer.get(), "NULL"));
        }
        // The connection stays; reception goes on with the next bytes.
        reset();
        return;
    }
    // The token type is still TT_PENDING here, and the partial message stays in the buffer for the
    // next chunk.
    if (length < total) {
        return;
    }
    _tokenType = TT_MESSAGE;
    _workMessage->appendBytes(bytes + header, total - header);
    // This shifts the buffer that bytes points into, so the copy above has to come first.
    dropLeadingBytes(_buffer.get(), total);
    _tokenMessage.reset(new FData(_workMessage->bytes(), _workMessage->length()));
}
