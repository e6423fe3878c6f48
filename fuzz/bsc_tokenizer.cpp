// The serial link tokenizer with the 8-bit sum checksum, fed arbitrary bytes, scripts of frames
// and noise, and changed frames.

#include "fuzz/BSCTokenizerFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return tokenizer_fuzz::fuzzBSCTokenizer<BSCTokenizer>(data, size);
}
