#pragma once

#include "foundation/FObject.h"
#include "foundation/FRef.h"

#include <cstdint>

// An immutable byte buffer. Buffers grow to exactly the length needed; reserve with setCapacity
// where bytes are appended often.
class FData : public FObject {
public:
    FData();
    FData(const void* bytes, std::uint32_t count);

    FString* className() override;
    // "<" then every byte as two hex digits, a blank after every 8th byte, then ">".
    FString* description() override;
    bool isEqual(FObject* other) override;

    // Each byte as two hex digits, nothing between them.
    virtual FString* hexString();
    // "<" then every byte as two hex digits and a blank, then ">".
    virtual FString* spacedHexDescription();
    // The bytes read as one big-endian number; only the low 32 bits of longer buffers survive.
    virtual std::uint32_t bigEndianValue();
    virtual bool isEqualToData(FData* other);

    const std::uint8_t* bytes() const { return _content; }
    std::uint32_t length() const { return _length; }
    std::uint32_t capacity() const { return _capacity; }

    // -1, 0 or 1 by unsigned bytes, then by length; null sorts first.
    int compare(FData* other);
    // Offset of the first occurrence, or -1.
    std::int32_t indexOfBytes(const void* bytes, std::uint32_t count);
    std::int32_t indexOfData(FData* other);

    // Hex text to bytes (an odd length gets a leading 0); autoreleased, null for null text.
    static FData* stringToData(FString* text);

protected:
    // Short buffers (a frame, a message, most texts) live in the object itself: the data path
    // makes several for every message.
    static constexpr std::uint32_t kInlineBytes = 48;

    ~FData() override;

    // Room for n bytes: the inline room when it is enough, else a new allocation.
    std::uint8_t* roomFor(std::uint32_t n) { return n <= kInlineBytes ? _inlineRoom : new std::uint8_t[n]; }
    void freeContent();

    std::uint8_t* _content = nullptr;
    std::uint32_t _capacity = 0;
    std::uint32_t _length = 0;
    std::uint8_t _inlineRoom[kInlineBytes];
};

// The capacity for a buffer that must hold needed bytes: at least twice the current one.
std::uint32_t grownCapacity(std::uint32_t capacity, std::uint32_t needed);

// An FData to whoever reads it (its class name too) that its maker fills anew for the next bytes
// while nobody else holds it: a token or a read then costs no allocation.
class FRefillableData : public FData {
public:
    FRefillableData(const void* bytes, std::uint32_t count) : FData(bytes, count) {}

    // The bytes replace the content; only for data that no one else holds.
    void refill(const std::uint8_t* bytes, std::uint32_t count);

protected:
    ~FRefillableData() override = default;
};

// The object as an FData, or null; the refillable data that the handles and tokenizers give out
// answers as fast as a plain FData.
FData* dataObject(FObject* object);

class FMutableData : public FData {
public:
    FMutableData() = default;
    FMutableData(const void* bytes, std::uint32_t count) : FData(bytes, count) {}

    FString* className() override;

    std::uint8_t* mutableBytes() { return _content; }

    // Grows by n zero bytes; a larger buffer is exactly the new length. Lengths that would not
    // fit in 32 bits leave the buffer unchanged.
    void increaseLengthBy(std::uint32_t n);
    // Longer: zero bytes appended; shorter: cut, capacity kept.
    void setLength(std::uint32_t n);
    // Returns the count appended (0 for null bytes).
    std::uint32_t appendBytes(const void* bytes, std::uint32_t count);
    void appendData(FData* other);
    // One byte; the tokenizers append most of their bytes this way, so spare room is used inline.
    void appendByte(std::uint8_t byte) {
        if (_length < _capacity) {
            _content[_length++] = byte;
        } else {
            appendBytes(&byte, 1);
        }
    }
    // Empties the buffer and allocates exactly n bytes.
    void setCapacity(std::uint32_t n);
    // The length after bytes were written straight into the room of mutableBytes: at most the
    // capacity, and nothing is cleared.
    void setFilledLength(std::uint32_t n) { _length = n < _capacity ? n : _capacity; }

protected:
    ~FMutableData() override = default;

private:
    // The length n bytes longer, the room grown to fit; the new bytes are not written. False when
    // the length would pass 4 GiB (nothing changes then).
    bool growLengthBy(std::uint32_t n);
};

// The buffer kept in the slot, emptied, with room for capacity bytes, when nobody else holds it any
// more (a reader that kept it has retained it or handed it to the pool); else a new one in its place.
FMutableData* emptiedForReuse(FRef<FMutableData>& kept, std::uint32_t capacity);
