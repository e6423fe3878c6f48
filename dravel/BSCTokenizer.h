#pragma once

#include "dravel/TokenizerSupport.h"
#include "foundation/FData.h"
#include "foundation/FObject.h"
#include "foundation/FRef.h"

#include <cstdint>

class FLog;
class FString;

// Frames payloads for the PBX's BSC-style serial link and cuts received bytes into tokens:
// data frames DLE STX ... DLE ETX with an 8-bit sum checksum, and the control frames ACK0, ACK1,
// ENQ and NAK. Feed every chunk read with appendData, then call getNextToken until TT_PENDING.
class BSCTokenizer : public FObject {
public:
    // Token types.
    static constexpr int TT_UNKNOWN = -9;
    static constexpr int TT_ACK1 = -8;
    static constexpr int TT_ACK0 = -7;
    static constexpr int TT_ENQ = -6;
    static constexpr int TT_NAK = -5;
    static constexpr int TT_NAKMESSAGE = -4; // a whole data frame with a wrong checksum
    static constexpr int TT_MESSAGE = -3;    // a good data frame; its payload is tokenMessage()
    static constexpr int TT_PENDING = -2;    // no whole token in the buffer (yet)
    static constexpr int TT_EOF = -1;

    // Control characters of the link.
    static constexpr std::uint8_t STX = 0x02;
    static constexpr std::uint8_t ETX = 0x03;
    static constexpr std::uint8_t ENQ = 0x05;
    static constexpr std::uint8_t DLE = 0x10;
    static constexpr std::uint8_t DC1 = 0x11;
    static constexpr std::uint8_t DC3 = 0x13;
    static constexpr std::uint8_t NAK = 0x15;
    static constexpr std::uint8_t ACK0 = '0';
    static constexpr std::uint8_t ACK1 = '1';
    static constexpr std::uint8_t ESCAPED_DC1 = 'A';
    static constexpr std::uint8_t ESCAPED_DC3 = 'C';

    // The most bytes an unfinished data frame may hold before the buffer is discarded. The PBX
    // fragments its messages far below this, so only a lost DLE ETX gets here.
    static constexpr std::uint32_t LONGEST_OPEN_FRAME = 4096;

    BSCTokenizer();

    FString* className() override;
    // "Token: ...\nMessage List: ...\nBuffer: ...\n"
    FString* description() override;

    // Virtual slots in this order, after the ones of FObject.

    // Parses a data frame whose DLE STX ends just before start and sets the token type. Answers
    // the index of the frame's last checksum byte, or -1 while the frame has no end yet.
    virtual std::int64_t parseMessage(std::uint32_t start);
    virtual void appendData(FData* bytes);
    // Cuts at most one token from the front of the buffer.
    virtual int getNextToken();
    // The payload of the last TT_MESSAGE; null before the first one.
    virtual FData* tokenMessage();
    // The whole frame for a payload (null: empty), autoreleased.
    virtual FData* frameMessage(FData* payload);
    virtual FString* tokenName(int type);
    virtual void reset();
    // The log for the trace lines; none until set.
    virtual void setLog(FLog* log);
    virtual FData* emptyFrame();
    // Appends the whole frame for a payload (null: empty) to frame, which should have room for
    // twice the payload and 8 bytes: frameMessage without a new buffer.
    virtual void appendFrame(FData* payload, FMutableData* frame);

    FData* ack0Frame() { return _ack0Frame.get(); }
    FData* ack1Frame() { return _ack1Frame.get(); }
    FData* enqFrame() { return _enqFrame.get(); }
    FData* nakFrame() { return _nakFrame.get(); }
    // The bytes received and not yet cut into tokens.
    [[gnu::always_inline]] std::uint32_t bufferedLength() const { return _buffers.length(); }
    [[gnu::always_inline]] const std::uint8_t* bufferedBytes() const { return _buffers.bytes(); }
    [[gnu::always_inline]] const std::uint8_t* bufferedEnd() const { return _buffers.end(); }

protected:
    ~BSCTokenizer() override = default;

    // Steps common to both frame formats: cuts a control frame or lets parseMessage judge a data
    // frame of at least shortestFrame bytes, and consumes what it recognised. An open frame that
    // turns out broken (a DLE before a byte that is neither payload nor its end) is dropped up to
    // that DLE, and the token after it is cut. escapedFlowControl: DLE 'A' and DLE 'C' are payload.
    int cutToken(std::uint32_t shortestFrame, bool escapedFlowControl);
    // Empties the work buffer with room for every byte kept (a frame in them unescapes into less),
    // and answers it.
    FMutableData* prepareWorkMessage();
    // tokenMessage = the work buffer without skipFront bytes at the front and dropBack at the end.
    void takeTokenMessage(std::uint32_t skipFront, std::uint32_t dropBack);
    // Writes the trace lines of the token and answers its type. Asked for every token: without a
    // log it costs no call.
    int reportToken() {
        if (_log) {
            traceToken();
        }
        return _tokenType;
    }

    std::int32_t _tokenType = TT_PENDING;
    TokenizerBuffers _buffers; // the token message, the input and the work message
    FRef<FLog> _log;

    FRef<FData> _ack0Frame;
    FRef<FData> _ack1Frame;
    FRef<FData> _startFrame;
    FRef<FData> _endFrame;
    FRef<FData> _enqFrame;
    FRef<FData> _nakFrame;
    FRef<FData> _emptyFrame;
    // The last frame made by frameMessage.
    FRef<FMutableData> _lastFrame;

private:
    // Bytes that start no token: a line, then they are dropped up to the next token's DLE (true:
    // read again) or, when there is none, the buffer is reset (TT_PENDING).
    bool dropInvalidStart(bool atFirstPosition);
    void reportOverlongFrame();
    // One round of cutToken, which sets the token type. True when bytes before a token were dropped
    // instead and the buffer is to be read again from its new front. The rounds answer a flag, not
    // a type: the fuzz build traces every comparison of two numbers, once for every token.
    bool cutFrontToken(std::uint32_t shortestFrame, bool escapedFlowControl);
    // A control frame of length bytes at the front: consumed, its type set (false: not read again).
    bool cutControlFrame(int type, std::uint32_t length);
    // The data frame that starts at the front: judged once whole, dropped when broken (true).
    bool cutDataFrame(std::uint32_t shortestFrame, bool escapedFlowControl);
    // The data frame at the front, whose DLE ETX has arrived: judged once its checksum has too.
    bool cutWholeFrame(std::uint32_t shortestFrame);
    // The trace lines of the token, when the log writes them.
    void traceToken();
    // Drops the broken frame before the DLE at index dle, with a line.
    void dropBrokenFrame(std::uint32_t dle);
    // Drops the first count bytes of the buffer; the open frame is scanned afresh.
    void dropFront(std::uint32_t count);

    // Where a frame's body begins, after its DLE STX.
    static constexpr std::uint32_t FRAME_BODY = 2;
    // How far the open frame at the front of the buffer holds nothing but payload (FRAME_BODY: not
    // scanned yet).
    std::uint32_t _scannedTo = FRAME_BODY;
};
