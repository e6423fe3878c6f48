/*
 * Keeps text as bytes with an explicit length in an FMutableData, so a terminating NUL is not part
 * of the string and cString has to build a terminated copy. The factories wrap a constructor and
 * hand the new object to the autorelease pool, so a caller that keeps the result must retain it.
 * Comparison and search use the C string functions and therefore stop at an embedded NUL, although
 * the length counts the bytes behind it. FMutableString appends to the same buffer that the
 * reading methods use.
 */
#include "foundation/FString.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

namespace {

// Shared by every stringWithFormat call: the limit plus the terminating NUL.
char gFormatBuffer[FString::kFormatLimit + 1];

// Digits from the least significant end on the negated magnitude, so the most negative value
// needs no positive counterpart.
std::uint32_t formatDecimal(std::int32_t value, char (&text)[12]) {
    // The longest result, -2147483648, takes 11 characters. No NUL is written, so callers must use
    // the returned count.
    char reversed[12];
    std::uint32_t count = 0;
    std::int32_t rest = value > 0 ? -value : value;
    do {
        // The remainder of a negative number is zero or negative, so subtracting it gives the
        // digit: -120 yields '0', '2', '1', then the sign, and the loop below turns "021-" into
        // "-120". Zero still passes once and gives "0".
        reversed[count++] = char('0' - rest % 10);
        rest /= 10;
    } while (rest != 0);
    if (value < 0) {
        reversed[count++] = '-';
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        text[i] = reversed[count - 1 - i];
    }
    return count;
}

} // namespace

FString::FString() : _characters(new FMutableData()) {}

FString::FString(FString* other)
    : FString(other == nullptr ? nullptr : other->bytes(), other == nullptr ? 0 : other->length()) {}

FString::FString(const char* text) : FString(text, text == nullptr ? 0 : std::uint32_t(std::strlen(text))) {}

// Null bytes force the count to 0, so a null source gives an empty string whatever count was
// passed.
FString::FString(const void* bytes, std::uint32_t count)
    : _characters(new FMutableData(bytes, bytes == nullptr ? 0 : count)) {}

FString::FString(std::int32_t value) : FString() {
    char text[12];
    _characters->appendBytes(text, formatDecimal(value, text));
}

FString::~FString() = default;

FString* FString::stringWithCString(const char* text) {
    return FRef<FString>(new FString(text)).autorelease();
}

FString* FString::stringWithBytes(const void* bytes, std::uint32_t count) {
    return FRef<FString>(new FString(bytes, count)).autorelease();
}

FString* FString::stringWithInt(std::int32_t value) {
    return FRef<FString>(new FString(value)).autorelease();
}

FString* FString::stringWithFormat(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    FString* result = stringWithFormatV(format, arguments);
    va_end(arguments);
    return result;
}

FString* FString::stringWithFormatV(const char* format, va_list arguments) {
    int written = std::vsnprintf(gFormatBuffer, sizeof gFormatBuffer, format, arguments);
    // vsnprintf returns the length the full text needs, so a larger value means the text was cut.
    // Such a text is refused with null, which callers must expect; one of exactly kFormatLimit
    // characters still fits.
    if (written < 0 || std::uint32_t(written) > kFormatLimit) {
        return nullptr;
    }
    return stringWithBytes(gFormatBuffer, std::uint32_t(written));
}

FString* FString::className() {
    return checkedClassName("FString");
}

FString* FString::description() {
    if (!isValid()) {
        return FObject::description();
    }
    // The result is a new plain FString even when this is an FMutableString.
    return stringWithBytes(bytes(), length());
}

bool FString::isEqual(FObject* other) {
    if (!isValid()) {
        return FObject::isEqual(other);
    }
    // Both class names are accepted, so a mutable and a plain string with the same text are equal.
    return other == this ||
           (hasClassName(other, {"FString", "FMutableString"}) && compare(static_cast<FString*>(other)) == 0);
}

FRef<FString> unchangingString(FString* text) {
    // FMutableString is the one kind of string that changes; asked for every notification, so
    // the type is compared rather than cast to.
    if (text != nullptr && typeid(*text) == typeid(FString)) {
        return FRef<FString>::retain(text);
    }
    // A null text ends up here and gives a new empty string, so the result is not null.
    return FRef<FString>(new FString(text));
}

