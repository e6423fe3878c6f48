#pragma once

// Shared pieces of the link tokenizer fuzz targets. They run without a log (gLog stays null): a
// target exercises the parser, and a trace line costs a hex dump of the whole buffer.

#include "foundation/FData.h"
#include "foundation/FObject.h"
#include "foundation/FRef.h"
#include "foundation/FString.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tokenizer_fuzz {

inline void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Cuts the input into chunks: a byte n, then the next n % 64 + 1 bytes, and so on.
template <class Visit> void forEachChunk(const std::uint8_t* data, std::size_t size, Visit visit) {
    std::size_t at = 0;
    while (at < size) {
        std::size_t length = data[at] % 64 + 1;
        ++at;
        if (length > size - at) {
            length = size - at;
        }
        FRef<FData> chunk(new FData(data + at, std::uint32_t(length)));
        visit(chunk.get());
        at += length;
    }
}

// The bytes a "Buffer: <...>\n" line of a tokenizer's description shows (once per input: the
// description is a hex dump of the whole buffer).
inline std::vector<std::uint8_t> bufferedData(FObject* tokenizer) {
    const char* description = tokenizer->description()->cString();
    const char* buffer = std::strstr(description, "Buffer: <");
    require(buffer != nullptr);
    std::vector<std::uint8_t> bytes;
    int high = -1;
    for (const char* c = buffer + std::strlen("Buffer: <"); *c != '>'; ++c) {
        require(*c != '\0');
        if (*c == ' ') {
            continue;
        }
        int digit = *c <= '9' ? *c - '0' : *c - 'a' + 10;
        require(digit >= 0 && digit < 16);
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(std::uint8_t(high << 4 | digit));
            high = -1;
        }
    }
    require(high < 0);
    return bytes;
}

} // namespace tokenizer_fuzz
