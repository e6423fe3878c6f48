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

// The number of bytes a "Buffer: <...>\n" line of a tokenizer's description shows (once per
// input: the description is a hex dump of the whole buffer).
inline std::size_t bufferedBytes(FObject* tokenizer) {
    const char* description = tokenizer->description()->cString();
    const char* buffer = std::strstr(description, "Buffer: <");
    require(buffer != nullptr);
    std::size_t digits = 0;
    for (const char* c = buffer + std::strlen("Buffer: <"); *c != '>'; ++c) {
        require(*c != '\0');
        digits += *c != ' ';
    }
    return digits / 2;
}

} // namespace tokenizer_fuzz
