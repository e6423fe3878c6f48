#pragma once

// Runs what a test's event loop holds, as the loop itself would between two waits.

#include "events/FEventLoop.h"
#include "events/FNotificationQueue.h"
#include "foundation/FObject.h"

namespace looptest {

// Every queued event and notification, in the loop's order, the pool drained after each.
inline void processQueued(FEventLoop* loop) {
    FNotificationQueue* notifications = FNotificationQueue::defaultQueue();
    while (loop->hasQueuedEvents() || !notifications->isEmpty()) {
        if (loop->hasQueuedEvents()) {
            loop->processEvent(loop->getNextEvent());
        } else {
            notifications->deliverFirstNotification();
        }
        FAutoreleasePool::currentPool()->drain();
    }
    FAutoreleasePool::currentPool()->drain();
}

} // namespace looptest
