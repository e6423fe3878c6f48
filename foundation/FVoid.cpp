/*
 * Boxes a pointer-sized integer as an object that compares by value and prints as hex.
 */
#include "foundation/FVoid.h"

#include "foundation/FString.h"

#include <cinttypes>

FVoid* FVoid::voidWithValue(std::uintptr_t value) {
    return FRef<FVoid>(new FVoid(value)).autorelease();
}

FString* FVoid::className() {
    return checkedClassName("FVoid");
}

FString* FVoid::description() {
    if (!isValid()) {
        return FObject::description();
    }
    return FString::stringWithFormat("%" PRIxPTR, static_cast<std::uintptr_t>(_value));
}

bool FVoid::isEqual(FObject* other) {
    if (!isValid()) {
        return FObject::isEqual(other);
    }
    // The name check comes first: the cast is reached only once it has passed.
    return hasClassName(other, {className()->cString()}) && static_cast<FVoid*>(other)->_value == _value;
}
