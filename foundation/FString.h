#pragma once

#include "foundation/FData.h"
#include "foundation/FObject.h"
#include "foundation/FRef.h"

#include <cstdarg>
#include <cstdint>

// A byte range inside a string.
struct FRange {
    std::uint32_t location;
    std::uint32_t length;
};

// A byte string without a terminating NUL (it may hold NUL bytes). No character set is
// interpreted: lengths count bytes and comparisons compare bytes.
class FString : public FObject {
public:
    // Longest text stringWithFormat produces.
    static constexpr std::uint32_t kFormatLimit = 8193;

    FString();
    // A null source gives the empty string.
    explicit FString(FString* other);
    explicit FString(const char* text);
    FString(const void* bytes, std::uint32_t count);
    // Decimal text, the most negative value included.
    explicit FString(std::int32_t value);

    static FString* stringWithCString(const char* text);
    static FString* stringWithBytes(const void* bytes, std::uint32_t count);
    static FString* stringWithInt(std::int32_t value);
    // Null when the text would be longer than kFormatLimit. One shared buffer: event-loop thread only.
    static FString* stringWithFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static FString* stringWithFormatV(const char* format, va_list arguments)
        __attribute__((format(printf, 1, 0)));

    FString* className() override;
    // A copy of the string.
    FString* description() override;
    bool isEqual(FObject* other) override;

    std::uint32_t length() const { return _characters->length(); }
    // The characters in place, without a terminating NUL; valid while the string is unchanged.
    const char* bytes() const { return reinterpret_cast<const char*>(_characters->bytes()); }
    // A NUL-terminated copy that lives until the pool is drained; every call makes a new one.
    const char* cString();

    // strncmp over the common length, then the shorter string first; null sorts first.
    int compare(FString* other);
    bool isEqualToString(FString* other);
    bool isEqualToCString(const char* text);

    // The first occurrence of the text (up to the first NUL of the string): {0, 0} when absent.
    FRange rangeOfCString(const char* text);
    FString* lowercaseString();
    FString* stringByTrimmingLeading(char character);
    FString* stringByTrimmingTrailing(char character);

protected:
    ~FString() override;

    FRef<FMutableData> _characters;
};

class FMutableString : public FString {
public:
    FMutableString() = default;
    explicit FMutableString(FString* other) : FString(other) {}
    explicit FMutableString(const char* text) : FString(text) {}
    FMutableString(const void* bytes, std::uint32_t count) : FString(bytes, count) {}
    explicit FMutableString(std::int32_t value) : FString(value) {}

    FString* className() override;

    // Each returns the count of bytes appended; null appends nothing.
    std::uint32_t appendCString(const char* text);
    // The other string up to its first NUL.
    std::uint32_t appendString(FString* other);
    std::uint32_t appendBytes(const void* bytes, std::uint32_t count);

protected:
    ~FMutableString() override = default;
};

// A malloc'ed copy of the text, freed by the caller with free(); null gives an empty text.
char* copyCString(const char* text);

// A string with the text that cannot change later: the string itself unless it is mutable, else
// a copy of its text; an empty string for null.
FRef<FString> unchangingString(FString* text);
