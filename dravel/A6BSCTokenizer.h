#pragma once

#include "dravel/BSCTokenizer.h"

#include <cstdint>

// The BSC link variant with a length byte before the payload, the flow-control characters DC1
// and DC3 escaped as DLE 'A' and DLE 'C', and a 16-bit shift/XOR checksum whose two bytes never
// are DC1 or DC3. Its emptyFrame (no length byte, no payload) is the setup message.
class A6BSCTokenizer : public BSCTokenizer {
public:
    A6BSCTokenizer();

    FString* className() override;

    std::int64_t parseMessage(std::uint32_t start) override;
    int getNextToken() override;
    void appendFrame(FData* payload, FMutableData* frame) override;

    // The running checksum over the bytes, before it is cut into its two frame bytes.
    virtual std::uint32_t messageChecksum(FData* bytes);

protected:
    ~A6BSCTokenizer() override = default;
};
