#pragma once

// The layer-5 coder and the PBX-to-LAN conversion. The first byte of an input picks the check:
// - any payloads: the coder answers one of its three results, and only well-formed LAN messages
//   are written (a raw message whose length byte is right, or a whole layer-5 message whose
//   15-bit length is right); a whole layer-5 message always goes out as itself; an empty payload
//   stands for a cut (the PBX's setup frame, a reset) and leaves no message being joined;
// - messages the way the PBX sends them (whole, or in 247-byte fragments with falling indexes),
//   with raw payloads and copies of a fragment between the fragments, and whole messages, raw
//   payloads, lone last fragments and cuts before and after: every message goes out whole and
//   once, or its fragments are counted as dropped (a cut inside it) — never a message made of the
//   pieces of two.

#include "app/FMetrics.h"
#include "dravel/CSTA3Layer5Coder.h"
#include "dravel/TCPTokenizer.h"
#include "fuzz/TokenizerFuzzSupport.h"

#include <memory>

namespace tokenizer_fuzz {

inline void requireWellFormed(FData* message) {
    const std::uint8_t* bytes = message->bytes();
    std::uint32_t length = message->length();
    require(length >= 2, "a LAN message has a header");
    if (bytes[0] == TCPTokenizer::RAW_MESSAGE) {
        require(bytes[1] + 2u == length, "a raw LAN message's length byte is right");
        return;
    }
    require(bytes[0] == CSTA3Layer5Coder::SYSTEM_APPLICATION && length >= 3,
            "a LAN message has a known form");
    require((bytes[1] & CSTA3Layer5Coder::WHOLE_MESSAGE) != 0, "a layer-5 LAN message is whole");
    require((((bytes[1] & 0x7fu) << 8) | bytes[2]) + 3u == length, "a layer-5 LAN message's length is right");
}

inline bool isWholeMessage(FData* payload) {
    const std::uint8_t* bytes = payload->bytes();
    return payload->length() >= 3 && bytes[0] == CSTA3Layer5Coder::SYSTEM_APPLICATION &&
           (bytes[1] & CSTA3Layer5Coder::WHOLE_MESSAGE) != 0 && bytes[2] + 3u == payload->length();
}

// Any payloads: two bytes give a length below 512, the bytes after them the payload.
inline void checkAnyPayloads(ScriptReader& script) {
    std::unique_ptr<CSTA3Layer5Coder> slot;
    CSTA3Layer5Coder direct;
    while (!script.atEnd()) {
        Bytes bytes = script.bytes(script.word() % 512);
        FRef<FData> payload(new FData(bytes.data(), std::uint32_t(bytes.size())));
        if (payload->length() == 0) {
            dropIncompleteLanMessage(slot, "cut");
            direct.dropIncompleteMessage("cut");
            require(slot == nullptr, "a cut leaves no message being joined");
            continue;
        }
        std::uint32_t taken = direct.inV24(payload.get());
        if (isWholeMessage(payload.get())) {
            require(taken == payload->length(), "a whole message is taken");
        }
        require(taken == 0 || taken == payload->length() || taken == payload->length() + 1,
                "the coder answers one of its results");
        if (taken != 0 && taken == payload->length()) {
            require(direct.outLan() != nullptr, "a complete message is there to take");
            direct = CSTA3Layer5Coder();
        }
        FData* message = lanMessageFromV24(payload.get(), slot);
        if (message != nullptr) {
            requireWellFormed(message);
        }
        if (isWholeMessage(payload.get())) {
            require(message != nullptr && message->length() == payload->length() &&
                        message->bytes()[1] == CSTA3Layer5Coder::WHOLE_MESSAGE &&
                        std::memcmp(message->bytes() + 2, payload->bytes() + 2, payload->length() - 2) == 0,
                    "a whole message goes out as itself");
        }
        FAutoreleasePool::currentPool()->drain();
    }
}

// The TCP link's side of the conversion, with what it wrote and what it counted.
class Layer5Link {
public:
    void send(const Bytes& payload) {
        FRef<FData> data(new FData(payload.data(), std::uint32_t(payload.size())));
        if (FData* message = lanMessageFromV24(data.get(), _coder, &dropped)) {
            written.push_back(bytesOf(message));
        }
        FAutoreleasePool::currentPool()->drain();
    }
    void cut() { dropIncompleteLanMessage(_coder, "cut"); }

