// Whatever bytes the CSTA server sends, in whatever chunks, the LAN tokenizer answers TT_MESSAGE
// or TT_PENDING, cuts messages no longer than a length byte allows and, once it has cut what it
// can, keeps less than one message.

#include "dravel/TCPTokenizer.h"
#include "fuzz/TokenizerFuzzSupport.h"

using namespace tokenizer_fuzz;

namespace {

// A layer-5 message with its header: 3 + 255 bytes.
constexpr std::size_t kLongestMessage = 258;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One tokenizer for the whole run, reset for every input as a link resets it for every connection.
    static FRef<TCPTokenizer> tokenizer(new TCPTokenizer());
    tokenizer->reset();
    forEachChunk(data, size, [&](FData* chunk) {
        tokenizer->appendData(chunk);
        int token;
        while ((token = tokenizer->getNextToken()) == TCPTokenizer::TT_MESSAGE) {
            FData* message = tokenizer->tokenMessage();
            require(message != nullptr && message->length() <= kLongestMessage);
        }
        require(token == TCPTokenizer::TT_PENDING);
        require(tokenizer->bufferedLength() < kLongestMessage);
    });
    require(bufferedData(tokenizer.get()).size() == tokenizer->bufferedLength());
    FAutoreleasePool::currentPool()->drain();
    return 0;
}
