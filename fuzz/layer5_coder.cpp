// Whatever payloads the PBX sends, the layer-5 coder answers one of its three results, and the
// PBX-to-LAN conversion only ever writes well-formed LAN messages: a raw message whose length
// byte is right, or a whole layer-5 message whose 15-bit length is right. A whole layer-5 message
// always goes out as itself, also while fragments were expected. An empty payload stands for a
// cut (the PBX's setup frame, a reset): the message being joined is dropped, and the slot starts
// empty again.

#include "dravel/CSTA3Layer5Coder.h"
#include "dravel/TCPTokenizer.h"
#include "fuzz/TokenizerFuzzSupport.h"

#include <cstring>
#include <memory>

using namespace tokenizer_fuzz;

namespace {

// Payloads: two bytes give a length below 512, the bytes after them the payload.
template <class Visit> void forEachPayload(const std::uint8_t* data, std::size_t size, Visit visit) {
    std::size_t at = 0;
    while (at + 2 <= size) {
        std::size_t length = ((std::size_t(data[at]) << 8) | data[at + 1]) % 512;
        at += 2;
        if (length > size - at) {
            length = size - at;
        }
        FRef<FData> payload(new FData(data + at, std::uint32_t(length)));
        visit(payload.get());
        at += length;
    }
}

void requireWellFormed(FData* message) {
    const std::uint8_t* bytes = message->bytes();
    std::uint32_t length = message->length();
    require(length >= 2);
    if (bytes[0] == TCPTokenizer::RAW_MESSAGE) {
        require(bytes[1] + 2u == length);
        return;
    }
    require(bytes[0] == CSTA3Layer5Coder::SYSTEM_APPLICATION && length >= 3);
    require((bytes[1] & CSTA3Layer5Coder::WHOLE_MESSAGE) != 0);
    require((((bytes[1] & 0x7fu) << 8) | bytes[2]) + 3u == length);
}

bool isWholeMessage(FData* payload) {
    const std::uint8_t* bytes = payload->bytes();
    return payload->length() >= 3 && bytes[0] == CSTA3Layer5Coder::SYSTEM_APPLICATION &&
           (bytes[1] & CSTA3Layer5Coder::WHOLE_MESSAGE) != 0 && bytes[2] + 3u == payload->length();
}

// The LAN message of a whole payload: the same header (with the flag byte dravel writes) and data.
void requireSameMessage(FData* message, FData* payload) {
    require(message != nullptr && message->length() == payload->length());
    require(message->bytes()[1] == CSTA3Layer5Coder::WHOLE_MESSAGE);
    require(std::memcmp(message->bytes() + 2, payload->bytes() + 2, payload->length() - 2) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::unique_ptr<CSTA3Layer5Coder> slot;
    CSTA3Layer5Coder direct;
    forEachPayload(data, size, [&](FData* payload) {
        if (payload->length() == 0) {
            dropIncompleteLanMessage(slot, "cut");
            direct.dropIncompleteMessage("cut");
            require(slot == nullptr);
            return;
        }
        std::uint32_t taken = direct.inV24(payload);
        if (isWholeMessage(payload)) {
            require(taken == payload->length());
        }
        require(taken == 0 || taken == payload->length() || taken == payload->length() + 1);
        if (taken != 0 && taken == payload->length()) {
            require(direct.outLan() != nullptr);
            direct = CSTA3Layer5Coder();
        }
        FData* message = lanMessageFromV24(payload, slot);
        if (message != nullptr) {
            requireWellFormed(message);
        }
        if (isWholeMessage(payload)) {
            requireSameMessage(message, payload);
        }
        FAutoreleasePool::currentPool()->drain();
    });
    return 0;
}
