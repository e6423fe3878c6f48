#include "foundation/FVoid.h"

#include "foundation/FString.h"

FVoid* FVoid::voidWithValue(std::uintptr_t value) {
    return FRef<FVoid>(new FVoid(value)).autorelease();
}

FString* FVoid::className() {
    if (!isValid()) {
        return FObject::className();
    }
    return FString::stringWithCString("FVoid");
}

FString* FVoid::description() {
    if (!isValid()) {
        return FObject::description();
    }
    return FString::stringWithFormat("%lx", static_cast<unsigned long>(_value));
}

bool FVoid::isEqual(FObject* other) {
    if (!isValid()) {
        return FObject::isEqual(other);
    }
    if (other == nullptr || !other->className()->isEqualToString(className())) {
        return false;
    }
    return static_cast<FVoid*>(other)->_value == _value;
}
