/*
 * Checks a string-keyed dictionary that keeps its pairs in the order they were first added. Each
 * test starts with a fresh dictionary from the fixture, fills it through setObjectForKey and then
 * looks at it through lookups, the key list or the description text. Retain counts and pointer
 * comparisons show who owns the values and which key object is stored. Temporary keys and numbers
 * are left to the current autorelease pool, which is drained after each test.
 */
#include "foundation/FArray.h"
#include "foundation/FDictionary.h"
#include "foundation/FNumber.h"
#include "foundation/FRef.h"
#include "foundation/FString.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Goes by length rather than a terminator, so NUL bytes stay visible to comparisons. Null becomes
// a readable marker instead of a crash in a failing test.
std::string text(FString* string) {
    return string == nullptr ? "<null>" : std::string(string->bytes(), string->length());
}

// Passes the size explicitly, so a key may contain NUL bytes or be empty.
FString* key(const std::string& bytes) {
    return FString::stringWithBytes(bytes.data(), std::uint32_t(bytes.size()));
}

class DictionaryTest : public ::testing::Test {
protected:
    // Runs before the fixture's members are destroyed, so the dictionary is still alive while the
    // pool lets go of its objects.
    void TearDown() override { FAutoreleasePool::currentPool()->drain(); }

    FRef<FMutableDictionary> dictionary{new FMutableDictionary()};
};

TEST_F(DictionaryTest, ReplacingAValueKeepsThePairsPlace) {
    dictionary->setObjectForKey(FNumber::numberWithInt(1), key("a"));
    dictionary->setObjectForKey(FNumber::numberWithInt(2), key("b"));
    EXPECT_EQ(text(dictionary->description()), "a : 1\r\nb : 2");

    // The key object itself is remembered, because the next call passes a different object with
    // the same text and only the address can tell them apart.
    FString* firstKey = static_cast<FString*>(dictionary->allKeys()->objectAtIndex(0));
    dictionary->setObjectForKey(FNumber::numberWithInt(3), key("a"));

    EXPECT_EQ(text(dictionary->description()), "a : 3\r\nb : 2");
    FMutableArray* keys = dictionary->allKeys();
    EXPECT_EQ(text(keys->description()), "(a,b)");
    EXPECT_EQ(keys->objectAtIndex(0), firstKey); // the pair keeps the key it was created with
}

TEST_F(DictionaryTest, ReplacedValueIsReleasedAndTheNewOneRetained) {
    FRef<FObject> oldValue(new FObject());
    FRef<FObject> newValue(new FObject());
    dictionary->setObjectForKey(oldValue.get(), key("k"));
    // One reference belongs to the local handle and one to the dictionary. Replacing the value
    // gives back the dictionary's share, so the old object drops to 1 as the new one rises to 2.
    EXPECT_EQ(oldValue->retainCount(), 2);
    dictionary->setObjectForKey(newValue.get(), key("k"));
    EXPECT_EQ(oldValue->retainCount(), 1);
    EXPECT_EQ(newValue->retainCount(), 2);
    // The same value again: retained before the old reference goes, so it survives.
    dictionary->setObjectForKey(newValue.get(), key("k"));
    EXPECT_EQ(newValue->retainCount(), 2);
    // Destroying the dictionary must release the values it still holds, which takes the count from
    // 2 to 1.
    dictionary.reset();
    EXPECT_EQ(newValue->retainCount(), 1);
}

// Results are compared by address, so a lookup must answer the stored object itself and not an
// equal one. Keys match by their whole text and by case, whichever string class carries them, and
// the empty string is an ordinary key.
TEST_F(DictionaryTest, Lookups) {
    FNumber* one = FNumber::numberWithInt(1);
    FNumber* empty = FNumber::numberWithInt(0);
    dictionary->setObjectForKey(one, key("Key"));
    dictionary->setObjectForKey(empty, key(""));

    struct Case {
        const char* name;
        FString* key;
        FObject* value;
    };
    const std::vector<Case> cases = {
        {"same text", key("Key"), one},
        {"mutable key of the same text", FRef<FMutableString>(new FMutableString("Key")).autorelease(), one},
        {"other case", key("key"), nullptr},
        {"prefix", key("Ke"), nullptr},
        {"longer", key("Keys"), nullptr},
        {"empty key", key(""), empty},
        {"null", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dictionary->objectForKey(c.key), c.value);
    }
    EXPECT_EQ(dictionary->objectForCStringKey("Key"), one);
    EXPECT_EQ(dictionary->objectForCStringKey("KEY"), nullptr);
    EXPECT_EQ(dictionary->objectForCStringKey(nullptr), nullptr);
}

