/*
 * Holds notifications until the event loop asks for them, then passes them one per call to the
 * centre, which delivers at once. Queued objects are reused: a delivered one that nobody kept
 * becomes the spare for the next enqueueNotificationName. Observers may enqueue more while one is
 * being delivered; those wait behind it.
 */
#include "events/FNotificationQueue.h"

#include "events/FNotification.h"
#include "events/FNotificationCenter.h"
#include "foundation/FList.h"
#include "foundation/FString.h"

namespace {

FNotificationQueue* gDefaultQueue = nullptr;

} // namespace

FNotificationQueue::FNotificationQueue(FNotificationCenter* center)
    : _center(FRef<FNotificationCenter>::retain(center)), _notifications(new FList()) {}

FNotificationQueue::~FNotificationQueue() = default;

FNotificationQueue* FNotificationQueue::defaultQueue() {
    if (gDefaultQueue == nullptr) {
        gDefaultQueue = new FNotificationQueue(FNotificationCenter::defaultCenter());
    }
    return gDefaultQueue;
}

void FNotificationQueue::releaseDefaultQueue() {
    FRef<FNotificationQueue> queue(gDefaultQueue);
    gDefaultQueue = nullptr;
}

FString* FNotificationQueue::className() {
    return checkedClassName("FNotificationQueue");
}

void FNotificationQueue::enqueueNotification(FNotification* notification) {
    _notifications->addObject(notification);
}

void FNotificationQueue::enqueueNotificationName(FString* name, FObject* object, FObject* userInfo) {
    // The temporary reference ends with this statement, leaving the queue's own to keep the
    // notification.
    enqueueNotification(FNotification::reuseOrMake(_spareNotification, name, object, userInfo).get());
}

bool FNotificationQueue::isEmpty() {
    return _notifications->count() == 0;
}

bool FNotificationQueue::deliverFirstNotification() {
    FListNode* first = _notifications->firstNode();
    if (first == nullptr) {
        return false;
    }
    // An observer may give up the default queue while the notification is delivered.
    FRef<FNotificationQueue> held = FRef<FNotificationQueue>::retain(this);
    FRef<FNotification> notification =
        FRef<FNotification>::retain(static_cast<FNotification*>(_notifications->objectOfNode(first)));
    _center->postNotification(notification.get());
    // Must come before keepAsSpare: while the list still retains the notification it is held twice
    // and would never become the spare.
    _notifications->removeNode(first);
    FNotification::keepAsSpare(_spareNotification, std::move(notification));
    return true;
}
