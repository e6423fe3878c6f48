/*
 * Checks how FStringTokenizer cuts a string into tokens and how long those tokens last. The tests
 * read them through tokensOf(), which copies the token list into plain strings that compare
 * directly with the expected ones. The tokens reflect the input as it was at construction and must
 * stay alive without the pool.
 */
#include "foundation/FArray.h"
#include "foundation/FRef.h"
#include "foundation/FString.h"
#include "foundation/FStringTokenizer.h"

#include "tests/foundation/PoolDrainingTest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> tokensOf(FStringTokenizer* tokenizer) {
    std::vector<std::string> tokens;
    // Borrowed from the tokenizer, so it is not released here.
    FMutableArray* list = tokenizer->tokens();
    for (std::uint32_t i = 0; i < list->count(); ++i) {
        auto* token = static_cast<FString*>(list->objectAtIndex(i));
        tokens.emplace_back(token->bytes(), token->length());
    }
    return tokens;
}

using StringTokenizerTest = PoolDrainingTest;

TEST_F(StringTokenizerTest, SplitsAtEveryDelimiterByte) {
    struct Case {
        std::string input;
        const char* delimiters; // null: the default set
        std::vector<std::string> tokens;
    };
    // Each byte of the set is a delimiter by itself, and a run of them yields no empty tokens:
    // a;;b; gives just a and b.
    const std::vector<Case> cases = {
        {" one\ttwo \n", nullptr, {"one", "two"}},
        {"\r\n\t a\rb\nc\td e", nullptr, {"a", "b", "c", "d", "e"}},
        {"a;;b;", ";", {"a", "b"}},
        {";;;", ";", {}},
        {"", nullptr, {}},
        {"key = value # note", " =", {"key", "value", "#", "note"}},
        {"a,b;c d", ",;", {"a", "b", "c d"}},
        {"one two", "", {"one two"}},
        // Splitting ends at the first NUL of the input.
        {std::string("a b\0c d", 7), nullptr, {"a", "b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        // Null has to be passed on as null, because it selects the default set.
        FString* delimiters = c.delimiters == nullptr ? nullptr : FString::stringWithCString(c.delimiters);
        FStringTokenizer* tokenizer = FStringTokenizer::tokenizerWithString(stringOf(c.input), delimiters);
        EXPECT_EQ(tokensOf(tokenizer), c.tokens);
    }
}

TEST_F(StringTokenizerTest, TokensOutliveTheInputAndThePoolDrain) {
    FRef<FMutableString> input(new FMutableString("alpha beta"));
    FRef<FStringTokenizer> tokenizer(new FStringTokenizer(input.get(), nullptr));
    // Comes after the split, so gamma must not appear among the tokens.
    input->appendCString(" gamma");
    // Empties the pool while the tokenizer is held by its FRef; tokens kept alive only by the pool
    // would be gone now.
    FAutoreleasePool::currentPool()->drain();
    EXPECT_EQ(tokensOf(tokenizer.get()), (std::vector<std::string>{"alpha", "beta"}));
    // A null input counts as having no tokens.
    EXPECT_EQ(tokensOf(FStringTokenizer::tokenizerWithString(nullptr, nullptr)), std::vector<std::string>{});
}

TEST_F(StringTokenizerTest, DescriptionAndEquality) {
    FStringTokenizer* tokenizer = FStringTokenizer::tokenizerWithString(stringOf("x y"), nullptr);
    FStringTokenizer* twin = FStringTokenizer::tokenizerWithString(stringOf("x y"), nullptr);
    EXPECT_TRUE(tokenizer->description()->isEqualToString(tokenizer->tokens()->description()));
    EXPECT_STREQ(tokenizer->className()->cString(), "FStringTokenizer");
    EXPECT_TRUE(tokenizer->isEqual(tokenizer));
    // The same input and delimiters do not make two tokenizers equal; only the object itself is.
    EXPECT_FALSE(tokenizer->isEqual(twin));
    EXPECT_FALSE(tokenizer->isEqual(nullptr));
}

} // namespace
