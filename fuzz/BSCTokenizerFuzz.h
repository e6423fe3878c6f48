#pragma once

// The serial link's tokenizers against the frame format. The first byte of an input picks the
// check:
// - any bytes in any reads: every token, every payload and every byte kept is what the reference
//   decoder gives, every token is a defined one, each good payload framed again reads back the
//   same, what is kept never outgrows the longest open frame and never holds a broken frame;
// - a script of payloads framed with frameMessage, control frames and line noise (noise that
//   opens a frame, noise before a frame or control frame, noise at the end of a read), cut into
//   reads anywhere: the tokens are those of the script, each payload once, in order;
// - one frame with one byte changed: it never comes out as a good message with other content,
//   unless the change leaves the checksum as it was.

#include "dravel/A6BSCTokenizer.h"
#include "dravel/BSCTokenizer.h"
#include "fuzz/ReferenceBSCDecoder.h"
#include "fuzz/TokenizerFuzzSupport.h"

#include <type_traits>

namespace tokenizer_fuzz {

FUZZ_CHECKER inline bool isDefinedToken(int token) {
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

template <class Tokenizer> constexpr bool kShiftXor = std::is_base_of_v<A6BSCTokenizer, Tokenizer>;

template <class Tokenizer> FUZZ_CHECKER FData* frameOf(const Bytes& payload) {
    return resetTokenizer<Tokenizer>(1)->frameMessage(scratchDataOf(payload));
}

// The payload framed by one tokenizer is cut back unchanged by another.
template <class Tokenizer> FUZZ_CHECKER void requireRoundTrip(FData* payload) {
    BSCTokenizer* reader = resetTokenizer<Tokenizer>(1);
    reader->appendData(reader->frameMessage(payload));
    require(reader->getNextToken() == BSCTokenizer::TT_MESSAGE, "a framed payload reads back");
    require(reader->tokenMessage()->isEqualToData(payload), "a framed payload reads back the same");
    require(reader->getNextToken() == BSCTokenizer::TT_PENDING, "a framed payload is one token");
}

// An open frame kept in the buffer has no DLE but those of escaped payload, up to its end.
FUZZ_CHECKER inline void requireNoBrokenFrame(const Bytes& buffer, bool escapedFlowControl) {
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
                                                                     next == BSCTokenizer::ESCAPED_DC3)),
                "no broken frame is kept");
        ++i;
    }
}

// Feeds the stream in its reads to the tokenizer and the reference decoder together, holds each
// token against the reference's and answers the tokens.
template <class Tokenizer> FUZZ_CHECKER std::vector<Token> tokensOf(const Bytes& stream, const Cuts& cuts) {
    BSCTokenizer* tokenizer = resetTokenizer<Tokenizer>(0);
    ReferenceBSCDecoder reference(stream, kShiftXor<Tokenizer>);
    std::vector<Token> tokens;
    tokens.reserve(64);
    cuts.forEachRead(stream, [&](FData* read) FUZZ_CHECKER {
        tokenizer->appendData(read);
        reference.arrive(read->length());
        for (;;) {
            int type = tokenizer->getNextToken();
            require(isDefinedToken(type), "only defined tokens");
            Token expected = reference.next();
            require(type == expected.type, "the reference's token");
            require(tokenizer->bufferedLength() == reference.bufferedLength(), "the reference's bytes kept");
            if (type == BSCTokenizer::TT_MESSAGE) {
                require(sameBytes(tokenizer->tokenMessage(), expected.payload), "the reference's payload");
            }
            if (type == BSCTokenizer::TT_PENDING) {
                break;
            }
            tokens.push_back(std::move(expected));
        }
        // An open frame is kept up to the limit plus the read that passed it, no more.
        require(tokenizer->bufferedLength() <= BSCTokenizer::LONGEST_OPEN_FRAME + 64,
                "the buffer is bounded");
    });
    // Both keep the end of what arrived, so the same count is the same bytes; shown once.
    Bytes kept = reference.buffered();
    require(std::equal(kept.begin(), kept.end(), tokenizer->bufferedBytes()), "the reference's bytes kept");
    requireNoBrokenFrame(kept, kShiftXor<Tokenizer>);
    return tokens;
}

template <class Tokenizer> FUZZ_CHECKER void checkAnyBytes(ScriptReader& script) {
    Cuts cuts(script);
    Bytes stream = script.bytes(script.restSize());
    for (const Token& token : tokensOf<Tokenizer>(stream, cuts)) {
        if (token.type == BSCTokenizer::TT_MESSAGE) {
            requireRoundTrip<Tokenizer>(scratchDataOf(token.payload));
        }
    }
}

FUZZ_CHECKER inline void append(Bytes& stream, const std::uint8_t* bytes, std::size_t count) {
    stream.insert(stream.end(), bytes, bytes + count);
}

FUZZ_CHECKER inline void append(Bytes& stream, FData* data) {
    append(stream, data->bytes(), data->length());
}

