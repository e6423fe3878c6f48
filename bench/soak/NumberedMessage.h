#pragma once

// The numbered messages of the soaks: message number n of one direction is a direction mark, the
// number (4 bytes, most significant first) and filler of a length and content that follow from
// the number, so that any change shows.

#include <cstdint>
#include <vector>

namespace bench {

// fillerLengths: the filler is base + n % fillerLengths bytes long; its bytes step by one from n * step.
inline std::vector<std::uint8_t> numberedMessage(char direction, std::uint32_t n, std::uint32_t fillerLengths,
                                                 std::uint32_t step, std::uint32_t base = 0) {
    std::vector<std::uint8_t> data = {static_cast<std::uint8_t>(direction),
                                      static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                      static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    for (std::uint32_t i = 0; i < base + n % fillerLengths; ++i) {
        data.push_back(static_cast<std::uint8_t>(n * step + i));
    }
    return data;
}

} // namespace bench
