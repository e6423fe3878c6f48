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
template <class Tokenizer> BSCTokenizer* resetTokenizer() {
    static FRef<BSCTokenizer> tokenizer(new Tokenizer());
    tokenizer->reset();
    return tokenizer.get();
}

// Frames the payloads of the checks: framing keeps no state, so it is never reset.
template <class Tokenizer> BSCTokenizer* framer() {
    static FRef<BSCTokenizer> framer(new Tokenizer());
    return framer.get();
}

template <class Tokenizer> constexpr bool kShiftXor = std::is_base_of_v<A6BSCTokenizer, Tokenizer>;

// The frame of the payload, in one buffer that serves every call; valid up to the next call.
template <class Tokenizer> View frameOf(View payload) {
    static FRef<FMutableData> frame(new FMutableData());
    if (frame->capacity() < 2 * payload.size() + 8) {
        frame->setCapacity(std::uint32_t(4 * payload.size() + 8));
    }
    frame->setLength(0);
    framer<Tokenizer>()->appendFrame(scratchDataOf(payload), frame.get());
    return View(frame->bytes(), frame->length());
}

// The payload framed by one tokenizer is cut back unchanged by another; frameMessage gives the frame.
// The reader is left empty by every round trip that holds, so it needs no reset, and the message
// it cut last is refilled by the next one.
template <class Tokenizer> void requireRoundTrip(FData* payload) {
    static FRef<BSCTokenizer> reader(new Tokenizer());
    View frame = frameOf<Tokenizer>(View(payload->bytes(), payload->length()));
    reader->appendData(scratchDataOf(frame));
    require(reader->getNextToken() == BSCTokenizer::TT_MESSAGE, "a framed payload reads back");
    require(reader->tokenMessage()->isEqualToData(payload), "a framed payload reads back the same");
    // Nothing left: the next read would be TT_PENDING.
    require(reader->bufferedLength() == 0, "a framed payload is one token");
}

