/*
 * Checks a linked list that retains its objects and is walked with an explicit position. Calling
 * nextObject answers the object at the position and moves the position on, which is what allows a
 * loop to remove the node it has just read. The helpers numbers and contents build a list and read
 * it back as plain integers. Other tests follow retain counts, the null cases, and an object that
 * changes the list from its own destructor.
 */
#include "foundation/FList.h"
#include "foundation/FNumber.h"
#include "foundation/FRef.h"
#include "foundation/FString.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string text(FString* string) {
    return string == nullptr ? "<null>" : std::string(string->bytes(), string->length());
}

class ListTest : public ::testing::Test {
protected:
    // Objects left in the pool by earlier code are released first, so each test starts with an
    // empty pool.
    void SetUp() override { pool()->drain(); }
    void TearDown() override { pool()->drain(); }

    static FAutoreleasePool* pool() { return FAutoreleasePool::currentPool(); }

    // A list of the numbers 0 .. count-1.
    static FRef<FList> numbers(std::int32_t count) {
        FRef<FList> list(new FList());
        for (std::int32_t i = 0; i < count; ++i) {
            list->addObject(FNumber::numberWithInt(i));
        }
        return list;
    }

    // The list's values walked from the first node; the count must agree.
    static std::vector<std::int32_t> contents(FList* list) {
        std::vector<std::int32_t> values;
        // The position is passed by reference: each nextObject call moves it to the following
        // node, and it becomes null after the last one, which ends the loop.
        FListNode* position = list->firstNode();
        while (position != nullptr) {
            values.push_back(static_cast<FNumber*>(list->nextObject(position))->intValue());
        }
        // An EXPECT rather than an ASSERT, since the fatal form can only be used in functions that
        // return void.
        EXPECT_EQ(values.size(), list->count());
        return values;
    }
};

