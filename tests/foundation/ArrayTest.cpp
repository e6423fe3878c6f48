/*
 * Exercises the immutable and mutable arrays: bounds, search, removal, appending, reference counts
 * and descriptions. Contents are mostly compared as text, for example "(a,b,c)", which checks
 * number, order and values at once. Strings from the convenience constructors may still be held by
 * the autorelease pool, so a test that needs exact retain counts either creates its objects itself
 * or drains the pool first.
 */
#include "foundation/FArray.h"
#include "foundation/FNumber.h"
#include "foundation/FRef.h"
#include "foundation/FString.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Built from bytes and length and not from a C string, so that a zero byte inside would not cut
// the text. Null gets a text of its own, which shows in a failed comparison.
std::string text(FString* string) {
    return string == nullptr ? "<null>" : std::string(string->bytes(), string->length());
}

// Claims equality with anything, so the direction of the isEqual call shows.
class Wildcard : public FObject {
public:
    bool isEqual(FObject*) override { return true; }
};

// Writes what the array looks like while the element is being destroyed.
class Witness : public FObject {
public:
    // The array is held as a raw pointer: the array already retains the witness, and a reference
    // back would keep both alive for ever. The array must therefore outlive the witness.
    Witness(FArray* array, std::string* seen) : _array(array), _seen(seen) {}

protected:
    // Asking for the description here calls into the array while it is still inside the removal
    // that destroys this element.
    ~Witness() override { *_seen = text(_array->description()); }

private:
    FArray* _array;
    std::string* _seen;
};

class ArrayTest : public ::testing::Test {
protected:
    void TearDown() override { FAutoreleasePool::currentPool()->drain(); }

    // A mutable array of new strings, one per text.
    static FRef<FMutableArray> strings(const std::vector<const char*>& texts) {
        FRef<FMutableArray> array(new FMutableArray());
        for (const char* t : texts) {
            array->addObject(FString::stringWithCString(t));
        }
        return array;
    }
};

TEST_F(ArrayTest, OutOfRangeIndicesAnswerNullAndChangeNothing) {
    struct Case {
        std::vector<const char*> texts;
        std::uint32_t index;
    };
    // The indices cover an empty array, the position just past the end, one further, and the
    // largest value, where adding 1 would wrap round to 0 and could slip through a careless range
    // check.
    const std::vector<Case> cases = {{{}, 0}, {{"a", "b"}, 2}, {{"a", "b"}, 3}, {{"a"}, UINT32_MAX}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        FRef<FMutableArray> array = strings(c.texts);
        std::string before = text(array->description());
        EXPECT_EQ(array->objectAtIndex(c.index), nullptr);
        array->removeObjectAtIndex(c.index);
        EXPECT_EQ(array->count(), c.texts.size());
        EXPECT_EQ(text(array->description()), before);
    }
}

