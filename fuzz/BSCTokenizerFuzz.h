#pragma once

// Whatever bytes the serial line brings, in whatever chunks, the tokenizer answers with one of
// its defined tokens, every good frame's payload framed again reads back the same, what it keeps
// never outgrows the longest open frame it accepts, and what it keeps is never a broken frame (one
// with a DLE before a byte that is neither escaped payload nor the frame's end): that is dropped
// at once, so that the control frame after it is not held back.

#include "dravel/A6BSCTokenizer.h"
#include "dravel/BSCTokenizer.h"
#include "fuzz/TokenizerFuzzSupport.h"

#include <type_traits>
#include <vector>

namespace tokenizer_fuzz {

inline bool isDefinedToken(int token) {
    switch (token) {
    case BSCTokenizer::TT_ACK1:
    case BSCTokenizer::TT_ACK0:
    case BSCTokenizer::TT_ENQ:
    case BSCTokenizer::TT_NAK:
    case BSCTokenizer::TT_NAKMESSAGE:
    case BSCTokenizer::TT_MESSAGE:
    case BSCTokenizer::TT_PENDING:
        return true;
    default:
        return false;
    }
}

// One tokenizer of a kind for the whole run, reset before each use as a link resets its tokenizer
// for every connection.
template <class Tokenizer> BSCTokenizer* resetTokenizer(int use) {
    static FRef<BSCTokenizer> tokenizers[2] = {FRef<BSCTokenizer>(new Tokenizer()),
                                               FRef<BSCTokenizer>(new Tokenizer())};
    tokenizers[use]->reset();
    return tokenizers[use].get();
}

// The payload framed by one tokenizer is cut back unchanged by another.
template <class Tokenizer> void requireRoundTrip(FData* payload) {
    BSCTokenizer* reader = resetTokenizer<Tokenizer>(1);
    reader->appendData(reader->frameMessage(payload));
    require(reader->getNextToken() == BSCTokenizer::TT_MESSAGE);
    require(reader->tokenMessage()->isEqualToData(payload));
    require(reader->getNextToken() == BSCTokenizer::TT_PENDING);
}

// An open frame kept in the buffer has no DLE but those of escaped payload, up to its end.
inline void requireNoBrokenFrame(const std::vector<std::uint8_t>& buffer, bool escapedFlowControl) {
    if (buffer.size() < 2 || buffer[0] != BSCTokenizer::DLE || buffer[1] != BSCTokenizer::STX) {
        return;
    }
    for (std::size_t i = 2; i + 1 < buffer.size(); ++i) {
        if (buffer[i] != BSCTokenizer::DLE) {
            continue;
        }
        std::uint8_t next = buffer[i + 1];
        if (next == BSCTokenizer::ETX) {
            return; // a whole frame that waits for its checksum
        }
        require(next == BSCTokenizer::DLE || (escapedFlowControl && (next == BSCTokenizer::ESCAPED_DC1 ||
                                                                     next == BSCTokenizer::ESCAPED_DC3)));
        ++i;
    }
}

template <class Tokenizer> int fuzzBSCTokenizer(const std::uint8_t* data, std::size_t size) {
    BSCTokenizer* tokenizer = resetTokenizer<Tokenizer>(0);
    std::size_t appended = 0;
    forEachChunk(data, size, [&](FData* chunk) {
        tokenizer->appendData(chunk);
        appended += chunk->length();
        // Every token but TT_PENDING consumes at least one byte.
        for (std::size_t calls = 0;; ++calls) {
            require(calls <= appended + 1);
            int token = tokenizer->getNextToken();
            require(isDefinedToken(token));
            if (token == BSCTokenizer::TT_MESSAGE) {
                require(tokenizer->tokenMessage() != nullptr);
                requireRoundTrip<Tokenizer>(tokenizer->tokenMessage());
            }
            if (token == BSCTokenizer::TT_PENDING) {
                break;
            }
        }
        // An open frame is kept up to the limit plus the chunk that passed it, no more.
        require(tokenizer->bufferedLength() <= BSCTokenizer::LONGEST_OPEN_FRAME + 64);
    });
    std::vector<std::uint8_t> buffered = bufferedData(tokenizer);
    require(buffered.size() == tokenizer->bufferedLength());
    requireNoBrokenFrame(buffered, std::is_base_of_v<A6BSCTokenizer, Tokenizer>);
    FAutoreleasePool::currentPool()->drain();
    return 0;
}

} // namespace tokenizer_fuzz
