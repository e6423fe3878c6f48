/*
 * Checks two small value wrappers, one for 32-bit signed integers and one for pointer-sized
 * values. Tables pair each value with its text form, decimal for the first and hexadecimal for the
 * second. The equality tests show that class and exact value must both match.
 */
#include "foundation/FNumber.h"
#include "foundation/FRef.h"
#include "foundation/FString.h"
#include "foundation/FVoid.h"

#include "tests/foundation/PoolDrainingTest.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

using NumberTest = PoolDrainingTest;

// The limits of the type check sign and range. 16777217 is one more than a float can hold exactly,
// so floatValue gives 16777216 while the integer and double values keep the last unit.
TEST_F(NumberTest, ValuesAndDescription) {
    const std::pair<std::int32_t, const char*> cases[] = {
        {0, "0"}, {-1, "-1"}, {16777217, "16777217"}, {INT32_MIN, "-2147483648"}, {INT32_MAX, "2147483647"}};
    for (const auto& [value, decimal] : cases) {
        FNumber* number = FNumber::numberWithInt(value);
        EXPECT_EQ(number->intValue(), value);
        EXPECT_EQ(number->floatValue(), static_cast<float>(value));
        EXPECT_EQ(number->doubleValue(), static_cast<double>(value));
        EXPECT_EQ(textOf(number->description()), decimal);
        EXPECT_STREQ(number->className()->cString(), "FNumber");
    }
}

TEST_F(NumberTest, Equality) {
    FRef<FNumber> five(new FNumber(5));
    EXPECT_TRUE(five->isEqual(five.get()));
    EXPECT_TRUE(five->isEqual(FNumber::numberWithInt(5)));
    EXPECT_FALSE(five->isEqual(FNumber::numberWithInt(-5)));
    // Equal as floats, different as integers.
    EXPECT_FALSE(FNumber::numberWithInt(16777217)->isEqual(FNumber::numberWithInt(16777216)));
    // The same value in another class is not equal, whether it is the text "5" or a wrapped 5.
    EXPECT_FALSE(five->isEqual(FString::stringWithCString("5")));
    EXPECT_FALSE(five->isEqual(FVoid::voidWithValue(5)));
    EXPECT_FALSE(five->isEqual(nullptr));
}

// The text is lower-case hex without prefix or leading zeros. The last row expects sixteen digits,
// so it holds where pointers are 64 bits wide.
TEST_F(NumberTest, VoidHoldsAPointerSizedValue) {
    const std::pair<std::uintptr_t, const char*> cases[] = {
        {0, "0"}, {0xabc, "abc"}, {0xdeadbeef, "deadbeef"}, {UINTPTR_MAX, "ffffffffffffffff"}};
    for (const auto& [value, hex] : cases) {
        FVoid* wrapped = FVoid::voidWithValue(value);
        EXPECT_EQ(wrapped->value(), value);
        EXPECT_EQ(textOf(wrapped->description()), hex);
        EXPECT_STREQ(wrapped->className()->cString(), "FVoid");
    }
    int target = 0;
    // A real address must come back unchanged as a pointer.
    EXPECT_EQ(FVoid::voidWithPointer(&target)->pointer(), &target);
}

TEST_F(NumberTest, VoidEquality) {
    // This value needs more than 32 bits, so it also passes through the wrapper's full width.
    FVoid* wrapped = FVoid::voidWithValue(0x1234567890);
    EXPECT_TRUE(wrapped->isEqual(wrapped));
    EXPECT_TRUE(wrapped->isEqual(FVoid::voidWithValue(0x1234567890)));
    EXPECT_FALSE(wrapped->isEqual(FVoid::voidWithValue(0x1234567891)));
    EXPECT_FALSE(FVoid::voidWithValue(7)->isEqual(FNumber::numberWithInt(7)));
    EXPECT_FALSE(wrapped->isEqual(nullptr));
}

} // namespace
