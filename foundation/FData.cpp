#include "foundation/FData.h"

#include "foundation/FLog.h"
#include "foundation/FObjectCast.h"
#include "foundation/FRef.h"
#include "foundation/FString.h"
#include "foundation/HexText.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Must agree with what writeHexText writes. A blank follows each full group, even the last: 10
// bytes, bracketed, with a blank every 8 take 20 + 1 + 2 = 23 characters, and 8 bytes end in a
// blank before the '>'.
std::uint32_t hexTextLength(std::uint32_t length, bool bracketed, std::uint32_t blankEvery) {
    return 2 * length + (blankEvery != 0 ? length / blankEvery : 0) + (bracketed ? 2 : 0);
}

// Returns the position after the last character and writes no terminator. The caller provides room
// for hexTextLength() characters.
char* writeHexText(char* out, const std::uint8_t* bytes, std::uint32_t length, bool bracketed,
                   std::uint32_t blankEvery) {
    static const char digits[] = "0123456789abcdef";
    if (bracketed) {
        *out++ = '<';
    }
    for (std::uint32_t i = 0; i < length; ++i) {
        *out++ = digits[bytes[i] >> 4];
        *out++ = digits[bytes[i] & 0x0f];
        if (blankEvery != 0 && (i + 1) % blankEvery == 0) {
            *out++ = ' ';
        }
    }
    if (bracketed) {
        *out++ = '>';
    }
    return out;
}

namespace {

FString* hexForm(const std::uint8_t* bytes, std::uint32_t length, bool bracketed, std::uint32_t blankEvery) {
    std::string text(hexTextLength(length, bracketed, blankEvery), '\0');
    writeHexText(text.data(), bytes, length, bracketed, blankEvery);
    return FString::stringWithBytes(text.data(), std::uint32_t(text.size()));
}

// memcmp promises only the sign of its result, so compare() uses this to answer exactly -1, 0 or
// 1.
int sign(int value) {
    return (value > 0) - (value < 0);
}

void reportUnconvertedPair(const char* pair) {
    logAssertion("(ASSERTION FAILED)FData::stringToData : could not convert %s into hex, ignoring\n", pair);
}

} // namespace

FData::FData() = default;

FData::FData(const void* bytes, std::uint32_t count) {
    if (count == 0) {
        return;
    }
    _content = roomFor(count);
    _capacity = _length = count;
    if (bytes != nullptr) {
        std::memcpy(_content, bytes, count);
    } else {
        // Null bytes with a count ask for that many zero bytes.
        std::memset(_content, 0, count);
    }
}

FData::~FData() {
    freeContent();
}

void FData::freeContent() {
    // The inline room is part of the object and must not go to delete[]; a null pointer may.
    if (_content != _inlineRoom) {
        delete[] _content;
    }
    _content = nullptr;
}

FString* FData::className() {
    return checkedClassName("FData");
}

FString* FData::description() {
    if (!isValid()) {
        return FObject::description();
    }
    return hexForm(_content, _length, true, 8);
}

bool FData::isEqual(FObject* other) {
    if (!isValid()) {
        return FObject::isEqual(other);
    }
    // Either class name will do, so mutable and immutable data with the same bytes are equal.
    return other == this ||
           (hasClassName(other, {"FData", "FMutableData"}) && isEqualToData(static_cast<FData*>(other)));
}

FString* FData::hexString() {
    return hexForm(_content, _length, false, 0);
}

FString* FData::spacedHexDescription() {
    return hexForm(_content, _length, true, 1);
}

// The bytes 01 02 give 1 * 256 + 2 = 258, and empty data gives 0. Of more than four bytes only the
// last four count, as the earlier ones overflow out of the 32 bits.
std::uint32_t FData::bigEndianValue() {
    std::uint32_t value = 0;
    for (std::uint32_t i = 0; i < _length; ++i) {
        value = value * 256 + _content[i];
    }
    return value;
}

bool FData::isEqualToData(FData* other) {
    if (other == nullptr) {
        return false;
    }
    return other == this || compare(other) == 0;
}

// Orders by the first differing byte, taken as unsigned, then by length: 01 02 comes before 01 02
// 03, and both come before 02. Null yields -1.
int FData::compare(FData* other) {
    if (other == this) {
        return 0;
    }
    if (other == nullptr) {
        return -1;
    }
    std::uint32_t common = _length < other->_length ? _length : other->_length;
    // Empty data may have no buffer at all, and memcmp must not be given a null pointer.
    int bytesOrder = common == 0 ? 0 : sign(std::memcmp(_content, other->_content, common));
    if (bytesOrder != 0) {
        return bytesOrder;
    }
    return (_length > other->_length) - (_length < other->_length);
}

std::int32_t FData::indexOfBytes(const void* bytes, std::uint32_t count) {
    if (count > _length || (bytes == nullptr && count != 0)) {
        return -1;
    }
    // An empty pattern is found at 0, even in empty data.
    if (count == 0) {
        return 0;
    }
    for (std::uint32_t i = 0; i + count <= _length; ++i) {
        if (std::memcmp(_content + i, bytes, count) == 0) {
            return std::int32_t(i);
        }
    }
    return -1;
}

