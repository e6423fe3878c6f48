#pragma once

// The framing of the CSTA server's TCP connection, both directions: a 2-byte length, most
// significant byte first, then that many message bytes. Kolmar never looks into the messages.

#include "foundation/FData.h"
#include "foundation/FRef.h"

#include <cstdint>

// The longest message the 2-byte length can announce.
inline constexpr std::uint32_t kLanMessageMaxLength = 0xFFFF;

// Cuts every whole message off the front of buffer and hands each one, oldest first, to take (a new
// autoreleased FData; a length of 0 gives an empty message). take answers false to stop cutting.
// The bytes of an incomplete message stay in buffer; buffer is replaced by a new one when a message
// was cut.
template <class Take> void cutLanMessages(FRef<FMutableData>& buffer, Take take);

// A new FMutableData (count 1): the 2-byte length, then the bytes. length is at most
// kLanMessageMaxLength.
FMutableData* newLanMessage(const std::uint8_t* bytes, std::uint32_t length);

// The length of the first message when buffer holds all of it, else -1.
std::int64_t wholeLanMessageLength(FData* buffer, std::uint32_t offset);
// A new autoreleased FData of count bytes of buffer from offset.
FData* lanMessageAt(FData* buffer, std::uint32_t offset, std::uint32_t count);
// A new FMutableData (count 1) of the bytes of buffer from offset on.
FMutableData* newRemainder(FData* buffer, std::uint32_t offset);

template <class Take> void cutLanMessages(FRef<FMutableData>& buffer, Take take) {
    std::uint32_t offset = 0;
    bool more = true;
    while (more) {
        std::int64_t length = wholeLanMessageLength(buffer.get(), offset);
        if (length < 0) {
            break;
        }
        FData* message = lanMessageAt(buffer.get(), offset + 2, static_cast<std::uint32_t>(length));
        offset += 2 + static_cast<std::uint32_t>(length);
        more = take(message);
    }
    if (offset > 0) {
        buffer.reset(newRemainder(buffer.get(), offset));
    }
}
