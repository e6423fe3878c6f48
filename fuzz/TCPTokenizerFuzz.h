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

// Feeds the stream in its reads to the tokenizer, checks what it keeps and calls visit(message)
// for every message cut.
template <class Visit> void forEachLanMessage(View stream, const Cuts& cuts, Visit visit) {
    TCPTokenizer* tokenizer = resetLanTokenizer();
    std::size_t arrived = 0;
    cuts.forEachRead(stream, [&](FData* read) {
        tokenizer->appendData(read);
        arrived += read->length();
        int token;
        while ((token = tokenizer->getNextToken()) == TCPTokenizer::TT_MESSAGE) {
            FData* message = tokenizer->tokenMessage();
            require(message != nullptr && message->length() <= kLongestLanMessage,
                    "a LAN message fits its length byte");
            visit(message);
        }
        require(token == TCPTokenizer::TT_PENDING, "only TT_MESSAGE and TT_PENDING");
        std::size_t kept = tokenizer->bufferedLength();
        require(kept < kLongestLanMessage, "less than one LAN message kept");
        require(std::equal(stream.begin() + std::ptrdiff_t(arrived - kept),
                           stream.begin() + std::ptrdiff_t(arrived), tokenizer->bufferedBytes()),
                "the LAN tokenizer keeps the end of what arrived");
    });
}

inline void checkLanMessages(ScriptReader& script) {
    Cuts cuts(script);
    // Kept from input to input with their room: only the contents are of this input.
    static Bytes stream;
    static Bytes expected;                // the messages as they come out, one after the other
    static std::vector<std::size_t> ends; // where each of them ends in expected
    stream.clear();
    expected.clear();
    ends.clear();
    while (!script.atEnd()) {
        bool layer5 = script.byte() & 1;
        std::uint8_t flag = script.byte();
        View data = script.view(script.byte());
        const std::uint8_t layer5Header[] = {TCPTokenizer::LAYER5_MESSAGE, flag, std::uint8_t(data.size())};
        const std::uint8_t rawHeader[] = {TCPTokenizer::RAW_MESSAGE, std::uint8_t(data.size())};
        View header = layer5 ? View(layer5Header) : View(rawHeader);
        stream.insert(stream.end(), header.begin(), header.end());
        stream.insert(stream.end(), data.begin(), data.end());
        if (layer5) {
            expected.insert(expected.end(), header.begin(), header.end());
        }
        expected.insert(expected.end(), data.begin(), data.end());
        ends.push_back(expected.size());
    }
    std::size_t taken = 0;
    forEachLanMessage(stream, cuts, [&](FData* message) {
        std::size_t begin = taken == 0 ? 0 : ends[taken - 1];
        require(taken < ends.size() && sameBytes(message, View(expected).subspan(begin, ends[taken] - begin)),
                "LAN messages come out unchanged, once, in order");
        ++taken;
    });
    require(taken == ends.size(), "LAN messages come out unchanged, once, in order");
}

inline int fuzzTCPTokenizer(const std::uint8_t* data, std::size_t size) {
    ScriptReader script(data, size);
    if (script.byte() % 2 == 0) {
        Cuts cuts(script);
        forEachLanMessage(script.view(script.restSize()), cuts, [](FData*) {});
    } else {
        checkLanMessages(script);
    }
    resetLanTokenizer(); // nothing of the input outlives it
    FAutoreleasePool::currentPool()->drain();
    return 0;
}

} // namespace tokenizer_fuzz
