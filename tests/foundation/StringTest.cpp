/*
 * Pins down how FString and FMutableString treat their bytes: a string keeps a length and may
 * contain NULs, yet comparing, searching and appending another string stop at the first one.
 * Several tests walk a table of inputs, built with stringOf() and read back with textOf() so that
 * bytes after a NUL count too. Strings from factory methods are left to the pool, which the
 * fixture drains after each test, while those made with new are held by an FRef. The last test
 * covers copyCString(), whose results the caller frees.
 */
#include "foundation/FData.h"
#include "foundation/FRef.h"
#include "foundation/FString.h"

#include "tests/foundation/PoolDrainingTest.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using StringTest = PoolDrainingTest;

TEST_F(StringTest, ConstructorsCopyTheirSource) {
    // A writable array, so that changing it afterwards would show through if the string had kept
    // the pointer.
    char source[] = "abc";
    FRef<FString> fromText(new FString(source));
    source[0] = 'x';
    EXPECT_EQ(textOf(fromText.get()), "abc");

    // The explicit length keeps the NUL and the b; measured as a C string the text would end after
    // one byte.
    FRef<FString> fromBytes(new FString("a\0b", 3));
    EXPECT_EQ(textOf(fromBytes.get()), std::string("a\0b", 3));
    FRef<FMutableString> copy(new FMutableString(fromBytes.get()));
    EXPECT_EQ(textOf(copy.get()), std::string("a\0b", 3));

    // The casts choose the constructor, since a bare nullptr would fit both pointer types.
    FRef<FString> nullText(new FString(static_cast<const char*>(nullptr)));
    FRef<FString> nullString(new FString(static_cast<FString*>(nullptr)));
    // A null source gives an empty string even though a length of 4 is passed.
    FRef<FString> nullBytes(new FString(nullptr, 4));
    for (FString* empty : {nullText.get(), nullString.get(), nullBytes.get()}) {
        EXPECT_EQ(empty->length(), 0u);
        EXPECT_STREQ(empty->cString(), "");
    }
}

TEST_F(StringTest, DecimalTextOfIntegers) {
    // The smallest value is the hard one: its magnitude, 2147483648, does not fit in an int32, so
    // it cannot simply be negated.
    const std::pair<std::int32_t, const char*> cases[] = {
        {0, "0"},
        {7, "7"},
        {-7, "-7"},
        {10, "10"},
        {-100, "-100"},
        {INT32_MAX, "2147483647"},
        {INT32_MIN, "-2147483648"},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(textOf(FString::stringWithInt(value)), expected);
        FRef<FMutableString> constructed(new FMutableString(value));
        EXPECT_EQ(textOf(constructed.get()), expected);
    }
}

TEST_F(StringTest, FormatStopsAtItsLimit) {
    // The last field is padded with zeros to five characters, so 2.5 becomes 002.5.
    FString* small = FString::stringWithFormat("%s=%d;%05.1f", "key", -12, 2.5);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(textOf(small), "key=-12;002.5");

    const std::string longest(FString::kFormatLimit, 'x');
    FString* atLimit = FString::stringWithFormat("%s", longest.c_str());
    ASSERT_NE(atLimit, nullptr);
    EXPECT_EQ(textOf(atLimit), longest);
    // One character over the limit gives null, not a shortened text, so callers with long input
    // have to check the result.
    EXPECT_EQ(FString::stringWithFormat("%sy", longest.c_str()), nullptr);
    EXPECT_EQ(FString::stringWithFormat("%s%s", longest.c_str(), longest.c_str()), nullptr);
    // The shared buffer is whole again for the next caller.
    EXPECT_EQ(textOf(FString::stringWithFormat("%c", 'z')), "z");
}

TEST_F(StringTest, CStringIsAFreshTerminatedCopy) {
    FRef<FMutableString> string(new FMutableString("abc"));
    const char* first = string->cString();
    const char* second = string->cString();
    // Each call makes its own buffer, so text handed out earlier survives a later append.
    EXPECT_NE(first, second);
    EXPECT_STREQ(first, "abc");
    string->appendCString("def");
    EXPECT_STREQ(first, "abc");
    EXPECT_STREQ(string->cString(), "abcdef");
}

TEST_F(StringTest, Compare) {
    struct Case {
        std::string left;
        std::string right;
        int order;
    };
    // The first differing byte decides, then the length: abc comes before abcd, but b comes after
    // it. Bytes compare as unsigned, so 0x80 (128) is above 0x7f (127).
    const Case cases[] = {
        {"abc", "abcd", -1},
        {"b", "abcd", 1},
        {"abc", "abc", 0},
        {"", "", 0},
        {"", "a", -1},
        {"a", "", 1},
        {"abd", "abc", 1},
        {"\x80", "\x7f", 1},
        // A NUL byte ends the byte comparison; the lengths decide.
        {std::string("a\0b", 3), std::string("a\0c", 3), 0},
        {std::string("a\0", 2), std::string("a\0zz", 4), -1},
    };
    for (const Case& c : cases) {
        FString* left = stringOf(c.left);
        FString* right = stringOf(c.right);
        EXPECT_EQ(left->compare(right), c.order) << c.left << " vs " << c.right;
        // Equality follows compare(), so strings that differ only after a NUL and have the same
        // length count as equal.
        EXPECT_EQ(left->isEqualToString(right), c.order == 0) << c.left << " vs " << c.right;
    }
    FString* some = stringOf("abc");
    // Null sorts before a string, and is not equal to one.
    EXPECT_EQ(some->compare(nullptr), 1);
    EXPECT_EQ(some->compare(some), 0);
    EXPECT_FALSE(some->isEqualToString(nullptr));
    EXPECT_TRUE(some->isEqualToCString("abc"));
    EXPECT_FALSE(some->isEqualToCString("ab"));
    EXPECT_FALSE(some->isEqualToCString(nullptr));
}

