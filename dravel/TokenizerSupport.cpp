#include "dravel/TokenizerSupport.h"

#include "app/FLog.h"
#include "foundation/FString.h"

#include <cstring>

bool logWrites(FLog* log) {
    return log != nullptr && log->isEnabled();
}

const char* spacedHexText(FData* data, const char* whenNull) {
    return data == nullptr ? whenNull : data->spacedHexDescription()->cString();
}

void dropLeadingBytes(FMutableData* buffer, std::uint32_t count) {
    std::uint32_t kept = count < buffer->length() ? buffer->length() - count : 0;
    if (kept > 0) {
        std::memmove(buffer->mutableBytes(), buffer->bytes() + count, kept);
    }
    buffer->setLength(kept);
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
    if (type < first || type >= first + count) {
        return FString::stringWithCString("unknown token");
    }
    return FString::stringWithCString(names[type - first]);
}
