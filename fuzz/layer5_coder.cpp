// Whatever payloads the PBX sends, the layer-5 coder answers one of its three results, and the
// PBX-to-LAN conversion only ever writes well-formed LAN messages: a raw message whose length
// byte is right, or a whole layer-5 message whose 15-bit length is right.

#include "dravel/CSTA3Layer5Coder.h"
#include "dravel/TCPTokenizer.h"
#include "fuzz/TokenizerFuzzSupport.h"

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::unique_ptr<CSTA3Layer5Coder> slot;
    CSTA3Layer5Coder direct;
    forEachPayload(data, size, [&](FData* payload) {
        std::uint32_t taken = direct.inV24(payload);
        require(taken == 0 || taken == payload->length() || taken == payload->length() + 1);
        if (taken != 0 && taken == payload->length()) {
            require(direct.outLan() != nullptr);
            direct = CSTA3Layer5Coder();
        }
        if (FData* message = lanMessageFromV24(payload, slot)) {
            requireWellFormed(message);
        }
        FAutoreleasePool::currentPool()->drain();
    });
    return 0;
}
