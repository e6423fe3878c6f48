#include "dravel/TokenizerSupport.h"

#include "foundation/FLog.h"
#include "foundation/FString.h"
#include "foundation/HexText.h"

#include <cstring>
#include <utility>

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

const std::uint8_t* findByte(const std::uint8_t* from, const std::uint8_t* end, std::uint8_t value) {
    if (from >= end) {
        return from;
    }
    const void* found = std::memchr(from, value, std::size_t(end - from));
    return found == nullptr ? end : static_cast<const std::uint8_t*>(found);
}

const std::uint8_t* copyUpToByte(const std::uint8_t* from, const std::uint8_t* end, std::uint8_t value,
                                 std::uint8_t* out) {
    const std::uint8_t* stop = findByte(from, end, value);
    if (stop > from) {
        std::memcpy(out, from, std::size_t(stop - from));
    }
    return stop;
}

const std::uint8_t* copyUpToAnyByte(const std::uint8_t* from, const std::uint8_t* end, std::uint8_t a,
                                    std::uint8_t b, std::uint8_t c, std::uint8_t* out) {
    for (; from < end; ++from) {
        std::uint8_t byte = *from;
        if (byte == a || byte == b || byte == c) {
            break;
        }
        *out++ = byte;
    }
    return from;
}

std::uint8_t byteSum(const std::uint8_t* bytes, std::uint32_t count) {
    // Eight bytes at a time, two to each 16-bit lane, which cannot overflow within 128 rounds.
    constexpr std::uint64_t kEvenBytes = 0x00ff00ff00ff00ffULL;
    std::uint32_t sum = 0;
    std::uint32_t i = 0;
    while (count - i >= 8) {
        std::uint64_t lanes = 0;
        for (std::uint32_t rounds = 0; rounds < 128 && count - i >= 8; ++rounds, i += 8) {
            std::uint64_t word;
            std::memcpy(&word, bytes + i, 8);
            lanes += (word & kEvenBytes) + ((word >> 8) & kEvenBytes);
        }
        lanes = (lanes & 0x0000ffff0000ffffULL) + ((lanes >> 16) & 0x0000ffff0000ffffULL);
        sum += std::uint32_t(lanes) + std::uint32_t(lanes >> 32);
    }
    for (; i < count; ++i) {
        sum += bytes[i];
    }
    return std::uint8_t(sum);
}

std::uint32_t shiftXorChecksum(const std::uint8_t* bytes, std::uint32_t count) {
    std::uint32_t checksum = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        checksum = (checksum ^ bytes[i]) << 1;
    }
    return checksum;
}

TokenizerBuffers::TokenizerBuffers() : _input(new FMutableData()) {}

FMutableData* TokenizerBuffers::input() {
    compact();
    return _input.get();
}

void TokenizerBuffers::append(FData* bytes) {
    if (bytes == nullptr) {
        return;
    }
    std::uint64_t needed = std::uint64_t(_input->length()) + bytes->length();
    if (needed > _input->capacity()) {
        makeRoom(std::uint32_t(needed - _input->length()));
        needed = std::uint64_t(_input->length()) + bytes->length();
    }
    // Copied straight into the room: a read costs one copy and no more calls, a read of one byte
    // (what a slow serial line brings) not even that.
    std::uint32_t count = bytes->length();
    if (needed <= _input->capacity() && count != 0) {
        std::uint8_t* to = _input->mutableBytes() + _input->length();
        if (count == 1) {
            *to = *bytes->bytes();
        } else {
            std::memcpy(to, bytes->bytes(), count);
        }
        _input->setFilledLength(std::uint32_t(needed));
    }
    frontMoved();
}

void TokenizerBuffers::makeRoom(std::uint32_t count) {
    // The bytes kept move to the front only when the read does not fit behind them: a read that
    // follows a cut token does not move what is left of the last one.
    compact();
    std::uint64_t needed = std::uint64_t(_input->length()) + count;
    if (needed > _input->capacity() && needed <= UINT32_MAX) {
        FRef<FMutableData> grown(new FMutableData());
        grown->setCapacity(grownCapacity(_input->capacity(), std::uint32_t(needed)));
        grown->appendData(_input.get());
        _input = grown;
    }
}

void TokenizerBuffers::dropFront(std::uint32_t count) {
    _front = count < length() ? _front + count : _input->length();
    if (_front == _input->length()) {
        _input->setLength(0);
        _front = 0;
    }
    frontMoved();
}

void TokenizerBuffers::compact() {
    if (_front == 0) {
        return;
    }
    std::uint32_t kept = length();
    std::memmove(_input->mutableBytes(), bytes(), kept);
    _input->setLength(kept);
    _front = 0;
    frontMoved();
}

void TokenizerBuffers::frontMoved() {
    _frontBytes = _input->bytes() + _front;
    _endBytes = _input->bytes() + _input->length();
}

void TokenizerBuffers::prepareWork(std::uint32_t room) {
    if (!_work) {
        _work.reset(new FMutableData());
        _work->setCapacity(room > kWorkStartCapacity ? room : kWorkStartCapacity);
    } else if (room > _work->capacity()) {
        _work->setCapacity(grownCapacity(_work->capacity(), room));
    } else {
        _work->setLength(0);
    }
}

void TokenizerBuffers::setTokenMessage(const std::uint8_t* bytes, std::uint32_t count) {
    if (!_tokenMessage) {
        _tokenMessage = std::move(_spareMessage);
    }
    // A reader that kept the last message has retained it or handed it to the pool.
    if (_tokenMessage && _tokenMessage->isHeldOnce()) {
        _tokenMessage->refill(bytes, count);
    } else {
        _tokenMessage.reset(new TokenMessage(bytes, count));
    }
}

void TokenizerBuffers::reset() {
    // The message goes; one that nobody else holds is kept out of sight for the next token to
    // refill, so that a tokenizer reset for every connection costs no allocation after it.
    if (_tokenMessage && _tokenMessage->isHeldOnce()) {
        _spareMessage = std::move(_tokenMessage);
    }
    _tokenMessage.reset();
    _input->setLength(0);
    _front = 0;
    frontMoved();
    if (_work) {
        _work->setLength(0);
    }
}

FString* TokenizerBuffers::description(FString* tokenName) {
    // Built by appending: a long buffer would not fit a formatted string.
    FRef<FMutableString> text(new FMutableString("Token: "));
    text->appendString(tokenName);
    text->appendCString("\nMessage List: ");
    if (!_tokenMessage) {
        text->appendCString("empty");
    } else {
        text->appendString(_tokenMessage->description());
    }
    text->appendCString("\nBuffer: ");
    text->appendString(input()->description());
    text->appendCString("\n");
    return text.autorelease();
}

const char* TokenizerBuffers::inputBeforeText() {
    return length() == 0 ? "EMPTY" : spacedHexText(input(), "EMPTY");
}

FString* tokenNameInTable(int type, int first, const char* const* names, int count) {
    // With first 12 and five names, types 12 to 16 are inside the table; 14 takes index 2.
    if (type < first || type >= first + count) {
        return FString::stringWithCString("unknown token");
    }
    return FString::stringWithCString(names[type - first]);
}
