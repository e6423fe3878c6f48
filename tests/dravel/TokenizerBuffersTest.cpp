#include "dravel/A6BSCTokenizer.h"
#include "dravel/BSCTokenizer.h"
#include "dravel/TCPTokenizer.h"
#include "tests/dravel/TokenizerTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace tokenizer_test;

namespace {

// One tokenizer of each kind behind the same two calls: the bytes of a message on its line, and the
// message cut after they were appended.
struct Kind {
    const char* name;
    std::function<Bytes(const Bytes& payload)> onLine;
    std::function<FData*(const Bytes& bytes)> cut;
};

template <class Tokenizer> Kind serialKind(const char* name) {
    FRef<BSCTokenizer> tokenizer(new Tokenizer());
    return {
        name,
        [tokenizer](const Bytes& payload) { return bytesOf(tokenizer->frameMessage(dataOf(payload).get())); },
        [tokenizer](const Bytes& bytes) {
            tokenizer->appendData(dataOf(bytes).get());
            return tokenizer->getNextToken() == BSCTokenizer::TT_MESSAGE ? tokenizer->tokenMessage()
                                                                         : nullptr;
        }};
}

Kind lanKind() {
    FRef<TCPTokenizer> tokenizer(new TCPTokenizer());
    return {"TCPTokenizer",
            [](const Bytes& payload) {
                return concat({{TCPTokenizer::RAW_MESSAGE, std::uint8_t(payload.size())}, payload});
            },
            [tokenizer](const Bytes& bytes) {
                tokenizer->appendData(dataOf(bytes).get());
                return tokenizer->getNextToken() == TCPTokenizer::TT_MESSAGE ? tokenizer->tokenMessage()
                                                                             : nullptr;
            }};
}

class TokenizerBuffersTest : public GlobalLogTest {
protected:
    std::vector<Kind> kinds{serialKind<BSCTokenizer>("BSCTokenizer"),
                            serialKind<A6BSCTokenizer>("A6BSCTokenizer"), lanKind()};
};

// The tokenizers refill their last message for the next token when nobody holds it: a reader that
// kept it, by a reference or in the pool, still reads what it was given, and every message cut is
// an FData whatever came before it (a short one after a long one and the other way round).
TEST_F(TokenizerBuffersTest, AMessageKeptByAReaderStaysAsItWas) {
    const Bytes shortPayload{0x41, 0x10, 0x42};
    const Bytes longPayload(200, 0x5a);
    enum class Hold { none, reference, pool };
    for (const Kind& kind : kinds) {
        for (Hold hold : {Hold::none, Hold::reference, Hold::pool}) {
            SCOPED_TRACE(std::string(kind.name) + " hold " + std::to_string(int(hold)));
            std::vector<Bytes> payloads{shortPayload, longPayload, shortPayload, {}, longPayload};
            std::vector<FRef<FData>> references;
            std::vector<std::pair<FData*, Bytes>> kept; // valid while referenced or in the pool
            for (const Bytes& payload : payloads) {
                FData* message = kind.cut(kind.onLine(payload));
                ASSERT_NE(message, nullptr);
                EXPECT_EQ(bytesOf(message), payload);
                EXPECT_EQ(text(message->className()), "FData");
                if (hold == Hold::reference) {
                    references.push_back(FRef<FData>::retain(message));
                    kept.emplace_back(message, payload);
                } else if (hold == Hold::pool) {
                    message->retain()->autorelease();
                    kept.emplace_back(message, payload);
                }
            }
            for (const auto& [message, payload] : kept) {
                EXPECT_EQ(bytesOf(message), payload);
            }
        }
    }
}

} // namespace