// The pointer belongs to an autoreleased buffer: it must not be freed, and it must not be used
// after the pool drains unless the text is copied first. The extra byte added at the end serves as
// the terminator.
const char* FString::cString() {
    FRef<FMutableData> copy(new FMutableData());
    copy->setCapacity(length() + 1);
    copy->appendBytes(bytes(), length());
    copy->increaseLengthBy(1);
    return reinterpret_cast<const char*>(copy.autorelease()->bytes());
}

// Gives -1, 0 or 1, with null ordered before every string. The shared length is compared first and
// the lengths decide a tie: "ab" against "abc" matches over 2 characters, then gives 0 - 1 = -1.
int FString::compare(FString* other) {
    if (other == nullptr) {
        return 1;
    }
    if (other == this) {
        return 0;
    }
    std::uint32_t common = length() < other->length() ? length() : other->length();
    int order = common == 0 ? 0 : std::strncmp(bytes(), other->bytes(), common);
    if (order != 0) {
        return order < 0 ? -1 : 1;
    }
    return (length() > other->length()) - (length() < other->length());
}

bool FString::isEqualToString(FString* other) {
    // Strings of different lengths never compare equal: only equal lengths need the characters.
    return other != nullptr && (other == this || (other->length() == length() && compare(other) == 0));
}

bool FString::isEqualToCString(const char* text) {
    // As compare with a string made of the text, without making it.
    std::size_t count = text == nullptr ? 0 : std::strlen(text);
    // A null text counts as empty and so equals a string of length 0. The lengths are checked
    // first, which keeps strncmp from accepting a mere prefix.
    return count == length() && (count == 0 || std::strncmp(bytes(), text, count) == 0);
}

// Gives the offset and length of the first match: "=" in "key=value" gives {3, 1}. A match at the
// start also has offset 0, so the length tells it from {0, 0} for no match; an empty text gives
// {0, 0} too.
FRange FString::rangeOfCString(const char* text) {
    if (text == nullptr) {
        return {0, 0};
    }
    const char* characters = cString();
    const char* found = std::strstr(characters, text);
    if (found == nullptr) {
        return {0, 0};
    }
    return {std::uint32_t(found - characters), std::uint32_t(std::strlen(text))};
}

FString* FString::lowercaseString() {
    FRef<FString> lower(new FString(bytes(), length()));
    std::uint8_t* characters = lower->_characters->mutableBytes();
    for (std::uint32_t i = 0; i < length(); ++i) {
        // The unsigned byte matters: tolower is defined only for EOF and unsigned char values, and
        // a plain char above 127 can be negative.
        characters[i] = std::uint8_t(std::tolower(characters[i]));
    }
    return lower.autorelease();
}

// Trimming '0' from "007" leaves "7"; when every character matches, start reaches the length and
// the result is empty.
FString* FString::stringByTrimmingLeading(char character) {
    std::uint32_t start = 0;
    while (start < length() && bytes()[start] == character) {
        ++start;
    }
    return stringWithBytes(bytes() + start, length() - start);
}

FString* FString::stringByTrimmingTrailing(char character) {
    std::uint32_t end = length();
    // Testing end before reading keeps end - 1 from wrapping round on an empty or fully trimmed
    // string.
    while (end > 0 && bytes()[end - 1] == character) {
        --end;
    }
    return stringWithBytes(bytes(), end);
}

FString* FMutableString::className() {
    return checkedClassName("FMutableString");
}

std::uint32_t FMutableString::appendCString(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    return appendBytes(text, std::uint32_t(std::strlen(text)));
}

std::uint32_t FMutableString::appendString(FString* other) {
    if (other == nullptr || other->length() == 0) {
        return 0;
    }
    // As the C text of other (up to its first NUL), without making that text first.
    return appendBytes(other->bytes(), std::uint32_t(strnlen(other->bytes(), other->length())));
}

std::uint32_t FMutableString::appendBytes(const void* bytes, std::uint32_t count) {
    return _characters->appendBytes(bytes, count);
}

// The copy comes from malloc, so the caller owns it and must release it with free. A null text
// gives an empty string of one byte, the NUL.
char* copyCString(const char* text) {
    const char* source = text == nullptr ? "" : text;
    std::size_t size = std::strlen(source) + 1;
    auto* copy = static_cast<char*>(std::malloc(size));
    std::memcpy(copy, source, size);
    return copy;
}
