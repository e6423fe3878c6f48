#pragma once

// Whatever bytes the serial line brings, in whatever chunks, the tokenizer answers with one of
// its defined tokens, every good frame's payload framed again reads back the same, and what it
// keeps never outgrows the longest open frame it accepts.

#include "dravel/BSCTokenizer.h"
#include "fuzz/TokenizerFuzzSupport.h"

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
    require(bufferedBytes(tokenizer) == tokenizer->bufferedLength());
    FAutoreleasePool::currentPool()->drain();
    return 0;
}

} // namespace tokenizer_fuzz
