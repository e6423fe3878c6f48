#pragma once

// A stage of Dravel's message chain that keeps what it is handed, for tests of the stage before
// it, and messages made from byte vectors.

#include "relay/LinkLayer.h"
#include "foundation/FData.h"
#include "foundation/FRef.h"

#include <cstdint>
#include <vector>

namespace stagetest {

using Bytes = std::vector<std::uint8_t>;

class Collector : public LinkLayer {
public:
    void handleMessage(FData* message) override {
        messages.emplace_back(message->bytes(), message->bytes() + message->length());
    }
    bool setNext(LinkLayer*) override { return true; }
    void passOn(FData*) override {}

    std::vector<Bytes> messages;
};

// An autoreleased message of these bytes.
inline FData* dataOf(const Bytes& bytes) {
    return FRef<FData>(new FData(bytes.data(), static_cast<std::uint32_t>(bytes.size()))).autorelease();
}

} // namespace stagetest