    std::vector<Bytes> written;
    FMetric dropped{"fragments_dropped", "fragments dropped", MetricType::counter};

private:
    std::unique_ptr<CSTA3Layer5Coder> _coder;
};

inline Bytes layer5(std::uint8_t flag, const std::uint8_t* data, std::size_t count) {
    Bytes payload{CSTA3Layer5Coder::SYSTEM_APPLICATION, flag, std::uint8_t(count)};
    payload.insert(payload.end(), data, data + count);
    return payload;
}

// The LAN message dravel writes for the data of a whole message.
inline Bytes lanMessage(const Bytes& data) {
    Bytes message{CSTA3Layer5Coder::SYSTEM_APPLICATION,
                  std::uint8_t(CSTA3Layer5Coder::WHOLE_MESSAGE | data.size() >> 8),
                  std::uint8_t(data.size())};
    message.insert(message.end(), data.begin(), data.end());
    return message;
}

// A payload that is no layer-5 message at all (it goes out raw, a sequence stays open).
inline Bytes rawPayload(ScriptReader& script) {
    Bytes payload = script.bytes(script.byte() % 40 + 1);
    if (payload.empty() || payload[0] == CSTA3Layer5Coder::SYSTEM_APPLICATION) {
        payload.insert(payload.begin(), 0x01);
    }
    return payload;
}

inline Bytes rawLan(const Bytes& payload) {
    Bytes message{TCPTokenizer::RAW_MESSAGE, std::uint8_t(payload.size())};
    message.insert(message.end(), payload.begin(), payload.end());
    return message;
}

// A message the PBX sends in fragments (more than one fragment's worth of data); between its
// fragments the script puts raw payloads, copies of the fragment just sent, or a cut that ends it.
inline void sendFragmented(ScriptReader& script, Layer5Link& link, std::vector<Bytes>& expected,
                           double& dropped) {
    constexpr std::size_t piece = CSTA3Layer5Coder::FRAGMENT_LENGTH;
    Bytes data = script.bytes(piece + 1 + script.word() % (3 * piece));
    if (data.size() <= piece) {
        return; // the input ran out: no message to fragment
    }
    std::size_t count = (data.size() + piece - 1) / piece;
    for (std::size_t k = 0; k < count; ++k) {
        std::size_t index = count - 1 - k;
        std::size_t length = index == 0 ? data.size() - k * piece : piece;
        Bytes fragment = layer5(std::uint8_t(index), data.data() + k * piece, length);
        link.send(fragment);
        if (index == 0) {
            expected.push_back(lanMessage(data));
            return;
        }
        switch (script.byte() % 4) {
        case 1: {
            Bytes raw = rawPayload(script);
            link.send(raw);
            expected.push_back(rawLan(raw));
            break;
        }
        case 2:
            link.send(fragment); // the PBX sent it again: the copy is dropped
            break;
        case 3:
            link.cut(); // the setup frame: the PBX starts afresh, the message is lost
            dropped += double(k + 1);
            return;
        default:
            break;
        }
    }
}

inline void checkPbxMessages(ScriptReader& script) {
    Layer5Link link;
    std::vector<Bytes> expected;
    double dropped = 0;
    while (!script.atEnd()) {
        switch (script.byte() % 5) {
        case 0:
            sendFragmented(script, link, expected, dropped);
            break;
        case 1: {
            Bytes data = script.bytes(script.byte());
            link.send(layer5(CSTA3Layer5Coder::WHOLE_MESSAGE, data.data(), data.size()));
            expected.push_back(lanMessage(data));
            break;
        }
        case 2: {
            Bytes raw = rawPayload(script);
            link.send(raw);
            expected.push_back(rawLan(raw));
            break;
        }
        case 3: {
            // The end of a message whose start was lost: dropped and counted.
            Bytes data = script.bytes(script.byte() % (CSTA3Layer5Coder::FRAGMENT_LENGTH + 1));
            link.send(layer5(0, data.data(), data.size()));
            dropped += 1;
            break;
        }
        default:
            link.cut();
        }
    }
    require(link.written == expected, "every message goes out whole, once, in order");
    require(link.dropped.value() == dropped, "every message lost is counted");
}

inline int fuzzLayer5Coder(const std::uint8_t* data, std::size_t size) {
    ScriptReader script(data, size);
    if (script.byte() % 2 == 0) {
        checkAnyPayloads(script);
    } else {
        checkPbxMessages(script);
    }
    FAutoreleasePool::currentPool()->drain();
    return 0;
}

} // namespace tokenizer_fuzz
