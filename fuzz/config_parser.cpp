// The configuration reader, fed arbitrary files and the files written from what it read.

#include "fuzz/ConfigFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return tokenizer_fuzz::fuzzConfig(data, size);
}