// The iteration every user of a list follows: the position moves on before the current node
// may go.
TEST_F(ListTest, IterationThatRemovesTheCurrentNodeVisitsEveryNodeOnce) {
    // A row gives the rule for removal and the values that should be left. The lambdas capture
    // nothing, so they convert to plain function pointers.
    struct Case {
        const char* name;
        bool (*removes)(std::int32_t value);
        std::vector<std::int32_t> remaining;
    };
    const std::vector<Case> cases = {
        {"none", [](std::int32_t) { return false; }, {0, 1, 2, 3, 4}},
        {"all", [](std::int32_t) { return true; }, {}},
        {"even", [](std::int32_t v) { return v % 2 == 0; }, {1, 3}},
        {"odd", [](std::int32_t v) { return v % 2 == 1; }, {0, 2, 4}},
        {"first", [](std::int32_t v) { return v == 0; }, {1, 2, 3, 4}},
        {"last", [](std::int32_t v) { return v == 4; }, {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FRef<FList> list = numbers(5);
        pool()->drain(); // the list holds the only references: removal destroys
        std::vector<std::int32_t> visited;
        FListNode* position = list->firstNode();
        while (position != nullptr) {
            // Saved before nextObject moves the position on. Removing the node at the new position
            // instead would drop the wrong element and leave the loop on a removed node.
            FListNode* current = position;
            auto* number = static_cast<FNumber*>(list->nextObject(position));
            visited.push_back(number->intValue());
            // The value is read before the removal, because the list owns the number and
            // removeNode destroys it.
            if (c.removes(number->intValue())) {
                list->removeNode(current);
            }
        }
        EXPECT_EQ(visited, (std::vector<std::int32_t>{0, 1, 2, 3, 4}));
        EXPECT_EQ(contents(list.get()), c.remaining);

        // The ends are still linked right: appending lands after the last survivor.
        list->addObject(FNumber::numberWithInt(9));
        std::vector<std::int32_t> extended = c.remaining;
        extended.push_back(9);
        EXPECT_EQ(contents(list.get()), extended);
        // When everything was removed, the appended 9 must also have become the first node, so
        // both ends have to be reset by the removals.
        EXPECT_EQ(static_cast<FNumber*>(list->firstObject())->intValue(), extended.front());
    }
}

// Removal goes by identity, not by equality: both nodes of the one object go, while the other
// string with the same text stays.
TEST_F(ListTest, RemoveObjectTakesEveryNodeOfThatVeryObject) {
    FRef<FString> twice(new FString("a"));
    FRef<FString> equal(new FString("a"));
    FRef<FList> list(new FList());
    list->addObject(twice.get());
    list->addObject(equal.get());
    list->addObject(twice.get());
    // One reference from the local handle and one for each of the two nodes.
    EXPECT_EQ(twice->retainCount(), 3);

    list->removeObject(twice.get());

    EXPECT_EQ(list->count(), 1u);
    EXPECT_EQ(list->firstObject(), equal.get());
    EXPECT_EQ(twice->retainCount(), 1);

    list->removeObject(nullptr);
    list->removeObject(FString::stringWithCString("a")); // equal text, other object
    EXPECT_EQ(list->firstObject(), equal.get());
}

// Null is allowed wherever a node or position is expected: it answers null or does nothing, so
// code at the end of a list needs no special case.
TEST_F(ListTest, PositionsAtTheEnds) {
    FRef<FList> empty(new FList());
    EXPECT_EQ(empty->firstNode(), nullptr);
    EXPECT_EQ(empty->firstObject(), nullptr);
    FListNode* position = nullptr;
    EXPECT_EQ(empty->nextObject(position), nullptr);
    EXPECT_EQ(empty->objectOfNode(nullptr), nullptr);
    empty->removeNode(nullptr);
    EXPECT_EQ(empty->count(), 0u);

    FRef<FList> list = numbers(2);
    position = list->firstNode();
    FListNode* first = position;
    // One step from the first node leaves the position on the second, whose value is 1. The saved
    // first node still answers its own object.
    list->nextObject(position);
    EXPECT_EQ(list->objectOfNode(first), list->firstObject());
    EXPECT_EQ(static_cast<FNumber*>(list->objectOfNode(position))->intValue(), 1);
    list->nextObject(position);
    EXPECT_EQ(position, nullptr);
}

TEST_F(ListTest, HoldsOneReferencePerNodeUntilRemovedOrDestroyed) {
    FRef<FObject> object(new FObject());
    {
        FRef<FList> list(new FList());
        // A null object is ignored and creates no node.
        list->addObject(nullptr);
        EXPECT_EQ(list->count(), 0u);
        list->addObject(object.get());
        list->addObject(object.get());
        EXPECT_EQ(object->retainCount(), 3);
        list->removeAllObjects();
        EXPECT_EQ(object->retainCount(), 1);
        EXPECT_EQ(list->firstNode(), nullptr);
        // Filled again after being emptied, so that the end of the scope also shows the list's
        // destructor releasing one reference per node.
        list->addObject(object.get());
        list->addObject(object.get());
    }
    EXPECT_EQ(object->retainCount(), 1);
}

// An object whose destructor adds to the list it is being removed from: the list hands out the
// node it keeps for reuse, or a new one, and stays whole either way.
FListNode* nodeAt(FList* list, int index) {
    // Index 0 answers the first node without a step. An index equal to the count answers null,
    // because the last step moves past the end.
    FListNode* position = list->firstNode();
    for (int i = 0; i < index; ++i) {
        list->nextObject(position);
    }
    return position;
}

// Adds a number to a list at the moment its last reference goes. It does not retain the list, so
// the list must outlive it.
class AddsOnDestruction : public FObject {
public:
    AddsOnDestruction(FList* list, std::int32_t value) : _list(list), _value(value) {}

protected:
    ~AddsOnDestruction() override { _list->addObject(FNumber::numberWithInt(_value)); }

private:
    FList* _list;
    std::int32_t _value;
};

TEST_F(ListTest, AnObjectThatAddsToTheListWhileItIsRemovedLeavesItWhole) {
    FRef<FList> list = numbers(2);
    for (std::int32_t value : {7, 8}) {
        // The handle goes out of scope with each pass, which leaves the list as the only owner.
        // Removing the node then runs the destructor inside removeNode.
        FRef<AddsOnDestruction> adding(new AddsOnDestruction(list.get(), value));
        list->addObject(adding.get());
    }
    // Each removal ends the object, whose destructor adds its number to the list.
    list->removeNode(nodeAt(list.get(), 2));
    // The list held 0, 1 and the two objects. Removing the first object appends 7 while the
    // removal is still under way, so the count is again 4, with 7 at index 3 and the second object
    // now at index 2.
    EXPECT_EQ(list->count(), 4u);
    EXPECT_EQ(static_cast<FNumber*>(list->objectOfNode(nodeAt(list.get(), 3)))->intValue(), 7);
    list->removeNode(nodeAt(list.get(), 2));
    EXPECT_EQ(contents(list.get()), (std::vector<std::int32_t>{0, 1, 7, 8}));
    // An ordinary removal and append afterwards show that the links at both ends are still right.
    list->removeNode(list->firstNode());
    list->addObject(FNumber::numberWithInt(9));
    EXPECT_EQ(contents(list.get()), (std::vector<std::int32_t>{1, 7, 8, 9}));
}

// Elements are joined by a comma and a line break, without brackets. A nested list adds only its
// own text, so a list holding 0 reads the same as the number 0.
TEST_F(ListTest, Descriptions) {
    FRef<FList> nested = numbers(1);
    FRef<FList> outer = numbers(2);
    outer->addObject(nested.get());
    struct Case {
        FList* list;
        const char* description;
    };
    // The builder's handle is temporary, so autorelease passes its reference to the pool and the
    // plain pointer stays valid for the loop.
    const std::vector<Case> cases = {
        {numbers(0).autorelease(), ""},
        {numbers(1).autorelease(), "0"},
        {numbers(3).autorelease(), "0,\n1,\n2"},
        {outer.get(), "0,\n1,\n0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text(c.list->description()), c.description);
    }
    EXPECT_EQ(text(outer->className()), "FList");
    // Nodes are objects too, but report the base class name rather than one of their own.
    EXPECT_EQ(text(outer->firstNode()->className()), "FObject");
}

} // namespace