TEST_F(ArrayTest, IndexOfObjectAsksTheElementForEquality) {
    FRef<FMutableArray> array = strings({"a", "1", "b", "b"});
    FRef<FObject> plain(new FObject());
    array->addObject(plain.get());

    struct Case {
        const char* name;
        FObject* object;
        std::int32_t index;
    };
    // "b" is stored at 2 and 3, and the lower index wins. The number 1 does not match the stored
    // string "1", although both have the same digits.
    const std::vector<Case> cases = {
        {"equal text, other object", FString::stringWithCString("b"), 2},
        {"equal text, mutable class", FRef<FMutableString>(new FMutableString("a")).autorelease(), 0},
        {"the element itself", plain.get(), 4},
        {"absent", FString::stringWithCString("z"), -1},
        {"a number of the same digits", FNumber::numberWithInt(1), -1},
        {"null", nullptr, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(array->indexOfObject(c.object), c.index);
    }

    FRef<FMutableArray> empty(new FMutableArray());
    EXPECT_EQ(empty->indexOfObject(FString::stringWithCString("a")), -1);

    // The element's isEqual decides, not the argument's.
    array->addObject(FRef<Wildcard>(new Wildcard()).get());
    // The wildcard sits at index 5 and accepts "z". Had the string been asked instead, it would
    // have refused the wildcard and the answer would be -1.
    EXPECT_EQ(array->indexOfObject(FString::stringWithCString("z")), 5);
}

TEST_F(ArrayTest, RemoveObjectTakesOnlyTheFirstEqualElement) {
    // Two separate objects with the same text let the retain counts tell which of them was
    // removed.
    FRef<FString> first(new FString("a"));
    FRef<FString> second(new FString("a"));
    FRef<FMutableArray> array(new FMutableArray());
    array->addObject(first.get());
    array->addObject(FString::stringWithCString("b"));
    array->addObject(second.get());

    array->removeObject(FString::stringWithCString("a"));

    EXPECT_EQ(text(array->description()), "(b,a)");
    EXPECT_EQ(array->objectAtIndex(1), second.get());
    // The first string is down to the test's own reference, while the second still has the test's
    // and the array's.
    EXPECT_EQ(first->retainCount(), 1);
    EXPECT_EQ(second->retainCount(), 2);

    // Null and a text that is not stored both leave the array as it is.
    array->removeObject(nullptr);
    array->removeObject(FString::stringWithCString("z"));
    EXPECT_EQ(text(array->description()), "(b,a)");
}

TEST_F(ArrayTest, RemoveObjectAtIndexMovesLaterElementsDown) {
    struct Case {
        std::uint32_t index;
        const char* remaining;
    };
    // The indices take the first, an inner and the last element; removing the last one leaves
    // nothing to move down.
    const std::vector<Case> cases = {{0, "(b,c,d)"}, {1, "(a,c,d)"}, {3, "(a,b,c)"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        FRef<FMutableArray> array = strings({"a", "b", "c", "d"});
        FAutoreleasePool::currentPool()->drain(); // the array holds the only references
        // This extra reference keeps the element alive beyond the removal. With the pool drained,
        // a count of 1 afterwards proves that the array has released its own.
        FRef<FObject> removed = FRef<FObject>::retain(array->objectAtIndex(c.index));
        array->removeObjectAtIndex(c.index);
        EXPECT_EQ(text(array->description()), c.remaining);
        EXPECT_EQ(array->count(), 3u);
        EXPECT_EQ(array->objectAtIndex(3), nullptr);
        EXPECT_EQ(removed->retainCount(), 1);
        // Still appendable after the buffer shrank.
        array->addObject(FString::stringWithCString("e"));
        EXPECT_EQ(text(array->objectAtIndex(3)->description()), "e");
    }
}

TEST_F(ArrayTest, RemovedElementIsReleasedAfterTheArrayIsConsistent) {
    std::string seen;
    FRef<FMutableArray> array = strings({"a", "b"});
    // The temporary reference ends with this statement, leaving the array as the only holder, so
    // the removal below destroys the witness at once.
    array->addObject(FRef<Witness>(new Witness(array.get(), &seen)).get());
    array->addObject(FString::stringWithCString("c"));
    array->removeObjectAtIndex(2);
    // The description taken during destruction already lacks the witness and has c moved down to
    // index 2. Releasing the element before closing the gap would let its destructor see a
    // half-changed array.
    EXPECT_EQ(seen, "(a,b,c)");
}

TEST_F(ArrayTest, HoldsOneReferencePerStoredElement) {
    FRef<FObject> object(new FObject());
    {
        FRef<FMutableArray> array(new FMutableArray());
        // Null is not stored, so objectAtIndex can use null to mean "no such element".
        array->addObject(nullptr);
        EXPECT_EQ(array->count(), 0u);
        array->addObject(object.get());
        array->addObject(object.get());
        // The same object may be stored more than once, and each entry counts: one reference of
        // the test plus two of the array.
        EXPECT_EQ(object->retainCount(), 3);
        array->removeAllObjects();
        EXPECT_EQ(object->retainCount(), 1);
        EXPECT_EQ(array->count(), 0u);
        EXPECT_EQ(array->objectAtIndex(0), nullptr);
        // The array has to remain usable after it has been emptied.
        array->addObject(object.get());
        EXPECT_EQ(array->objectAtIndex(0), object.get());
        EXPECT_EQ(object->retainCount(), 2);
    }
    // Destroying the array gives back the reference of the entry it still held.
    EXPECT_EQ(object->retainCount(), 1);
}

TEST_F(ArrayTest, ManyElementsKeepTheirOrder) {
    FRef<FMutableArray> array(new FMutableArray());
    // A thousand additions make the storage grow well beyond a small initial size; every number
    // must still be at its own index.
    for (std::int32_t i = 0; i < 1000; ++i) {
        array->addObject(FNumber::numberWithInt(i));
    }
    ASSERT_EQ(array->count(), 1000u);
    for (std::uint32_t i = 0; i < 1000; ++i) {
        EXPECT_EQ(static_cast<FNumber*>(array->objectAtIndex(i))->intValue(), std::int32_t(i));
    }
}

TEST_F(ArrayTest, AddObjectsFromArray) {
    FRef<FMutableArray> array = strings({"a"});
    array->addObjectsFromArray(strings({"b", "c"}).get());
    EXPECT_EQ(text(array->description()), "(a,b,c)");
    array->addObjectsFromArray(nullptr);
    EXPECT_EQ(text(array->description()), "(a,b,c)");
    // Appending an array to itself must stop at the count it had at the start, 3, since a loop
    // that follows the growing end would never finish.
    array->addObjectsFromArray(array.get());
    EXPECT_EQ(text(array->description()), "(a,b,c,a,b,c)");
    // The elements are shared and not copied, so indices 0 and 3 hold the same object.
    EXPECT_EQ(array->objectAtIndex(0), array->objectAtIndex(3));
}

TEST_F(ArrayTest, Descriptions) {
    FRef<FMutableArray> inner = strings({"x"});
    FRef<FMutableArray> nested(new FMutableArray());
    nested->addObject(inner.get());
    nested->addObject(FNumber::numberWithInt(-7));

    struct Case {
        FArray* array;
        const char* description;
    };
    FRef<FArray> empty(new FArray());
    // The cases keep raw pointers, so the temporary arrays are autoreleased to live until the pool
    // is drained. An empty string still takes its place between commas, and an inner array brings
    // its own parentheses.
    const std::vector<Case> cases = {
        {empty.get(), "()"},
        {strings({}).autorelease(), "()"},
        {strings({"a"}).autorelease(), "(a)"},
        {strings({"a", "", "c"}).autorelease(), "(a,,c)"},
        {nested.get(), "((x),-7)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text(c.array->description()), c.description);
    }
    EXPECT_EQ(text(empty->className()), "FArray");
    EXPECT_EQ(text(nested->className()), "FMutableArray");
}

TEST_F(ArrayTest, PointerDescriptionShowsAddressesInLowerCaseHex) {
    FRef<FMutableArray> array = strings({"a", "b"});
    std::string expected = "(";
    for (std::uint32_t i = 0; i < array->count(); ++i) {
        char address[32];
        // The addresses are expected as plain hexadecimal digits, in lower case and without a "0x"
        // prefix.
        std::snprintf(address, sizeof address, "%lx",
                      static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(array->objectAtIndex(i))));
        expected += (i == 0 ? "" : ",") + std::string(address);
    }
    expected += ")";
    EXPECT_EQ(text(array->pointerDescription()), expected);
    // These two checks look at the expected text, which the comparison above ties to the real
    // output: no upper case digits, and neither a prefix nor a leading zero on the first address.
    EXPECT_EQ(expected.find_first_of("ABCDEF"), std::string::npos);
    EXPECT_NE(expected.substr(0, 2), "(0");

    array->removeAllObjects();
    EXPECT_EQ(text(array->pointerDescription()), "()");
}

} // namespace
