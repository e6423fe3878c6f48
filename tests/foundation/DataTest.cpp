#include "foundation/FData.h"
#include "foundation/FLog.h"
#include "foundation/FRef.h"
#include "foundation/FString.h"

#include "tests/foundation/PoolDrainingTest.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The caller holds the only handle to the new object. Tests pass temporary vectors here and read
// the data afterwards, so they rely on the constructor copying the bytes.
FRef<FMutableData> dataOf(const Bytes& bytes) {
    return FRef<FMutableData>(new FMutableData(bytes.data(), std::uint32_t(bytes.size())));
}

// Copies the contents out, so the result stays valid when the data later grows or shrinks. A
// length of zero gives an empty vector.
Bytes bytesOf(FData* data) {
    return Bytes(data->bytes(), data->bytes() + data->length());
}

using DataTest = PoolDrainingTest;

// One input with its three text forms. The spaced form puts a space after every byte, the last
// included; the grouped form puts one after each full run of eight. Eight bytes therefore end in "
// >" in the grouped form, while nine end in "9a>" because the second run is incomplete.
struct HexCase {
    Bytes bytes;
    const char* plain;
    const char* spaced;
    const char* grouped;
};

TEST_F(DataTest, HexForms) {
    const HexCase cases[] = {
        {{}, "", "<>", "<>"},
        {{0x0a, 0xff}, "0aff", "<0a ff >", "<0aff>"},
        {{0x10, 0x02, 0x10, 0x03, 0x46, 0x00}, "100210034600", "<10 02 10 03 46 00 >", "<100210034600>"},
        {{1, 2, 3, 4, 5, 6, 7, 8}, "0102030405060708", "<01 02 03 04 05 06 07 08 >", "<0102030405060708 >"},
        {{1, 2, 3, 4, 5, 6, 7, 8, 0x9a},
         "01020304050607089a",
         "<01 02 03 04 05 06 07 08 9a >",
         "<0102030405060708 9a>"},
        {Bytes(16, 0xab), "abababababababababababababababab",
         "<ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab >", "<abababababababab abababababababab >"},
    };
    for (const HexCase& c : cases) {
        SCOPED_TRACE(c.plain);
        FRef<FData> data(new FData(c.bytes.data(), std::uint32_t(c.bytes.size())));
        EXPECT_EQ(textOf(data->hexString()), c.plain);
        EXPECT_EQ(textOf(data->spacedHexDescription()), c.spaced);
        EXPECT_EQ(textOf(data->description()), c.grouped);
    }
}

// Each further byte moves the earlier ones up by eight bits. With five bytes the first is pushed
// out of the 32-bit result, so 01 02 03 04 05 gives 0x02030405, and no bytes give 0.
TEST_F(DataTest, BigEndianValueKeepsTheLowThirtyTwoBits) {
    const std::pair<Bytes, std::uint32_t> cases[] = {
        {{}, 0},
        {{0x7f}, 0x7f},
        {{0x01, 0x00}, 0x100},
        {{0xff, 0xfe, 0xfd, 0xfc}, 0xfffefdfc},
        {{0x01, 0x02, 0x03, 0x04, 0x05}, 0x02030405},
    };
    for (const auto& [bytes, value] : cases) {
        EXPECT_EQ(dataOf(bytes)->bigEndianValue(), value) << bytes.size() << " bytes";
    }
}

// The first differing byte decides, whatever the lengths: {2} comes after {1, 9, 9}. Length counts
// only when one side is a prefix of the other. The 0x7f and 0x80 rows would swap their results if
// bytes were compared as signed values.
TEST_F(DataTest, CompareOrdersByUnsignedBytesThenLength) {
    struct Case {
        Bytes left;
        Bytes right;
        int order;
    };
    const Case cases[] = {
        {{1, 2}, {1, 2}, 0},     {{}, {}, 0},
        {{0x7f}, {0x80}, -1},    {{0x80}, {0x7f}, 1},
        {{1, 2}, {1, 2, 0}, -1}, {{1, 2, 0}, {1, 2}, 1},
        {{}, {0}, -1},           {{2}, {1, 9, 9}, 1},
    };
    for (const Case& c : cases) {
        FRef<FMutableData> left = dataOf(c.left);
        FRef<FMutableData> right = dataOf(c.right);
        // The result must be exactly -1, 0 or 1, not merely a value with the right sign.
        EXPECT_EQ(left->compare(right.get()), c.order)
            << textOf(left->spacedHexDescription()) << " vs " << textOf(right->spacedHexDescription());
        EXPECT_EQ(left->isEqualToData(right.get()), c.order == 0);
    }
    FRef<FMutableData> some = dataOf({1});
    // Null is accepted and the receiver sorts before it, so a null argument is never reported as
    // equal.
    EXPECT_EQ(some->compare(nullptr), -1);
    EXPECT_EQ(some->compare(some.get()), 0);
    EXPECT_FALSE(some->isEqualToData(nullptr));
}

