#pragma once

#include "foundation/FData.h"
#include "foundation/FLog.h"
#include "foundation/FRef.h"

#include <cstdint>

class FString;

// Pieces shared by the link tokenizers of both sides.

// True when the log exists and its switch is on: work that only serves a line is skipped otherwise.
// Asked for every token: without a log it costs no call.
inline bool logWrites(FLog* log) {
    return log != nullptr && log->isEnabled();
}

// The spaced hex form of the bytes for a log line (valid until the pool is drained), or
// whenNull when there are none.
const char* spacedHexText(FData* data, const char* whenNull);

// The first byte equal to value in [from, end), or end when there is none (from when from is not
// before end). The tokenizers find their DLEs this way: the bytes between them go at memchr's pace.
// They walk their bytes by pointer: the fuzz build traces every comparison of two numbers, and
// none of two pointers.
const std::uint8_t* findByte(const std::uint8_t* from, const std::uint8_t* end, std::uint8_t value);

// Copies [from, the first byte equal to value or end) to out and answers where it stopped, as
// findByte does: the unescaping loops take the bytes between two DLEs as one block.
const std::uint8_t* copyUpToByte(const std::uint8_t* from, const std::uint8_t* end, std::uint8_t value,
                                 std::uint8_t* out);

// The same up to the first byte equal to one of three values: one pass over the bytes however many
// of them match.
const std::uint8_t* copyUpToAnyByte(const std::uint8_t* from, const std::uint8_t* end, std::uint8_t a,
                                    std::uint8_t b, std::uint8_t c, std::uint8_t* out);

// The checksums of the two serial frame formats over count bytes: their sum modulo 256, and the
// running shift/XOR value, each byte XORed in and the value shifted left by one.
std::uint8_t byteSum(const std::uint8_t* bytes, std::uint32_t count);
std::uint32_t shiftXorChecksum(const std::uint8_t* bytes, std::uint32_t count);

// The message of a token. Its tokenizer refills it for the next token while nobody else holds it.
using TokenMessage = FRefillableData;

// The buffers of a link tokenizer: the bytes received and not yet cut into tokens, the work buffer a
// frame is unescaped into, and the message of the last token cut.
class TokenizerBuffers {
public:
    TokenizerBuffers();

    // The bytes received and not yet cut into tokens. Read for every token: always inlined, as the
    // sanitizers' checks would make the inliner of the fuzz build judge them too costly, and kept
    // as a pointer, which costs their callers no checked pointer arithmetic.
    [[gnu::always_inline]] const std::uint8_t* bytes() const { return _frontBytes; }
    // Just past the last of them.
    [[gnu::always_inline]] const std::uint8_t* end() const { return _endBytes; }
    [[gnu::always_inline]] std::uint32_t length() const { return _input->length() - _front; }
    // The same bytes as one buffer, for a log line or a description.
    FMutableData* input();
    // Null until the first prepareWork: a tokenizer that never unescapes has none.
    FMutableData* work() const { return _work.get(); }
    // Null before the first message and after reset.
    FData* tokenMessage() const { return _tokenMessage.get(); }

    // Appends received bytes. The input grows by doubling: a frame that arrives in many small
    // reads is not copied once for every read.
    void append(FData* bytes);
    // Drops the first count bytes (all of them when count is past the end). Only a mark moves:
    // the bytes left are moved to the front once, when a read does not fit behind them, so that a
    // read of many tokens is not moved once for every token.
    void dropFront(std::uint32_t count);
    // Empties the work buffer with room for at least room bytes.
    void prepareWork(std::uint32_t room);
    // The token message becomes a copy of the bytes. The last one is refilled when nobody else holds
    // it, so that a token costs no allocation; one still held stays as it was.
    void setTokenMessage(const std::uint8_t* bytes, std::uint32_t count);
    // No token message; both buffers empty, their room kept.
    void reset();

    // "Token: <name>\nMessage List: <message or empty>\nBuffer: <input>\n", autoreleased.
    FString* description(FString* tokenName);
    // The input for the "BUFFER BEFORE" trace line: "EMPTY" or its spaced hex form.
    const char* inputBeforeText();

private:
    static constexpr std::uint32_t kWorkStartCapacity = 250;

    // Room behind the bytes kept for count more: they move to the front, and the input grows when
    // that is not enough. Out of line, so that the buffer it may make costs a read that fits
    // nothing.
    [[gnu::noinline]] void makeRoom(std::uint32_t count);
    // Moves the bytes not yet cut to the front of the input.
    void compact();
    // After _front or the input's content changed.
    void frontMoved();

    FRef<FMutableData> _input;
    std::uint32_t _front = 0;                  // where the bytes not yet cut begin in _input
    const std::uint8_t* _frontBytes = nullptr; // the byte at _front
    const std::uint8_t* _endBytes = nullptr;   // just past the last byte of _input
    FRef<FMutableData> _work;
    FRef<TokenMessage> _tokenMessage;
    FRef<TokenMessage> _spareMessage; // the last message, after a reset, if nobody held it
};

// names[type - first] for a type inside the table, "unknown token" otherwise; autoreleased.
FString* tokenNameInTable(int type, int first, const char* const* names, int count);
