#pragma once

#include "dravel/TokenizerSupport.h"
#include "foundation/FData.h"
#include "foundation/FObject.h"
#include "foundation/FRef.h"

#include <cstdint>

class FLog;
class FString;

// Cuts the LAN messages of the CSTA server from the TCP byte stream: a layer-5 message
// ('&', flag/index, length L, L bytes) is cut whole with its header, a raw message (00, length L,
// L bytes) as its payload alone. Feed every chunk read with appendData, then call getNextToken
// until TT_PENDING.
class TCPTokenizer : public FObject {
public:
    // Token types (other values than those of the serial link's tokenizers).
    static constexpr int TT_EOF = 12;
    static constexpr int TT_PENDING = 13;
    static constexpr int TT_MESSAGE = 14;
    static constexpr int TT_NAKMESSAGE = 15;
    static constexpr int TT_UNKNOWN = 16;

    // First bytes of the two message forms.
    static constexpr std::uint8_t LAYER5_MESSAGE = 0x26;
    static constexpr std::uint8_t RAW_MESSAGE = 0x00;

    TCPTokenizer();

    FString* className() override;
    // "Token: ...\nMessage List: ...\nBuffer: ...\n"
    FString* description() override;

    void appendData(FData* bytes);
    // Cuts at most one message from the front of the buffer: TT_MESSAGE or TT_PENDING.
    int getNextToken();
    // The last message cut; null before the first one.
    FData* tokenMessage() { return _buffers.tokenMessage(); }
    FString* tokenName(int type);
    void reset();
    // The bytes received and not yet cut into messages.
    std::uint32_t bufferedLength() const { return _buffers.length(); }
    const std::uint8_t* bufferedBytes() const { return _buffers.bytes(); }
    // The log for the trace lines; none until set.
    void setLog(FLog* log);

protected:
    ~TCPTokenizer() override = default;

private:
    void cutMessage();

    std::int32_t _tokenType = TT_PENDING;
    TokenizerBuffers _buffers;
    FRef<FLog> _log;
};
