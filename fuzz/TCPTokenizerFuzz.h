#pragma once

// The LAN tokenizer against the two message forms. The first byte of an input picks the check:
// - any bytes in any reads: only TT_MESSAGE and TT_PENDING, no message longer than a length
//   byte allows, less than one message kept once it has cut what it can, and what it keeps is
//   the end of what arrived;
// - a sequence of layer-5 and raw messages cut into reads anywhere: the messages come out
//   unchanged (a layer-5 message with its header, a raw one as its payload), once, in order.

#include "dravel/TCPTokenizer.h"
#include "fuzz/TokenizerFuzzSupport.h"

namespace tokenizer_fuzz {

// A layer-5 message with its header: 3 + 255 bytes.
constexpr std::size_t kLongestLanMessage = 258;

// One tokenizer for the whole run, reset for every input as a link resets it for every connection.
inline TCPTokenizer* resetLanTokenizer() {
    static FRef<TCPTokenizer> tokenizer(new TCPTokenizer());
    tokenizer->reset();
    return tokenizer.get();
}

FUZZ_CHECKER inline std::vector<Bytes> lanMessagesOf(const Bytes& stream, const Cuts& cuts) {
    TCPTokenizer* tokenizer = resetLanTokenizer();
    std::vector<Bytes> messages;
    std::size_t arrived = 0;
    cuts.forEachRead(stream, [&](FData* read) FUZZ_CHECKER {
        tokenizer->appendData(read);
        arrived += read->length();
        int token;
        while ((token = tokenizer->getNextToken()) == TCPTokenizer::TT_MESSAGE) {
            FData* message = tokenizer->tokenMessage();
            require(message != nullptr && message->length() <= kLongestLanMessage,
                    "a LAN message fits its length byte");
            messages.push_back(bytesOf(message));
        }
        require(token == TCPTokenizer::TT_PENDING, "only TT_MESSAGE and TT_PENDING");
        std::size_t kept = tokenizer->bufferedLength();
        require(kept < kLongestLanMessage, "less than one LAN message kept");
        require(std::equal(stream.begin() + std::ptrdiff_t(arrived - kept),
                           stream.begin() + std::ptrdiff_t(arrived), tokenizer->bufferedBytes()),
                "the LAN tokenizer keeps the end of what arrived");
    });
    return messages;
}

FUZZ_CHECKER inline void checkLanMessages(ScriptReader& script) {
    Cuts cuts(script);
    Bytes stream;
    std::vector<Bytes> expected;
    while (!script.atEnd()) {
        bool layer5 = script.byte() & 1;
        std::uint8_t flag = script.byte();
        Bytes data = script.bytes(script.byte());
        Bytes header = layer5 ? Bytes{TCPTokenizer::LAYER5_MESSAGE, flag, std::uint8_t(data.size())}
                              : Bytes{TCPTokenizer::RAW_MESSAGE, std::uint8_t(data.size())};
        stream.insert(stream.end(), header.begin(), header.end());
        stream.insert(stream.end(), data.begin(), data.end());
        if (layer5) {
            data.insert(data.begin(), header.begin(), header.end());
        }
        expected.push_back(data);
    }
    require(lanMessagesOf(stream, cuts) == expected, "LAN messages come out unchanged, once, in order");
}

FUZZ_CHECKER inline int fuzzTCPTokenizer(const std::uint8_t* data, std::size_t size) {
    ScriptReader script(data, size);
    if (script.byte() % 2 == 0) {
        Cuts cuts(script);
        lanMessagesOf(script.bytes(script.restSize()), cuts);
    } else {
        checkLanMessages(script);
    }
    resetLanTokenizer(); // nothing of the input outlives it
    FAutoreleasePool::currentPool()->drain();
    return 0;
}

} // namespace tokenizer_fuzz
