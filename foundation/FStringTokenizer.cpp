/*
 * Cuts a string into tokens in a single pass while the constructor runs, so later calls read a
 * finished list.
 */
#include "foundation/FStringTokenizer.h"

#include <cstring>

FStringTokenizer::FStringTokenizer(FString* string, FString* delimiters)
    : _delimiters(delimiters == nullptr ? new FString(" \n\r\t") : new FString(delimiters)),
      _tokens(new FMutableArray()) {
    split(string);
}

FStringTokenizer* FStringTokenizer::tokenizerWithString(FString* string, FString* delimiters) {
    return FRef<FStringTokenizer>(new FStringTokenizer(string, delimiters)).autorelease();
}

FString* FStringTokenizer::className() {
    return checkedClassName("FStringTokenizer");
}

FString* FStringTokenizer::description() {
    if (!isValid()) {
        return FObject::description();
    }
    return _tokens->description();
}

bool FStringTokenizer::isEqual(FObject* other) {
    if (!isValid()) {
        return FObject::isEqual(other);
    }
    return other == this;
}

void FStringTokenizer::split(FString* string) {
    if (string == nullptr) {
        return;
    }
    // The loops below stop at a NUL, which bytes() does not guarantee; this copy ends in one and
    // lives until the pool is drained.
    const char* text = string->cString();
    const char* delimiters = _delimiters->bytes();
    std::size_t delimiterCount = _delimiters->length();
    auto isDelimiter = [&](char c) {
        // The delimiters have no terminating NUL, so the search is bounded by their count; with
        // none, the whole text becomes one token.
        return delimiterCount != 0 && std::memchr(delimiters, c, delimiterCount);
    };
    while (*text != '\0') {
        if (isDelimiter(*text)) {
            ++text;
            continue;
        }
        const char* start = text;
        while (*text != '\0' && !isDelimiter(*text)) {
            ++text;
        }
        // At least one byte lies between start and text here: " a  bc" gives "a" and "bc".
        _tokens->addObject(FString::stringWithBytes(start, std::uint32_t(text - start)));
    }
}