// Equality looks at the bytes and accepts either data class in both directions, but a string
// holding the same two bytes is not equal. The class names confirm that the two equal objects
// really are of different classes.
TEST_F(DataTest, EqualityAcrossClasses) {
    FRef<FData> plain(new FData("ab", 2));
    FRef<FMutableData> mutableCopy(new FMutableData("ab", 2));
    FRef<FString> string(new FString("ab"));
    EXPECT_TRUE(plain->isEqual(mutableCopy.get()));
    EXPECT_TRUE(mutableCopy->isEqual(plain.get()));
    EXPECT_FALSE(plain->isEqual(string.get()));
    EXPECT_FALSE(plain->isEqual(nullptr));
    EXPECT_TRUE(plain->isEqual(plain.get()));
    EXPECT_STREQ(plain->className()->cString(), "FData");
    EXPECT_STREQ(mutableCopy->className()->cString(), "FMutableData");
}

// The first match wins: {1, 2} in {0, 1, 2, 1, 2} is at 1, not 3. An empty needle is found at 0
// even in an empty haystack, while a needle longer than the haystack gives -1.
TEST_F(DataTest, IndexOfBytes) {
    struct Case {
        Bytes haystack;
        Bytes needle;
        std::int32_t index;
    };
    const Case cases[] = {
        {{1, 2, 3}, {1, 2, 3, 4}, -1},
        {{1, 2, 3}, {1, 2, 3}, 0},
        {{1, 2, 3}, {1, 2, 4}, -1},
        {{1, 2, 3}, {}, 0},
        {{}, {}, 0},
        {{1, 2, 1, 2}, {1, 2}, 0},
        {{0, 1, 2, 1, 2}, {1, 2}, 1},
        {{1, 2, 3}, {3}, 2},
        {{1, 2, 3}, {2, 1}, -1},
    };
    for (const Case& c : cases) {
        FRef<FMutableData> haystack = dataOf(c.haystack);
        FRef<FMutableData> needle = dataOf(c.needle);
        EXPECT_EQ(haystack->indexOfBytes(c.needle.data(), std::uint32_t(c.needle.size())), c.index)
            << textOf(haystack->spacedHexDescription()) << " / " << textOf(needle->spacedHexDescription());
        EXPECT_EQ(haystack->indexOfData(needle.get()), c.index);
    }
    // Null data is not treated like an empty needle: it gives -1 rather than 0.
    EXPECT_EQ(dataOf({1})->indexOfData(nullptr), -1);
}

// With an odd number of digits the first one stands alone, as if a zero preceded it: "abc" becomes
// 0a bc, not ab 0c. Upper and lower case digits are both accepted.
TEST_F(DataTest, StringToDataConvertsPairs) {
    struct Case {
        const char* hex;
        Bytes bytes;
    };
    const Case cases[] = {
        {"0aff", {0x0a, 0xff}},         {"abc", {0x0a, 0xbc}}, {"1", {0x01}},
        {"ABCDEF", {0xab, 0xcd, 0xef}}, {"00", {0x00}},
    };
    for (const Case& c : cases) {
        FData* data = FData::stringToData(FString::stringWithCString(c.hex));
        ASSERT_NE(data, nullptr) << c.hex;
        EXPECT_EQ(bytesOf(data), c.bytes) << c.hex;
    }
    // Null and empty input differ: null gives no object, while an empty string gives a data object
    // of length zero.
    EXPECT_EQ(FData::stringToData(nullptr), nullptr);
    FData* empty = FData::stringToData(FString::stringWithCString(""));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->length(), 0u);
    EXPECT_STREQ(empty->className()->cString(), "FData");
}

