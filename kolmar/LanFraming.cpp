/*
 * Builds and measures length-prefixed messages; the caller moves the offset and keeps it within
 * the buffer.
 */
#include "kolmar/LanFraming.h"

#include "foundation/FData.h"

FMutableData* newLanMessage(const std::uint8_t* bytes, std::uint32_t length) {
    auto* message = new FMutableData();
    message->setCapacity(length + 2);
    // High byte first: a length of 300 becomes 1 and 44, which wholeLanMessageLength reads back as
    // 1 * 256 + 44.
    const std::uint8_t header[2] = {static_cast<std::uint8_t>(length >> 8),
                                    static_cast<std::uint8_t>(length)};
    message->appendBytes(header, 2);
    message->appendBytes(bytes, length);
    return message;
}

std::int64_t wholeLanMessageLength(FData* buffer, std::uint32_t offset) {
    std::uint32_t available = buffer->length() - offset;
    if (available < 2) {
        return -1;
    }
    const std::uint8_t* start = buffer->bytes() + offset;
    std::uint32_t length = start[0] * 256u + start[1];
    // At least 2 bytes are available here, so the unsigned subtraction cannot wrap.
    return available - 2 >= length ? static_cast<std::int64_t>(length) : -1;
}

FData* lanMessageAt(FData* buffer, std::uint32_t offset, std::uint32_t count) {
    return FRef<FData>(new FData(buffer->bytes() + offset, count)).autorelease();
}

FMutableData* newRemainder(FData* buffer, std::uint32_t offset) {
    return new FMutableData(buffer->bytes() + offset, buffer->length() - offset);
}
