/*
 * Stamps an event with its time at construction and describes it as text, leaving the description
 * to FObject once the object is no longer valid.
 */
#include "events/FEvent.h"

#include "foundation/FString.h"

#include <cstdint>

FEvent::FEvent() : FEvent(currentTime()) {}

FEvent::FEvent(double timeStamp) : _timeStamp(timeStamp) {}

FString* FEvent::className() {
    return checkedClassName("FEvent");
}

FString* FEvent::description() {
    if (!isValid()) {
        return FObject::description();
    }
    // Only the address is shown; the user data's own description is not called.
    auto userData = static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(_userData.get()));
    return FString::stringWithFormat("<FEvent: type=%d, _userData=0x%lx, timeStamp=%f>", _type, userData,
                                     _timeStamp);
}
