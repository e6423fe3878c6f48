// The serial link tokenizer with length byte, DC1/DC3 escapes and shift/XOR checksum, fed
// arbitrary bytes, scripts of frames and noise, and changed frames.

#include "dravel/A6BSCTokenizer.h"
#include "fuzz/BSCTokenizerFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return tokenizer_fuzz::fuzzBSCTokenizer<A6BSCTokenizer>(data, size);
}
