/*
 * Keeps text keys and objects as retained pairs in one linked list, so insertion order is list
 * order and a look-up walks from the first pair until a key matches. The setter uses the same walk
 * to find a pair to update before it adds one. Every accepted set also takes a fresh number from a
 * process-wide counter, which lets a reader such as a log tell cheaply whether what it looked up
 * still holds.
 */
#include "foundation/FDictionary.h"

#include "foundation/FArray.h"
#include "foundation/FString.h"

#include <atomic>

FDictionaryPair::FDictionaryPair(FString* key, FObject* value)
    : _key(FRef<FString>::retain(key)), _value(FRef<FObject>::retain(value)) {}

FDictionaryPair::~FDictionaryPair() = default;

namespace {

std::atomic<std::uint64_t> gLastChangeStamp{0};

// The first stamp is 1, as fetch_add returns the value before the addition. Relaxed order is
// enough: stamps need only differ, they order no other memory.
std::uint64_t nextChangeStamp() {
    return gLastChangeStamp.fetch_add(1, std::memory_order_relaxed) + 1;
}

} // namespace

FDictionary::FDictionary() : _pairs(new FList()), _changeStamp(nextChangeStamp()) {}

FDictionary::~FDictionary() = default;

FString* FDictionary::className() {
    return checkedClassName("FDictionary");
}

FString* FDictionary::description() {
    if (!isValid()) {
        return FObject::description();
    }
    FRef<FMutableString> text(new FMutableString());
    FListNode* position = _pairs->firstNode();
    while (position != nullptr) {
        // The separator goes before each pair but the first, so position is tested before
        // nextObject moves it.
        text->appendCString(position == _pairs->firstNode() ? "" : "\r\n");
        auto* pair = static_cast<FDictionaryPair*>(_pairs->nextObject(position));
        text->appendString(pair->key());
        text->appendCString(" : ");
        text->appendString(pair->value()->description());
    }
    return text.autorelease();
}

namespace {

// The first pair whose key matches, or null.
template <class Matches> FDictionaryPair* firstPairWhere(FList* pairs, Matches matches) {
    FListNode* position = pairs->firstNode();
    while (position != nullptr) {
        auto* pair = static_cast<FDictionaryPair*>(pairs->nextObject(position));
        if (matches(pair->key())) {
            return pair;
        }
    }
    return nullptr;
}

} // namespace

FDictionaryPair* FDictionary::pairForKey(FString* key) const {
    if (key == nullptr) {
        return nullptr;
    }
    return firstPairWhere(_pairs.get(),
                          [key](FString* candidate) { return candidate->isEqualToString(key); });
}

// The result is not retained for the caller; a later set of the same key releases the dictionary's
// hold on it.
FObject* FDictionary::objectForKey(FString* key) const {
    FDictionaryPair* pair = pairForKey(key);
    return pair == nullptr ? nullptr : pair->value();
}

FObject* FDictionary::objectForCStringKey(const char* key) const {
    if (key == nullptr) {
        return nullptr;
    }
    // Compared with the text itself: no string is made for a look-up.
    FDictionaryPair* pair =
        firstPairWhere(_pairs.get(), [key](FString* candidate) { return candidate->isEqualToCString(key); });
    return pair == nullptr ? nullptr : pair->value();
}

FMutableArray* FDictionary::allKeys() const {
    FRef<FMutableArray> keys(new FMutableArray());
    FListNode* position = _pairs->firstNode();
    while (position != nullptr) {
        keys->addObject(static_cast<FDictionaryPair*>(_pairs->nextObject(position))->key());
    }
    return keys.autorelease();
}

FMutableDictionary* FMutableDictionary::dictionary() {
    return FRef<FMutableDictionary>(new FMutableDictionary()).autorelease();
}

FString* FMutableDictionary::className() {
    return checkedClassName("FMutableDictionary");
}

void FMutableDictionary::setObjectForKey(FObject* value, FString* key) {
    if (value == nullptr || key == nullptr) {
        return;
    }
    // Taken after the null test, so an ignored call leaves cached look-ups valid. Setting the same
    // object again still changes the stamp.
    _changeStamp = nextChangeStamp();
    if (FDictionaryPair* pair = pairForKey(key)) {
        pair->setValue(value);
        return;
    }
    // A mutable key is copied (every byte), so that one changed later still finds its pair.
    FRef<FString> kept = unchangingString(key);
    // The list retains the pair, so the temporary reference can go at the end of the statement.
    _pairs->addObject(FRef<FDictionaryPair>(new FDictionaryPair(kept.get(), value)).get());
}
