#pragma once

#include "foundation/FList.h"
#include "foundation/FObject.h"
#include "foundation/FRef.h"

#include <cstdint>

class FMutableArray;

// One entry of a dictionary: retains its key and its value.
class FDictionaryPair : public FObject {
public:
    FDictionaryPair(FString* key, FObject* value);

    FString* key() const { return _key.get(); }
    FObject* value() const { return _value.get(); }
    // Retains the new value before it releases the old one.
    void setValue(FObject* value) { _value = FRef<FObject>::retain(value); }

protected:
    ~FDictionaryPair() override;

private:
    FRef<FString> _key;
    FRef<FObject> _value;
};

// Text keys (compared case-sensitively) to objects, kept in insertion order. Lookups are linear.
class FDictionary : public FObject {
public:
    FDictionary();

    FString* className() override;
    // "key : value description" for each pair in order, separated by "\r\n".
    FString* description() override;

    // Null for a null key or a key that is not there.
    FObject* objectForKey(FString* key) const;
    FObject* objectForCStringKey(const char* key) const;
    // The keys in insertion order; autoreleased.
    FMutableArray* allKeys() const;
    // Changes with every value set, and no two dictionaries ever have the same one: a reader may
    // keep what it looked up for as long as the stamp it read then is the stamp now.
    std::uint64_t changeStamp() const { return _changeStamp; }

protected:
    ~FDictionary() override;

    FDictionaryPair* pairForKey(FString* key) const;

    FRef<FList> _pairs;
    std::uint64_t _changeStamp;
};

class FMutableDictionary : public FDictionary {
public:
    FMutableDictionary() = default;

    // An empty dictionary, autoreleased.
    static FMutableDictionary* dictionary();

    FString* className() override;

    // An existing key keeps its place and gets the new value; a new key is stored as a copy at
    // the end. A null value or key changes nothing.
    void setObjectForKey(FObject* value, FString* key);

protected:
    ~FMutableDictionary() override = default;
};