// Frames and control frames with noise between them: what the PBX's line brings on a bad day.
template <class Tokenizer> FUZZ_CHECKER void checkScript(ScriptReader& script) {
    Cuts cuts(script);
    Bytes stream;
    stream.reserve(4 * script.restSize() + 16); // a frame or control frame for every two bytes or so
    Bytes opening;                              // noise sent just before the next item that starts with a DLE
    std::vector<Token> expected;
    expected.reserve(script.restSize());
    BSCTokenizer* framer = resetTokenizer<Tokenizer>(1);
    auto sendWithDle = [&](FData* frame) FUZZ_CHECKER {
        append(stream, opening.data(), opening.size());
        opening.clear();
        append(stream, frame);
    };
    while (!script.atEnd()) {
        std::uint8_t op = script.byte();
        switch (op % 8) {
        case 0:
        case 1:
        case 2: {
            std::size_t length = script.byte() + (op % 8 == 2 ? script.byte() : 0);
            Bytes payload = script.bytes(length);
            sendWithDle(frameOf<Tokenizer>(payload));
            expected.push_back({BSCTokenizer::TT_MESSAGE, payload});
            break;
        }
        case 3:
            sendWithDle(framer->ack0Frame());
            expected.push_back({BSCTokenizer::TT_ACK0, {}});
            break;
        case 4:
            sendWithDle(framer->ack1Frame());
            expected.push_back({BSCTokenizer::TT_ACK1, {}});
            break;
        case 5:
            sendWithDle(framer->enqFrame());
            expected.push_back({BSCTokenizer::TT_ENQ, {}});
            break;
        case 6:
            // Inside the open frame of noise a NAK would be payload: the noise is not sent.
            opening.clear();
            append(stream, framer->nakFrame());
            expected.push_back({BSCTokenizer::TT_NAK, {}});
            break;
        default: {
            std::uint8_t kind = script.byte();
            Bytes noise = script.bytes(kind % 32);
            for (std::uint8_t& byte : noise) {
                bool startsToken = byte == BSCTokenizer::DLE || (!(kind & 0x80) && byte == BSCTokenizer::NAK);
                byte = startsToken ? std::uint8_t(~byte) : byte;
            }
            if (kind & 0x80) {
                // Looks like a frame start and runs into the next frame or control frame.
                opening = {BSCTokenizer::DLE, BSCTokenizer::STX};
                opening.insert(opening.end(), noise.begin(), noise.end());
            } else if (kind & 0x40) {
                // Starts no token: dropped up to the next frame or control frame.
                opening = noise;
            } else {
                // Starts no token and ends a read: dropped with what the read holds after it.
                opening.clear();
                append(stream, noise.data(), noise.size());
                cuts.forceAt(stream.size());
            }
        }
        }
    }
    append(stream, opening.data(), opening.size());
    std::vector<Token> tokens = tokensOf<Tokenizer>(stream, cuts);
    require(tokens.size() == expected.size(), "as many tokens as the script sent");
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        require(tokens[i].type == expected[i].type, "the script's tokens in order");
        require(tokens[i].payload == expected[i].payload, "the script's payloads in order");
    }
}

// Where each byte of a frame sits: a plain payload byte (changing it keeps the frame's shape)
// or part of the frame's structure.
FUZZ_CHECKER inline std::vector<bool> plainBytes(const Bytes& frame, bool shiftXor) {
    std::vector<bool> plain(frame.size(), false);
    std::size_t bodyEnd = frame.size() - (shiftXor ? 2 : 1) - 2; // before DLE ETX and the checksum
    for (std::size_t i = 2; i < bodyEnd; ++i) {
        if (frame[i] == BSCTokenizer::DLE) {
            ++i; // an escape pair
        } else {
            plain[i] = true;
        }
    }
    return plain;
}

template <class Tokenizer> FUZZ_CHECKER void checkChangedByte(ScriptReader& script) {
    constexpr bool shiftXor = kShiftXor<Tokenizer>;
    Cuts cuts(script);
    std::uint32_t at = script.word();
    std::uint8_t change = std::uint8_t(script.byte() % 255 + 1);
    // Far below the longest open frame kept, as the PBX's frames are.
    Bytes payload = script.bytes(1024);
    Bytes frame = bytesOf(frameOf<Tokenizer>(payload));
    at %= frame.size();
    Bytes changed = frame;
    changed[at] = std::uint8_t(changed[at] + change);
    std::vector<Token> tokens = tokensOf<Tokenizer>(changed, cuts);
    std::size_t checksumAt = frame.size() - (shiftXor ? 2 : 1);
    bool shapeKept =
        (plainBytes(frame, shiftXor)[at] && changed[at] != BSCTokenizer::DLE) || at >= checksumAt;
    if (!shapeKept) {
        return; // the reference has judged every token
    }
    Bytes checksum = ReferenceBSCDecoder::checksumOf(changed.data() + 2, checksumAt - 2, shiftXor);
    bool unseen = std::equal(checksum.begin(), checksum.end(), changed.begin() + std::ptrdiff_t(checksumAt));
    require(tokens.size() == 1, "a changed frame is one token");
    require(tokens[0].type == (unseen ? BSCTokenizer::TT_MESSAGE : BSCTokenizer::TT_NAKMESSAGE),
            "a changed frame is refused when its checksum tells");
}

template <class Tokenizer> FUZZ_CHECKER int fuzzBSCTokenizer(const std::uint8_t* data, std::size_t size) {
    ScriptReader script(data, size);
    switch (script.byte() % 3) {
    case 0:
        checkAnyBytes<Tokenizer>(script);
        break;
    case 1:
        checkScript<Tokenizer>(script);
        break;
    default:
        checkChangedByte<Tokenizer>(script);
    }
    // Nothing of the input outlives it: a run that ends with more allocations than it freed is
    // run again by the fuzzer to look for a leak.
    resetTokenizer<Tokenizer>(0);
    FAutoreleasePool::currentPool()->drain();
    return 0;
}

} // namespace tokenizer_fuzz