// Either argument being null makes the call a no-op, so no pair with a missing half appears among
// the keys.
TEST_F(DictionaryTest, NullValueOrKeyChangesNothing) {
    dictionary->setObjectForKey(nullptr, key("a"));
    dictionary->setObjectForKey(FNumber::numberWithInt(1), nullptr);
    EXPECT_EQ(dictionary->allKeys()->count(), 0u);
    EXPECT_EQ(text(dictionary->description()), "");
    EXPECT_EQ(dictionary->objectForCStringKey("a"), nullptr);
}

// The stored key is a copy of every byte: changing the caller's mutable key later, or a key
// holding a NUL byte, leaves the pair reachable and the keys unique.
TEST_F(DictionaryTest, StoredKeyIsACopy) {
    FRef<FMutableString> mutableKey(new FMutableString("port"));
    dictionary->setObjectForKey(FNumber::numberWithInt(1), mutableKey.get());
    // The caller's string now reads "portNumber". The stored key is still "port", so the old text
    // finds the pair and the changed string does not.
    mutableKey->appendCString("Number");
    EXPECT_NE(dictionary->objectForCStringKey("port"), nullptr);
    EXPECT_EQ(dictionary->objectForKey(mutableKey.get()), nullptr);
    FString* stored = static_cast<FString*>(dictionary->allKeys()->objectAtIndex(0));
    EXPECT_NE(stored, mutableKey.get());
    // The copy is of the immutable class although a mutable string was passed in.
    EXPECT_EQ(text(stored->className()), "FString");

    // The length of 3 is needed: without it the string would end at the NUL and hold only "a".
    const std::string withNul("a\0b", 3);
    dictionary->setObjectForKey(FNumber::numberWithInt(2), key(withNul));
    dictionary->setObjectForKey(FNumber::numberWithInt(3), key(withNul));
    FMutableArray* keys = dictionary->allKeys();
    // The second call with this key replaced its value, so the keys are "port" and the one holding
    // the NUL.
    ASSERT_EQ(keys->count(), 2u);
    EXPECT_EQ(text(static_cast<FString*>(keys->objectAtIndex(1))), withNul);
    EXPECT_EQ(text(dictionary->objectForKey(key(withNul))->description()), "3");
    // A comparison that stopped at the NUL would wrongly find the three-byte key here.
    EXPECT_EQ(dictionary->objectForCStringKey("a"), nullptr);
}

// Each pair is written as key, " : " and the value's own description, with a line break between
// pairs but none at the end. A blank value still leaves the separator's trailing space.
TEST_F(DictionaryTest, DescriptionsAndNames) {
    FRef<FMutableArray> list(new FMutableArray());
    list->addObject(FString::stringWithCString("x"));
    list->addObject(FString::stringWithCString("y"));
    dictionary->setObjectForKey(list.get(), key("list"));
    dictionary->setObjectForKey(FString::stringWithCString(""), key("blank"));
    EXPECT_EQ(text(dictionary->description()), "list : (x,y)\r\nblank : ");

    FRef<FDictionary> plain(new FDictionary());
    EXPECT_EQ(text(plain->description()), "");
    EXPECT_EQ(text(plain->allKeys()->description()), "()");
    EXPECT_EQ(text(plain->className()), "FDictionary");
    EXPECT_EQ(text(dictionary->className()), "FMutableDictionary");
}

// The single reference is the one the pool will release, so a caller that wants to keep the
// dictionary past the next drain must retain it.
TEST_F(DictionaryTest, FactoryAnswersAnAutoreleasedEmptyDictionary) {
    FMutableDictionary* made = FMutableDictionary::dictionary();
    EXPECT_EQ(made->retainCount(), 1);
    EXPECT_EQ(made->autoreleaseCount(), 1);
    EXPECT_EQ(made->allKeys()->count(), 0u);
    EXPECT_EQ(text(made->className()), "FMutableDictionary");
}

} // namespace