TEST_F(StringTest, EqualityAcrossClasses) {
    FRef<FString> plain(new FString("same"));
    FRef<FMutableString> mutableCopy(new FMutableString("same"));
    FRef<FData> bytes(new FData("same", 4));
    EXPECT_TRUE(plain->isEqual(mutableCopy.get()));
    EXPECT_TRUE(mutableCopy->isEqual(plain.get()));
    // The same four bytes in an FData are not equal to the string, whichever side is asked.
    EXPECT_FALSE(plain->isEqual(bytes.get()));
    EXPECT_FALSE(bytes->isEqual(plain.get()));
    EXPECT_FALSE(plain->isEqual(nullptr));
    EXPECT_STREQ(plain->className()->cString(), "FString");
    EXPECT_STREQ(mutableCopy->className()->cString(), "FMutableString");
    FString* description = plain->description();
    EXPECT_NE(description, plain.get());
    EXPECT_EQ(textOf(description), "same");
}

TEST_F(StringTest, RangeOfCString) {
    struct Case {
        std::string haystack;
        const char* needle;
        std::uint32_t location;
        std::uint32_t length;
    };
    // A failed search gives location 0 and length 0, and a match at the start also has location 0,
    // so only the length tells them apart. The ck case matches at 6, the last place where two
    // bytes fit into eight.
    const Case cases[] = {
        {"haystack", "st", 3, 2},
        {"haystack", "hay", 0, 3},
        {"haystack", "ck", 6, 2},
        {"haystack", "needle", 0, 0},
        {"haystack", nullptr, 0, 0},
        {"st", "st", 0, 2},
        {"s", "st", 0, 0},
        // The search stops at the string's first NUL.
        {std::string("ab\0st", 5), "st", 0, 0},
    };
    for (const Case& c : cases) {
        FRange range = stringOf(c.haystack)->rangeOfCString(c.needle);
        EXPECT_EQ(range.location, c.location) << c.haystack << " / " << (c.needle ? c.needle : "null");
        EXPECT_EQ(range.length, c.length) << c.haystack << " / " << (c.needle ? c.needle : "null");
    }
}

TEST_F(StringTest, Trimming) {
    struct Case {
        const char* input;
        char character;
        const char* leading;
        const char* trailing;
    };
    // Trimming stops at the first other character, so 0102 keeps its inner zero; a text made only
    // of the trimmed character becomes empty.
    const Case cases[] = {
        {"000123", '0', "123", "000123"}, {"000", '0', "", ""},         {"", '0', "", ""},
        {"12300", '0', "12300", "123"},   {"0102", '0', "102", "0102"}, {"  a b  ", ' ', "a b  ", "  a b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(textOf(stringOf(c.input)->stringByTrimmingLeading(c.character)), c.leading) << c.input;
        EXPECT_EQ(textOf(stringOf(c.input)->stringByTrimmingTrailing(c.character)), c.trailing) << c.input;
    }
}

TEST_F(StringTest, LowercaseTouchesOnlyAsciiLetters) {
    // The length of 13 takes in the byte 0xc4, which must stay as it is, and an A behind a NUL,
    // which must still be lowered.
    const std::string mixed("MiXeD 09-Z\xc4\0A", 13);
    EXPECT_EQ(textOf(stringOf(mixed)->lowercaseString()), std::string("mixed 09-z\xc4\0a", 13));
}

TEST_F(StringTest, Appending) {
    FRef<FMutableString> string(new FMutableString());
    // The result is the number of bytes added, not the new length.
    EXPECT_EQ(string->appendCString("ab"), 2u);
    EXPECT_EQ(string->appendCString(nullptr), 0u);
    EXPECT_EQ(string->appendString(nullptr), 0u);
    // Another string counts up to its first NUL.
    EXPECT_EQ(string->appendString(stringOf(std::string("cd\0ef", 5))), 2u);
    // Raw bytes are taken by their count, so a NUL goes in as well.
    EXPECT_EQ(string->appendBytes("\0g", 2), 2u);
    EXPECT_EQ(textOf(string.get()), std::string("abcd\0g", 6));
    // Appending a string to itself reads from the text that is growing. Only the four bytes before
    // its NUL are added, so the length goes from 6 to 10.
    string->appendString(string.get());
    EXPECT_EQ(textOf(string.get()), std::string("abcd\0gabcd", 10));
}

TEST(CopyCStringTest, MallocedCopies) {
    const char* sources[] = {"text", "", nullptr};
    // A null source also gives an allocated, empty copy, so the caller can free the result without
    // a special case.
    for (const char* source : sources) {
        char* copy = copyCString(source);
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy, source);
        EXPECT_STREQ(copy, source == nullptr ? "" : source);
        std::free(copy);
    }
}

} // namespace
