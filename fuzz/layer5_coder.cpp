// The layer-5 coder and the PBX-to-LAN conversion, fed arbitrary payloads and the PBX's messages
// among other payloads and cuts.

#include "fuzz/Layer5CoderFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return tokenizer_fuzz::fuzzLayer5Coder(data, size);
}
