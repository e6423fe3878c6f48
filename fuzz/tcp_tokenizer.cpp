// The LAN tokenizer, fed arbitrary bytes and sequences of LAN messages.

#include "fuzz/TCPTokenizerFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return tokenizer_fuzz::fuzzTCPTokenizer(data, size);
}