// Pairs that are not two hex digits are reported through gLog and still give their partial value.
TEST_F(DataTest, StringToDataReportsPairsItCannotConvert) {
    // The reported text is the pair after padding, so the single "g" shows up as "0g". In "1x2y"
    // the valid leading digit becomes the whole value of its pair, giving 01 02 rather than 10 20.
    struct Case {
        const char* hex;
        Bytes bytes;
        std::vector<std::string> reported;
    };
    const Case cases[] = {
        {"0x", {0x00}, {"0x"}},         {"g", {0x00}, {"0g"}},
        {"zz12", {0x00, 0x12}, {"zz"}}, {"1x2y", {0x01, 0x02}, {"1x", "2y"}},
        {"a0b1", {0xa0, 0xb1}, {}},
    };
    // The log pointer is global, so the previous one is remembered while a local log takes its
    // place.
    FLog* previous = gLog;
    FRef<FLog> log(new FLog());
    gLog = log.get();
    // The two dots capture the rejected pair. The numbers in front vary between runs, so only
    // their digits-dot-digits shape is checked.
    const std::regex line(
        R"(\d+\.\d+: \(ASSERTION FAILED\)FData::stringToData : could not convert (..) into hex, ignoring)");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        ::testing::internal::CaptureStdout();
        FData* data = FData::stringToData(FString::stringWithCString(c.hex));
        std::string output = ::testing::internal::GetCapturedStdout();
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(bytesOf(data), c.bytes);
        std::vector<std::string> reported;
        std::size_t start = 0;
        // Takes the output apart line by line. Afterwards start is just past the last newline, so
        // it equals the output size only if the final line was terminated. With no output both are
        // 0.
        for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
            std::smatch match;
            std::string text = output.substr(start, end - start);
            // A line of any other form fails the test, so unexpected messages cannot slip through.
            ASSERT_TRUE(std::regex_match(text, match, line)) << text;
            reported.push_back(match[1]);
        }
        EXPECT_EQ(start, output.size()) << "unterminated output: " << output;
        EXPECT_EQ(reported, c.reported);
    }
    // Conversion must give the same partial value when there is no log to report to.
    gLog = nullptr;
    EXPECT_EQ(bytesOf(FData::stringToData(FString::stringWithCString("0x"))), Bytes{0x00});
    // The local log is destroyed when the function returns, so the global pointer has to leave it
    // first.
    gLog = previous;
}

TEST_F(DataTest, GrowingZeroFillsAndShrinkingKeepsCapacity) {
    FRef<FMutableData> data = dataOf({1, 2, 3, 4});
    data->setLength(2);
    EXPECT_EQ(bytesOf(data.get()), (Bytes{1, 2}));
    EXPECT_EQ(data->capacity(), 4u);
    // Growing again inside the old capacity must not bring the cut bytes back.
    data->setLength(4);
    EXPECT_EQ(bytesOf(data.get()), (Bytes{1, 2, 0, 0}));
    // Three more bytes than the capacity of 4 can hold force the buffer to grow, to exactly 7 and
    // with zeros in the new places.
    data->increaseLengthBy(3);
    EXPECT_EQ(bytesOf(data.get()), (Bytes{1, 2, 0, 0, 0, 0, 0}));
    EXPECT_EQ(data->capacity(), 7u);
}

TEST_F(DataTest, ReservedCapacityTakesAppendsInPlace) {
    FRef<FMutableData> data = dataOf({9, 9});
    // Setting a capacity also discards the contents: the two 9s are gone and the length is 0
    // before anything is appended.
    data->setCapacity(6);
    EXPECT_EQ(data->length(), 0u);
    EXPECT_EQ(data->capacity(), 6u);
    // The address is kept so that an unchanged pointer after the appends proves the reserved
    // buffer was not replaced.
    const std::uint8_t* buffer = data->bytes();
    EXPECT_EQ(data->appendBytes("abc", 3), 3u);
    EXPECT_EQ(data->appendBytes("def", 3), 3u);
    EXPECT_EQ(data->bytes(), buffer);
    EXPECT_EQ(textOf(FString::stringWithBytes(data->bytes(), data->length())), "abcdef");
    // Single bytes fill the reserve in place, then grow the buffer to exactly the length.
    data->setCapacity(2);
    buffer = data->bytes();
    data->appendByte('x');
    data->appendByte('y');
    EXPECT_EQ(data->bytes(), buffer);
    data->appendByte('z');
    EXPECT_EQ(data->capacity(), 3u);
    EXPECT_EQ(textOf(FString::stringWithBytes(data->bytes(), data->length())), "xyz");
    data->setCapacity(0);
    EXPECT_EQ(data->bytes(), nullptr);
    EXPECT_EQ(data->length(), 0u);
}

