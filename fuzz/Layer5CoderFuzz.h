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
// The coders are kept from input to input, so that their buffers are refilled: each input begins
// as a new connection does, with nothing left open.
inline void checkAnyPayloads(ScriptReader& script) {
    static std::unique_ptr<CSTA3Layer5Coder> slot;
    static CSTA3Layer5Coder direct;
    dropIncompleteLanMessage(slot, "a new input");
    direct.dropIncompleteMessage("a new input");
    while (!script.atEnd()) {
        FRef<FData> payload = FRef<FData>::retain(scratchDataOf(script.view(script.word() % 512)));
        if (payload->length() == 0) {
            dropIncompleteLanMessage(slot, "cut");
            direct.dropIncompleteMessage("cut");
            require(slot == nullptr || slot->isEmpty(), "a cut leaves no message being joined");
            continue;
        }
        std::uint32_t taken = direct.inV24(payload.get());
        if (isWholeMessage(payload.get())) {
            require(taken == payload->length(), "a whole message is taken");
        }
        require(taken == 0 || taken == payload->length() || taken == payload->length() + 1,
                "the coder answers one of its results");
        if (taken != 0 && taken == payload->length()) {
            require(direct.takeLan() != nullptr, "a complete message is there to take");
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

// LAN messages one after the other, with where each ends: two logs are equal when they hold the
// same messages in the same order. Kept from input to input, so that a grown log costs no
// allocation.
class MessageLog {
public:
    void clear() {
        _bytes.clear();
        _ends.clear();
    }
    void add(View message) { add(message, {}); }
    // The LAN message dravel writes for the data of a whole message.
    void addWhole(View data) {
        std::uint8_t header[] = {CSTA3Layer5Coder::SYSTEM_APPLICATION,
                                 std::uint8_t(CSTA3Layer5Coder::WHOLE_MESSAGE | data.size() >> 8),
                                 std::uint8_t(data.size())};
        add(header, data);
    }
    void addRaw(View payload) {
        std::uint8_t header[] = {TCPTokenizer::RAW_MESSAGE, std::uint8_t(payload.size())};
        add(header, payload);
    }
    bool operator==(const MessageLog& other) const = default;

private:
    void add(View header, View body) {
        _bytes.insert(_bytes.end(), header.begin(), header.end());
        _bytes.insert(_bytes.end(), body.begin(), body.end());
        _ends.push_back(_bytes.size());
    }

    Bytes _bytes;
    std::vector<std::size_t> _ends;
};

// The TCP link's side of the conversion, with what it wrote and what it counted. One link serves
// every input; start gives it a fresh connection.
class Layer5Link {
public:
    void start() {
        dropIncompleteLanMessage(_coder, "a new connection");
        written.clear();
        _droppedBefore = _dropped.value();
    }
    void send(View payload) {
        if (FData* message = lanMessageFromV24(scratchDataOf(payload), _coder, &_dropped)) {
            written.add(View(message->bytes(), message->length()));
        }
        FAutoreleasePool::currentPool()->drain();
    }
    void cut() { dropIncompleteLanMessage(_coder, "cut"); }
    double dropped() const { return _dropped.value() - _droppedBefore; }
    // A layer-5 payload built in the link's buffer: valid up to the next one.
    View layer5(std::uint8_t flag, View data) {
        _payload.assign({CSTA3Layer5Coder::SYSTEM_APPLICATION, flag, std::uint8_t(data.size())});
        _payload.insert(_payload.end(), data.begin(), data.end());
        return _payload;
    }
    // A payload that is no layer-5 message at all (it goes out raw, a sequence stays open); valid
    // up to the next one.
    View rawPayload(ScriptReader& script) {
        View bytes = script.view(script.byte() % 40 + 1);
        _raw.clear();
        if (bytes.empty() || bytes[0] == CSTA3Layer5Coder::SYSTEM_APPLICATION) {
            _raw.push_back(0x01);
        }
        _raw.insert(_raw.end(), bytes.begin(), bytes.end());
        return _raw;
    }

    MessageLog written;

private:
    std::unique_ptr<CSTA3Layer5Coder> _coder;
    FMetric _dropped{"fragments_dropped", "fragments dropped", MetricType::counter};
    double _droppedBefore = 0;
    Bytes _payload;
    Bytes _raw;
};

// A message the PBX sends in fragments (more than one fragment's worth of data); between its
// fragments the script puts raw payloads, copies of the fragment just sent, or a cut that ends it.
inline void sendFragmented(ScriptReader& script, Layer5Link& link, MessageLog& expected, double& dropped) {
    constexpr std::size_t piece = CSTA3Layer5Coder::FRAGMENT_LENGTH;
    View data = script.view(piece + 1 + script.word() % (3 * piece));
    if (data.size() <= piece) {
        return; // the input ran out: no message to fragment
    }
    std::size_t count = (data.size() + piece - 1) / piece;
    for (std::size_t k = 0; k < count; ++k) {
        std::size_t index = count - 1 - k;
        std::size_t length = index == 0 ? data.size() - k * piece : piece;
        View fragment = link.layer5(std::uint8_t(index), data.subspan(k * piece, length));
        link.send(fragment);
        if (index == 0) {
            expected.addWhole(data);
            return;
        }
        switch (script.byte() % 4) {
        case 1: {
            View raw = link.rawPayload(script);
            link.send(raw);
            expected.addRaw(raw);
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
    static Layer5Link link;
    static MessageLog expected;
    link.start();
    expected.clear();
    double dropped = 0;
    while (!script.atEnd()) {
        switch (script.byte() % 5) {
        case 0:
            sendFragmented(script, link, expected, dropped);
            break;
        case 1: {
            View data = script.view(script.byte());
            link.send(link.layer5(CSTA3Layer5Coder::WHOLE_MESSAGE, data));
            expected.addWhole(data);
            break;
        }
        case 2: {
            View raw = link.rawPayload(script);
            link.send(raw);
            expected.addRaw(raw);
            break;
        }
        case 3: {
            // The end of a message whose start was lost: dropped and counted.
            View data = script.view(script.byte() % (CSTA3Layer5Coder::FRAGMENT_LENGTH + 1));
            link.send(link.layer5(0, data));
            dropped += 1;
            break;
        }
        default:
            link.cut();
        }
    }
    require(link.written == expected, "every message goes out whole, once, in order");
    require(link.dropped() == dropped, "every message lost is counted");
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