std::int32_t FData::indexOfData(FData* other) {
    if (other == nullptr) {
        return -1;
    }
    return indexOfBytes(other->_content, other->_length);
}

FData* FData::stringToData(FString* text) {
    if (text == nullptr) {
        return nullptr;
    }
    if (text->length() == 0) {
        return static_cast<FData*>((new FData())->autorelease());
    }
    std::string hex(text->bytes(), text->length());
    // An odd number of digits is read as lacking a leading zero: "abc" becomes the bytes 0a bc.
    if (hex.size() % 2 != 0) {
        hex.insert(hex.begin(), '0');
    }
    FRef<FMutableData> result(new FMutableData());
    // Reserved in full, since increaseLengthBy() grows only to the exact length needed and could
    // otherwise reallocate for byte after byte.
    result->setCapacity(std::uint32_t(hex.size() / 2));
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        char pair[3] = {hex[i], hex[i + 1], '\0'};
        char* end = nullptr;
        long value = std::strtol(pair, &end, 16);
        // strtol did not take both characters. The pair still yields a byte from what was read, 04
        // for "4g" and 00 for "zz", so the bytes after it keep their places.
        if (end != pair + 2) {
            reportUnconvertedPair(pair);
        }
        std::uint8_t byte = std::uint8_t(value & 0xff);
        result->appendBytes(&byte, 1);
    }
    return result.autorelease();
}

FString* FMutableData::className() {
    return checkedClassName("FMutableData");
}

void FMutableData::increaseLengthBy(std::uint32_t n) {
    std::uint32_t oldLength = _length;
    if (growLengthBy(n)) {
        std::memset(_content + oldLength, 0, n);
    }
}

bool FMutableData::growLengthBy(std::uint32_t n) {
    std::uint64_t wanted = std::uint64_t(_length) + n;
    if (wanted > UINT32_MAX) {
        return false;
    }
    auto newLength = std::uint32_t(wanted);
    if (newLength > _capacity) {
        // Bytes in the inline room stay where they are while they fit there; a buffer elsewhere is
        // already longer than the room.
        std::uint8_t* grown = roomFor(newLength);
        if (grown != _content) {
            if (_length != 0) {
                std::memcpy(grown, _content, _length);
            }
            freeContent();
        }
        _content = grown;
        _capacity = newLength;
    }
    _length = newLength;
    return true;
}

void FMutableData::setLength(std::uint32_t n) {
    if (n > _length) {
        increaseLengthBy(n - _length);
    } else {
        _length = n;
    }
}

std::uint32_t FMutableData::appendBytes(const void* bytes, std::uint32_t count) {
    if (bytes == nullptr || count == 0) {
        return 0;
    }
    // With room behind the bytes nothing moves: the new ones go straight there (they may be our own).
    if (count <= _capacity - _length) {
        std::memmove(_content + _length, bytes, count);
        _length += count;
        return count;
    }
    // The bytes may be our own, and growing frees the old buffer.
    auto* source = static_cast<const std::uint8_t*>(bytes);
    bool own = _content != nullptr && source >= _content && source < _content + _capacity;
    std::size_t ownOffset = own ? std::size_t(source - _content) : 0;
    std::uint32_t oldLength = _length;
    // The new bytes are written at once: no zero fill first.
    if (!growLengthBy(count)) {
        return 0;
    }
    std::memmove(_content + oldLength, own ? _content + ownOffset : source, count);
    return count;
}

void FMutableData::appendData(FData* other) {
    if (other == nullptr || other->bytes() == nullptr) {
        return;
    }
    appendBytes(other->bytes(), other->length());
}

// Discards the old bytes even when they would fit. A caller that wants to keep them fills a new
// buffer instead, as FMutableArray::reserve does.
void FMutableData::setCapacity(std::uint32_t n) {
    freeContent();
    _content = n == 0 ? nullptr : roomFor(n);
    _capacity = n;
    _length = 0;
}

std::uint32_t grownCapacity(std::uint32_t capacity, std::uint32_t needed) {
    std::uint64_t doubled = 2 * std::uint64_t(capacity);
    return doubled > needed && doubled <= UINT32_MAX ? std::uint32_t(doubled) : needed;
}

void FRefillableData::refill(const std::uint8_t* bytes, std::uint32_t count) {
    if (count > _capacity) {
        // Room to spare: what one maker fills in varies in length.
        std::uint32_t room = grownCapacity(_capacity, count);
        freeContent();
        _content = roomFor(room);
        _capacity = room;
    }
    if (count != 0) {
        std::memcpy(_content, bytes, count);
    }
    _length = count;
}

FMutableData* emptiedForReuse(FRef<FMutableData>& kept, std::uint32_t capacity) {
    if (!kept || !kept->isHeldOnce()) {
        kept.reset(new FMutableData());
        kept->setCapacity(capacity);
    } else if (kept->capacity() < capacity) {
        kept->setCapacity(capacity);
    } else {
        kept->setLength(0);
    }
    return kept.get();
}

FData* dataObject(FObject* object) {
    if (FRefillableData* refillable = objectOfExactly<FRefillableData>(object)) {
        return refillable;
    }
    return objectAs<FData>(object);
}