// Short buffers live inside the object and longer ones elsewhere: growing across that line, by
// its own bytes too, keeps every byte.
TEST_F(DataTest, GrowingFromShortToLongKeepsEveryByte) {
    for (std::uint32_t start : {0u, 1u, 40u, 48u, 49u, 100u}) {
        Bytes expected;
        for (std::uint32_t i = 0; i < start; ++i) {
            expected.push_back(std::uint8_t(i));
        }
        FRef<FMutableData> data = dataOf(expected);
        while (expected.size() < 200) {
            // Each byte holds its own position, so a lost or shifted byte shows up as a mismatch.
            // Positions stop at 199 and fit in one byte.
            data->appendByte(std::uint8_t(expected.size()));
            expected.push_back(std::uint8_t(expected.size()));
        }
        // Source and destination are the same object here, so growing must not lose the bytes
        // still to be copied. The length goes from 200 to 400.
        data->appendData(data.get());
        expected.insert(expected.end(), expected.begin(), expected.end());
        EXPECT_EQ(bytesOf(data.get()), expected) << "from " << start << " bytes";
        // These 20 bytes straddle the seam of the self-append at 200: the values 190 to 199, then
        // 0 to 9.
        FRef<FData> copy(new FData(data->bytes() + 190, 20));
        EXPECT_EQ(bytesOf(copy.get()), Bytes(expected.begin() + 190, expected.begin() + 210));
    }
}

TEST_F(DataTest, AppendingNothing) {
    FRef<FMutableData> data = dataOf({1});
    FRef<FData> empty(new FData());
    // A null source appends nothing even though the length says 5, and the return value reports 0
    // bytes added.
    EXPECT_EQ(data->appendBytes(nullptr, 5), 0u);
    data->appendData(nullptr);
    data->appendData(empty.get());
    EXPECT_EQ(bytesOf(data.get()), Bytes{1});
    data->appendData(dataOf({2, 3}).get());
    data->appendData(data.get());
    EXPECT_EQ(bytesOf(data.get()), (Bytes{1, 2, 3, 1, 2, 3}));
}

// A data class of a module's own, which the framework does not know.
class ModuleData : public FData {
public:
    using FData::FData;

protected:
    ~ModuleData() override = default;
};

TEST_F(DataTest, EveryKindOfDataIsTakenAsDataAndNothingElseIs) {
    FRef<FData> plain(new FData("a", 1));
    FRef<FMutableData> mutableData(new FMutableData("b", 1));
    FRef<FRefillableData> refillable(new FRefillableData("c", 1));
    FRef<ModuleData> own(new ModuleData("d", 1));
    FRef<FObject> other(FString::stringWithCString("e")->retain());
    for (FData* data : {plain.get(), static_cast<FData*>(mutableData.get()),
                        static_cast<FData*>(refillable.get()), static_cast<FData*>(own.get())}) {
        EXPECT_EQ(dataObject(data), data);
    }
    EXPECT_EQ(dataObject(other.get()), nullptr);
    EXPECT_EQ(dataObject(nullptr), nullptr);
    EXPECT_TRUE(refillable->className()->isEqualToCString("FData"));
}

TEST_F(DataTest, RefilledDataTakesTheNewBytesLongerOrShorter) {
    FRef<FRefillableData> data(new FRefillableData("abc", 3));
    const Bytes fills[] = {Bytes(100, 7), {1, 2}, {}, Bytes(300, 9), {5}};
    for (const Bytes& fill : fills) {
        data->refill(fill.data(), std::uint32_t(fill.size()));
        EXPECT_EQ(bytesOf(data.get()), fill);
    }
}

} // namespace
