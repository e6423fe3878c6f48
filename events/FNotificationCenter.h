#pragma once

#include "foundation/FObject.h"
#include "foundation/FRef.h"

#include <vector>

class FList;
class FNotification;
class FObserverRecord;

// Delivers a posted notification at once to every matching observer, in registration order,
// through the observer's perform with the registered selector. Observers are not retained while
// registered (an observer removes its registrations before it is destroyed), only while a post
// delivers to them.
class FNotificationCenter : public FObject {
public:
    FNotificationCenter();

    // The process-wide centre, created at the first call.
    static FNotificationCenter* defaultCenter();
    // Gives up the process-wide centre (the application does so at its end); the next
    // defaultCenter() creates a new one.
    static void releaseDefaultCenter();

    FString* className() override;

    // "performNotification", the selector of the links and modules, made once: an observer
    // registered with it knows it by identity when called.
    static FString* performNotificationSelector();

    // A null name matches every name, a null object every sender. Registering the same observer,
    // name and object again replaces the registration and moves it to the end.
    void addObserver(FObject* observer, FString* selector, FString* name, FObject* object);
    // Removes the first registration with exactly this name and object.
    void removeObserver(FObject* observer, FString* name, FObject* object);
    // Removes every registration of the observer.
    void removeObserver(FObject* observer);

    // Nothing for null or for an empty name. Observers registered during the delivery do not
    // receive it; observers removed during the delivery still do.
    void postNotification(FNotification* notification);
    void postNotificationName(FString* name, FObject* object, FObject* userInfo = nullptr);

protected:
    ~FNotificationCenter() override;

private:
    struct Match;
    struct NameIndex;

    // The registrations that answer to the name, in registration order.
    const std::vector<FObserverRecord*>& recordsNamed(FString* name);
    void registrationsChanged();

    FRef<FList> _records;
    // For the names posted since the registrations last changed: notifications are posted under a
    // few names made once, so the walk of every registration is done once per name.
    std::vector<NameIndex> _nameIndexes;
    // The storage of the last post's matches, reused by the next one.
    std::vector<Match> _spareMatches;
    // The last notification posted by name that no one kept, emptied of its sender and user info.
    FRef<FNotification> _spareNotification;
};
