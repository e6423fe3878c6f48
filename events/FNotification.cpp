/*
 * Holds what one announcement carries and lets a poster use the same object for one announcement
 * after another. A poster takes its spare through reuseOrMake, sends it, and hands it back through
 * keepAsSpare, which accepts it only when nobody else kept it. The name stays in the spare, while
 * sender and user info are let go.
 */
#include "events/FNotification.h"

#include "foundation/FString.h"

#include <cstdint>

namespace {

void appendDescription(FMutableString* text, FObject* object) {
    if (object == nullptr) {
        text->appendCString("<null>");
    } else {
        text->appendString(object->description());
    }
}

} // namespace

FNotification::FNotification(FString* name, FObject* object, FObject* userInfo)
    : _name(unchangingString(name)), _object(FRef<FObject>::retain(object)),
      _userInfo(FRef<FObject>::retain(userInfo)) {}

FNotification::~FNotification() = default;

// Names are compared by address. A name that had to be copied has another address than the
// poster's string, so it is copied afresh.
void FNotification::carry(FString* name, FObject* object, FObject* userInfo) {
    // Posters send under a few names made once: the one it has is nearly always the next.
    if (name != _name.get()) {
        _name = unchangingString(name);
    }
    _object = FRef<FObject>::retain(object);
    _userInfo = FRef<FObject>::retain(userInfo);
}

FRef<FNotification> FNotification::reuseOrMake(FRef<FNotification>& spare, FString* name, FObject* object,
                                               FObject* userInfo) {
    // Moving empties the caller's spare, so a post made from within this one's delivery makes its
    // own object.
    FRef<FNotification> notification = std::move(spare);
    if (!notification) {
        return FRef<FNotification>(new FNotification(name, object, userInfo));
    }
    notification->carry(name, object, userInfo);
    return notification;
}

void FNotification::keepAsSpare(FRef<FNotification>& spare, FRef<FNotification> used) {
    // Callers must move their last reference in: one more holder and the object is left alone. If
    // a nested post has already filled the spare, this one is simply released.
    if (used->isHeldOnce() && !spare) {
        used->_object.reset();
        used->_userInfo.reset();
        spare = std::move(used);
    }
}

FNotification* FNotification::notificationWithName(FString* name, FObject* object, FObject* userInfo) {
    return FRef<FNotification>(new FNotification(name, object, userInfo)).autorelease();
}

FString* FNotification::className() {
    return checkedClassName("FNotification");
}

FString* FNotification::description() {
    if (!isValid()) {
        return FObject::description();
    }
    // Built piece by piece: a long user info must not hit the format limit.
    auto address = static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(this));
    FRef<FMutableString> text(new FMutableString(FString::stringWithFormat("0x%lx name=", address)));
    text->appendString(_name.get());
    text->appendCString(", object=");
    appendDescription(text.get(), _object.get());
    text->appendCString(", userInfo=");
    appendDescription(text.get(), _userInfo.get());
    text->appendCString("\n");
    return text.autorelease();
}