// An open frame kept in the buffer has no DLE but those of escaped payload, up to its end.
inline void requireNoBrokenFrame(View buffer, bool escapedFlowControl) {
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
// token against the reference's and calls visit(type, message) for it (message: the payload of a
// TT_MESSAGE, else null).
template <class Tokenizer, class Visit> void forEachToken(View stream, const Cuts& cuts, Visit visit) {
    BSCTokenizer* tokenizer = resetTokenizer<Tokenizer>();
    ReferenceBSCDecoder reference(stream, kShiftXor<Tokenizer>);
    cuts.forEachRead(stream, [&](FData* read) {
        tokenizer->appendData(read);
        reference.arrive(read->length());
        for (;;) {
            int type = tokenizer->getNextToken();
            require(isDefinedToken(type), "only defined tokens");
            require(type == reference.next(), "the reference's token");
            require(tokenizer->bufferedLength() == reference.bufferedLength(), "the reference's bytes kept");
            if (type == BSCTokenizer::TT_PENDING) {
                break;
            }
            FData* message = type == BSCTokenizer::TT_MESSAGE ? tokenizer->tokenMessage() : nullptr;
            if (message != nullptr) {
                require(reference.isPayload(reference.payload(), message), "the reference's payload");
            }
            visit(type, message);
        }
        // An open frame is kept up to the limit plus the read that passed it, no more.
        require(tokenizer->bufferedLength() <= BSCTokenizer::LONGEST_OPEN_FRAME + 64,
                "the buffer is bounded");
    });
    // Both keep the end of what arrived, so the same count is the same bytes; shown once.
    View kept = reference.buffered();
    require(std::equal(kept.begin(), kept.end(), tokenizer->bufferedBytes()), "the reference's bytes kept");
    requireNoBrokenFrame(kept, kShiftXor<Tokenizer>);
}

template <class Tokenizer> void checkAnyBytes(ScriptReader& script) {
    Cuts cuts(script);
    forEachToken<Tokenizer>(script.view(script.restSize()), cuts, [](int, FData* message) {
        if (message != nullptr) {
            requireRoundTrip<Tokenizer>(message);
        }
    });
}

// A token a script sent.
struct Token {
    explicit Token(int type, View payload = View()) : type(type), payload(payload) {}

    int type;
    View payload; // of a message, as it was sent
};

// Bytes kept for a moment without an allocation: the noise of a script and the opening it sends.
struct ShortRun {
    std::uint8_t bytes[2 + 31];
    std::size_t length = 0;

    View view() const { return View(bytes, length); }
};

// Frames and control frames with noise between them: what the PBX's line brings on a bad day.
template <class Tokenizer> void checkScript(ScriptReader& script) {
    Cuts cuts(script);
    // Kept from input to input with their room: only the contents are of this input. An item of
    // the script takes at most four bytes of the stream for every byte it reads, so the frames are
    // written straight into the stream's room.
    static FRef<FMutableData> stream(new FMutableData());
    static std::vector<Token> expected;
    auto room = std::uint32_t(4 * script.restSize() + 64);
    if (stream->capacity() < room) {
        stream->setCapacity(room);
    }
    stream->setLength(0);
    expected.clear();
    ShortRun opening; // noise sent just before the next item that starts with a DLE
    BSCTokenizer* controls = framer<Tokenizer>();
    auto put = [&](View bytes) {
        for (std::uint8_t byte : bytes) {
            stream->appendByte(byte);
        }
    };
    auto putControl = [&](FData* frame, int type) {
        put(opening.view());
        opening.length = 0;
        put(View(frame->bytes(), frame->length()));
        expected.emplace_back(type);
    };
    while (!script.atEnd()) {
        std::uint8_t op = script.byte();
        switch (op % 8) {
        case 0:
        case 1:
        case 2: {
            std::size_t length = script.byte() + (op % 8 == 2 ? script.byte() : 0);
            View payload = script.view(length);
            put(opening.view());
            opening.length = 0;
            controls->appendFrame(scratchDataOf(payload), stream.get());
            expected.emplace_back(BSCTokenizer::TT_MESSAGE, payload);
            break;
        }
        case 3:
            putControl(controls->ack0Frame(), BSCTokenizer::TT_ACK0);
            break;
        case 4:
            putControl(controls->ack1Frame(), BSCTokenizer::TT_ACK1);
            break;
        case 5:
            putControl(controls->enqFrame(), BSCTokenizer::TT_ENQ);
            break;
        case 6:
            // Inside the open frame of noise a NAK would be payload: the noise is not sent.
            opening.length = 0;
            putControl(controls->nakFrame(), BSCTokenizer::TT_NAK);
            break;
        default: {
            std::uint8_t kind = script.byte();
            View sent = script.view(kind % 32);
            ShortRun noise;
            for (std::uint8_t byte : sent) {
                bool startsToken = byte == BSCTokenizer::DLE || (!(kind & 0x80) && byte == BSCTokenizer::NAK);
                noise.bytes[noise.length++] = startsToken ? std::uint8_t(~byte) : byte;
            }
            if (kind & 0x80) {
                // Looks like a frame start and runs into the next frame or control frame.
                opening.bytes[0] = BSCTokenizer::DLE;
                opening.bytes[1] = BSCTokenizer::STX;
                std::copy(noise.bytes, noise.bytes + noise.length, opening.bytes + 2);
                opening.length = 2 + noise.length;
            } else if (kind & 0x40) {
                // Starts no token: dropped up to the next frame or control frame.
                opening = noise;
            } else {
                // Starts no token and ends a read: dropped with what the read holds after it.
                opening.length = 0;
                put(noise.view());
                cuts.forceAt(stream->length());
            }
        }
        }
    }
    put(opening.view());
    std::size_t taken = 0;
    forEachToken<Tokenizer>(View(stream->bytes(), stream->length()), cuts, [&](int type, FData* message) {
        require(taken < expected.size(), "as many tokens as the script sent");
        const Token& sent = expected[taken++];
        require(type == sent.type, "the script's tokens in order");
        require(message == nullptr || sameBytes(message, sent.payload), "the script's payloads in order");
    });
    require(taken == expected.size(), "as many tokens as the script sent");
}

// Where each byte of a frame sits: a plain payload byte (changing it keeps the frame's shape)
// or part of the frame's structure.
inline bool isPlainByte(View frame, std::size_t at, bool shiftXor) {
    std::size_t bodyEnd = frame.size() - (shiftXor ? 2 : 1) - 2; // before DLE ETX and the checksum
    for (std::size_t i = 2; i < bodyEnd && i <= at; ++i) {
        if (frame[i] == BSCTokenizer::DLE) {
            ++i; // an escape pair
        } else if (i == at) {
            return true;
        }
    }
    return false;
}

template <class Tokenizer> void checkChangedByte(ScriptReader& script) {
    constexpr bool shiftXor = kShiftXor<Tokenizer>;
    Cuts cuts(script);
    std::uint32_t at = script.word();
    std::uint8_t change = std::uint8_t(script.byte() % 255 + 1);
    // Far below the longest open frame kept, as the PBX's frames are.
    View frame = frameOf<Tokenizer>(script.view(1024));
    at %= frame.size();
    static Bytes changed;
    changed.assign(frame.begin(), frame.end());
    changed[at] = std::uint8_t(changed[at] + change);
    std::size_t checksumAt = frame.size() - (shiftXor ? 2 : 1);
    bool shapeKept =
        (isPlainByte(frame, at, shiftXor) && changed[at] != BSCTokenizer::DLE) || at >= checksumAt;
    std::size_t tokens = 0;
    int firstType = BSCTokenizer::TT_PENDING;
    forEachToken<Tokenizer>(changed, cuts,
                            [&](int type, FData*) { firstType = tokens++ == 0 ? type : firstType; });
    if (!shapeKept) {
        return; // the reference has judged every token
    }
    bool unseen = ReferenceBSCDecoder::hasChecksum(changed.data() + 2, checksumAt - 2, shiftXor);
    require(tokens == 1, "a changed frame is one token");
    require(firstType == (unseen ? BSCTokenizer::TT_MESSAGE : BSCTokenizer::TT_NAKMESSAGE),
            "a changed frame is refused when its checksum tells");
}

template <class Tokenizer> int fuzzBSCTokenizer(const std::uint8_t* data, std::size_t size) {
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
    resetTokenizer<Tokenizer>();
    FAutoreleasePool::currentPool()->drain();
    return 0;
}

} // namespace tokenizer_fuzz
