#include "dravel/A6BSCTokenizer.h"
#include "dravel/BSCTokenizer.h"
#include "dravel/TCPTokenizer.h"
#include "dravel/TokenizerSupport.h"
#include "tests/dravel/TokenizerTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace tokenizer_test;

namespace {

// One tokenizer of each kind behind the same three calls: the bytes of a message on its line, the
// message cut after they were appended, and a reset that answers the token message after it.
struct Kind {
    const char* name;
    std::function<Bytes(const Bytes& payload)> onLine;
    std::function<FData*(const Bytes& bytes)> cut;
    std::function<FData*()> reset;
};

template <class Tokenizer> std::function<FData*()> resetOf(const FRef<Tokenizer>& tokenizer) {
    return [tokenizer] {
        tokenizer->reset();
        return tokenizer->tokenMessage();
    };
}

template <class Tokenizer> Kind serialKind(const char* name) {
    FRef<BSCTokenizer> tokenizer(new Tokenizer());
    return {
        name,
        [tokenizer](const Bytes& payload) { return bytesOf(tokenizer->frameMessage(dataOf(payload).get())); },
        [tokenizer](const Bytes& bytes) {
            tokenizer->appendData(dataOf(bytes).get());
            return tokenizer->getNextToken() == BSCTokenizer::TT_MESSAGE ? tokenizer->tokenMessage()
                                                                         : nullptr;
        },
        resetOf(tokenizer)};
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
            },
            resetOf(tokenizer)};
}

class TokenizerBuffersTest : public GlobalLogTest {
protected:
    std::vector<Kind> kinds{serialKind<BSCTokenizer>("BSCTokenizer"),
                            serialKind<A6BSCTokenizer>("A6BSCTokenizer"), lanKind()};
};

// The tokenizers refill their last message for the next token when nobody holds it, across a
// reset too: a reader that kept it, by a reference or in the pool, still reads what it was given,
// a reset leaves no message, and every message cut is an FData whatever came before it (a short
// one after a long one and the other way round).
TEST_F(TokenizerBuffersTest, AMessageKeptByAReaderStaysAsItWas) {
    const Bytes shortPayload{0x41, 0x10, 0x42};
    const Bytes longPayload(200, 0x5a);
    enum class Hold { none, reference, pool };
    struct Step {
        bool resetFirst;
        Bytes payload;
    };
    const std::vector<Step> steps{{false, shortPayload}, {false, longPayload}, {true, shortPayload},
                                  {false, {}},           {true, longPayload},  {true, shortPayload}};
    for (const Kind& kind : kinds) {
        for (Hold hold : {Hold::none, Hold::reference, Hold::pool}) {
            SCOPED_TRACE(std::string(kind.name) + " hold " + std::to_string(int(hold)));
            std::vector<FRef<FData>> references;
            std::vector<std::pair<FData*, Bytes>> kept; // valid while referenced or in the pool
            for (const auto& [resetFirst, payload] : steps) {
                if (resetFirst) {
                    EXPECT_EQ(kind.reset(), nullptr);
                }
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

TEST(ByteSumTest, TheSumOfEveryByteModulo256AtEveryLengthAndAlignment) {
    // Lengths around the eight-byte steps and past the 1024 bytes of one block of lanes; all-0xff
    // bytes are the most a lane can take.
    Bytes bytes(3000);
    std::uint32_t seed = 12345;
    for (std::uint8_t& byte : bytes) {
        seed = seed * 1103515245u + 12345u;
        byte = std::uint8_t(seed >> 16);
    }
    const Bytes full(3000, 0xff);
    for (const Bytes* source : {static_cast<const Bytes*>(&bytes), &full}) {
        for (std::uint32_t start : {0u, 1u, 7u}) {
            for (std::uint32_t length :
                 {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 1023u, 1024u, 1025u, 2047u, 2900u}) {
                std::uint32_t expected = 0;
                for (std::uint32_t i = 0; i < length; ++i) {
                    expected += (*source)[start + i];
                }
                EXPECT_EQ(byteSum(source->data() + start, length), std::uint8_t(expected))
                    << "start " << start << ", length " << length;
            }
        }
    }
}

} // namespace
