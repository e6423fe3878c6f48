/*
 * Holds the buffer handling and trace texts that the tokenizers have in common: received bytes are
 * appended to a growing buffer, cut messages are removed from its front, and contents are turned
 * into text for the log.
 */
#include "dravel/TokenizerSupport.h"

#include "foundation/FLog.h"
#include "foundation/FString.h"
#include "foundation/HexText.h"

#include <cstring>

bool logWrites(FLog* log) {
    return log != nullptr && log->isEnabled();
}

const char* spacedHexText(FData* data, const char* whenNull) {
    if (data == nullptr) {
        return whenNull;
    }
    // The text of FData's spacedHexDescription, written once into the buffer the line reads: a
    // trace of a long buffer costs one allocation, not three.
    std::uint32_t length = hexTextLength(data->length(), true, 1);
    FRef<FMutableData> text(new FMutableData());
    // The extra byte leaves room for the terminating zero that a %s argument needs.
    text->setLength(length + 1);
    writeHexText(reinterpret_cast<char*>(text->mutableBytes()), data->bytes(), data->length(), true, 1);
    return reinterpret_cast<const char*>(text.autorelease()->bytes());
}

void dropLeadingBytes(FMutableData* buffer, std::uint32_t count) {
    // A count past the end gives 0 instead of wrapping around in the unsigned subtraction.
    std::uint32_t kept = count < buffer->length() ? buffer->length() - count : 0;
    if (kept > 0) {
        // Source and target can overlap: dropping 4 of 10 bytes moves 6 bytes down by 4. That is
        // why it is memmove and not memcpy.
        std::memmove(buffer->mutableBytes(), buffer->bytes() + count, kept);
    }
    buffer->setLength(kept);
}

void appendReceived(FRef<FMutableData>& buffer, FData* bytes) {
    if (bytes == nullptr) {
        return;
    }
    // Added in 64 bits, because the sum of two 32-bit lengths could wrap and look small enough to
    // fit.
    std::uint64_t needed = std::uint64_t(buffer->length()) + bytes->length();
    if (needed > buffer->capacity() && needed <= UINT32_MAX) {
        FRef<FMutableData> grown(new FMutableData());
        grown->setCapacity(grownCapacity(buffer->capacity(), std::uint32_t(needed)));
        grown->appendData(buffer.get());
        // The caller's reference now holds another object, so pointers into the old buffer must
        // not be kept across this call.
        buffer = grown;
    }
    buffer->appendData(bytes);
}

std::uint32_t grownCapacity(std::uint32_t capacity, std::uint32_t needed) {
    // With capacity 256, 300 needed bytes give 512, while 600 give exactly 600. A doubling beyond
    // 32 bits also falls back to the needed size.
    std::uint64_t doubled = 2 * std::uint64_t(capacity);
    return doubled > needed && doubled <= UINT32_MAX ? std::uint32_t(doubled) : needed;
}

FString* tokenizerDescription(FString* tokenName, FData* tokenMessage, FData* buffer) {
    // Built by appending: a long buffer would not fit a formatted string.
    FRef<FMutableString> text(new FMutableString("Token: "));
    text->appendString(tokenName);
    text->appendCString("\nMessage List: ");
    if (tokenMessage == nullptr) {
        text->appendCString("empty");
    } else {
        text->appendString(tokenMessage->description());
    }
    text->appendCString("\nBuffer: ");
    text->appendString(buffer->description());
    text->appendCString("\n");
    return text.autorelease();
}

const char* bufferBeforeText(FData* buffer) {
    return buffer->length() == 0 ? "EMPTY" : spacedHexText(buffer, "EMPTY");
}

FString* tokenNameInTable(int type, int first, const char* const* names, int count) {
    // With first 12 and five names, types 12 to 16 are inside the table; 14 takes index 2.
    if (type < first || type >= first + count) {
        return FString::stringWithCString("unknown token");
    }
    return FString::stringWithCString(names[type - first]);
}
