#include "dravel/TokenizerSupport.h"

#include "app/FLog.h"
#include "foundation/FString.h"

bool logWrites(FLog* log) {
    return log != nullptr && log->isEnabled();
}

const char* spacedHexText(FData* data, const char* whenNull) {
    return data == nullptr ? whenNull : data->spacedHexDescription()->cString();
}

FRef<FMutableData> bytesFrom(FData* buffer, std::uint32_t offset) {
    if (offset >= buffer->length()) {
        return FRef<FMutableData>(new FMutableData());
    }
    return FRef<FMutableData>(new FMutableData(buffer->bytes() + offset, buffer->length() - offset));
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
