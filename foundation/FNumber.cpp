/*
 * Boxes a 32-bit integer as a framework object with value equality; the float copy is exact only
 * up to 2^24 in magnitude, so 16777217 is held there as 16777216.0, while the double copy stays
 * exact.
 */
#include "foundation/FNumber.h"

#include "foundation/FString.h"

FNumber::FNumber(std::int32_t value)
    : _intValue(value), _floatValue(static_cast<float>(value)), _doubleValue(static_cast<double>(value)) {}

FNumber* FNumber::numberWithInt(std::int32_t value) {
    return FRef<FNumber>(new FNumber(value)).autorelease();
}

FString* FNumber::className() {
    return checkedClassName("FNumber");
}

FString* FNumber::description() {
    if (!isValid()) {
        return FObject::description();
    }
    return FString::stringWithInt(_intValue);
}

bool FNumber::isEqual(FObject* other) {
    if (!isValid()) {
        return FObject::isEqual(other);
    }
    // This check must precede the cast: it also turns away null and damaged objects.
    if (!hasClassName(other, {"FNumber"})) {
        return false;
    }
    auto* number = static_cast<FNumber*>(other);
    return number->_intValue == _intValue && number->_floatValue == _floatValue &&
           number->_doubleValue == _doubleValue;
}
