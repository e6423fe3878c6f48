// The CAPI message coder, fed random bytes as fetched messages and records of every command to
// write and read back.

#include "fuzz/CapiMessageFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return tokenizer_fuzz::fuzzCapiMessage(data, size);
}
