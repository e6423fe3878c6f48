// Random bytes as a fetched CAPI message: the decoder reads nothing beyond the buffer it is given
// (the stated length is made to fit it, as CAPI guarantees), and a message it takes is written again
// without fault.

#include "kolmar/CapiMessage.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    // The message exactly as long as it says, in a buffer of its own so overruns are seen.
    std::size_t stated = data[0] | data[1] << 8;
    std::vector<std::uint8_t> message(data, data + (stated < size ? stated : size));
    message.resize(stated < 2 ? 2 : stated);
    message.shrink_to_fit();
    CapiMessage record;
    if (decodeCapiMessage(message.data(), record) == 0) {
        record.data = 0; // an address of the sender's
        std::vector<std::uint8_t> again;
        encodeCapiMessage(record, again);
    }
    return 0;
}
