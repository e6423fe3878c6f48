#pragma once

#include "foundation/FObject.h"
#include "foundation/FRef.h"

#include <cstdint>

// One position in an FList: holds (and retains) one object. Owned by its list; callers keep
// node pointers only as iteration positions.
class FListNode : public FObject {
public:
    explicit FListNode(FObject* object) : _object(FRef<FObject>::retain(object)) {}

    FObject* object() const { return _object.get(); }

protected:
    ~FListNode() override = default;

private:
    friend class FList;

    FRef<FObject> _object;
    FListNode* _previous = nullptr;
    FListNode* _next = nullptr;
};

// A doubly linked list of objects. Iteration that may remove the current element:
//
//     FListNode* position = list->firstNode();
//     while (position != nullptr) {
//         FListNode* current = position;
//         FObject* object = list->nextObject(position);   // already moves to the next node
//         ...
//         list->removeNode(current);                       // allowed
//     }
class FList : public FObject {
public:
    FList() = default;

    FString* className() override;
    // The objects' descriptions joined by ",\n", without brackets.
    FString* description() override;

    std::uint32_t count() const { return _count; }
    FListNode* firstNode() const { return _first; }
    // The object at the position, moving the position to the following node; null at the end.
    FObject* nextObject(FListNode*& position) const;
    // Null for no position.
    FObject* objectOfNode(FListNode* position) const;
    FObject* firstObject() const { return objectOfNode(_first); }

    // Retains and appends the object; null is ignored.
    void addObject(FObject* object);
    // Unlinks and releases a node of this list (and so its object).
    void removeNode(FListNode* node);
    // Removes every node that holds this very object.
    void removeObject(FObject* object);
    void removeAllObjects();

protected:
    ~FList() override;

private:
    std::uint32_t _count = 0;
    FListNode* _first = nullptr;
    FListNode* _last = nullptr;
    // One node kept, empty, from the last removal for the next addition: a queue that takes and
    // gives an object for every message then allocates nothing.
    FListNode* _spare = nullptr;
};
