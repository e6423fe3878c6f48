/*
 * Keeps objects in a doubly linked chain whose nodes each retain one object. Additions go to the
 * end, and all removals pass through removeNode, which fixes the neighbours or the end pointers.
 * An emptied node may be parked as the spare, which the next addition takes before it allocates.
 */
#include "foundation/FList.h"

#include "foundation/FString.h"

#include <utility>

FList::~FList() {
    removeAllObjects();
    // Emptying the list can park a node here, and the list still owns that reference.
    if (_spare != nullptr) {
        _spare->release();
    }
}

FString* FList::className() {
    return checkedClassName("FList");
}

FString* FList::description() {
    if (!isValid()) {
        return FObject::description();
    }
    FRef<FMutableString> text(new FMutableString());
    for (FListNode* node = _first; node != nullptr; node = node->_next) {
        text->appendCString(node == _first ? "" : ",\n");
        text->appendString(node->object()->description());
    }
    return text.autorelease();
}

FObject* FList::nextObject(FListNode*& position) const {
    if (position == nullptr) {
        return nullptr;
    }
    FObject* object = position->object();
    position = position->_next;
    return object;
}

FObject* FList::objectOfNode(FListNode* position) const {
    return position == nullptr ? nullptr : position->object();
}

void FList::addObject(FObject* object) {
    if (object == nullptr) {
        return;
    }
    FListNode* node = std::exchange(_spare, nullptr);
    if (node != nullptr) {
        node->_object = FRef<FObject>::retain(object);
    } else {
        node = new FListNode(object);
    }
    node->_previous = _last;
    if (_last != nullptr) {
        _last->_next = node;
    } else {
        _first = node;
    }
    _last = node;
    ++_count;
}

void FList::removeNode(FListNode* node) {
    if (node == nullptr) {
        return;
    }
    (node->_previous != nullptr ? node->_previous->_next : _first) = node->_next;
    (node->_next != nullptr ? node->_next->_previous : _last) = node->_previous;
    node->_previous = nullptr;
    node->_next = nullptr;
    --_count;
    // A node that someone else retains is not reused, or its holder would later see another object
    // in it.
    if (_spare != nullptr || !node->isHeldOnce()) {
        // Released once unlinked: the object's destructor may reach this list again.
        node->release();
        return;
    }
    // Kept empty for the next addition. The object goes last: its destructor may reach this list
    // again, and finds it whole.
    _spare = node;
    FRef<FObject> object = std::move(node->_object);
}

void FList::removeObject(FObject* object) {
    if (object == nullptr) {
        return;
    }
    FListNode* position = _first;
    while (position != nullptr) {
        FListNode* current = position;
        // The position moves on before the removal, because removeNode clears the node's links and
        // may free it.
        if (nextObject(position) == object) {
            removeNode(current);
        }
    }
}

void FList::removeAllObjects() {
    // Starts from _first each round, since releasing an object may change the list.
    while (_first != nullptr) {
        removeNode(_first);
    }
}
