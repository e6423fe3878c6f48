#pragma once

#include "foundation/FObject.h"
#include "foundation/FRef.h"

// A named announcement: the name, the sender (or subject) and optional further values.
class FNotification : public FObject {
public:
    // Copies the name (a null name gives the empty name); retains object and user info.
    FNotification(FString* name, FObject* object, FObject* userInfo);

    static FNotification* notificationWithName(FString* name, FObject* object, FObject* userInfo);

    // For a poster that sends one notification after another: the spare carries the next one, or a
    // new one is made when there is none.
    static FRef<FNotification> reuseOrMake(FRef<FNotification>& spare, FString* name, FObject* object,
                                           FObject* userInfo);
    // A used notification that no one else holds becomes the spare, emptied of its sender and user
    // info (which go now, as with its release).
    static void keepAsSpare(FRef<FNotification>& spare, FRef<FNotification> used);

    FString* className() override;
    // "0x%x name=%s, object=%s, userInfo=%s\n", "<null>" for a missing object or user info.
    FString* description() override;

    FString* name() const { return _name.get(); }
    FObject* object() const { return _object.get(); }
    FObject* userInfo() const { return _userInfo.get(); }

protected:
    ~FNotification() override;

private:
    void carry(FString* name, FObject* object, FObject* userInfo);

    FRef<FString> _name;
    FRef<FObject> _object;
    FRef<FObject> _userInfo;
};
