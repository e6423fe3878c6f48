#pragma once

#include "foundation/FObject.h"
#include "foundation/FRef.h"

class FList;
class FNotification;
class FNotificationCenter;

// Notifications waiting for delivery by the event loop, oldest first, each delivered once.
class FNotificationQueue : public FObject {
public:
    explicit FNotificationQueue(FNotificationCenter* center);

    // The process-wide queue, created at the first call; it delivers through the default centre.
    static FNotificationQueue* defaultQueue();
    // Gives up the process-wide queue (the application does so at its end); waiting
    // notifications are dropped.
    static void releaseDefaultQueue();

    FString* className() override;

    // The queue retains the notification until it has been delivered.
    void enqueueNotification(FNotification* notification);
    // The same for a notification made here: the last one delivered that no one kept carries it.
    void enqueueNotificationName(FString* name, FObject* object, FObject* userInfo = nullptr);
    bool isEmpty();
    // Posts the oldest notification through the centre, then removes it. False when none waits.
    bool deliverFirstNotification();

    FNotificationCenter* center() const { return _center.get(); }

protected:
    ~FNotificationQueue() override;

private:
    FRef<FNotificationCenter> _center;
    FRef<FList> _notifications;
    FRef<FNotification> _spareNotification;
};
