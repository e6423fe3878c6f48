#include "events/FEventLoop.h"

#include "events/FEvent.h"
#include "events/FLoopApplication.h"
#include "events/FNotificationCenter.h"
#include "events/FNotificationQueue.h"
#include "foundation/FList.h"
#include "foundation/FLog.h"
#include "foundation/FString.h"

#include <cstdint>
#include <utility>

std::atomic<unsigned char> gStopRequested{0};
std::atomic<unsigned char> gModulesStopped{0};

void requestEventLoopStop() {
    gStopRequested = 1;
}

namespace {

// The level of the loop's timing traces.
constexpr int kTimingLevel = 10;

bool programEnds() {
    return gStopRequested != 0 && gModulesStopped != 0;
}

void drainPool() {
    if (FAutoreleasePool* pool = FAutoreleasePool::currentPool()) {
        pool->drain();
    }
}

// The loop's own notification, named once: it is posted for every LOOP_NOTIFICATION_EVENT.
FString* loopNotificationName() {
    static FString* const name = new FString("EventLoopNotification");
    return name;
}

bool timingTraced() {
    return gLog != nullptr && gLog->isEnabledAtLevel(kTimingLevel);
}

} // namespace

FEventLoop::FEventLoop() : _events(new FList()) {}

FEventLoop::~FEventLoop() = default;

FString* FEventLoop::className() {
    return checkedClassName("FEventLoop");
}

void FEventLoop::releaseHandles() {}

void FEventLoop::wait(int) {}

void FEventLoop::waitIndefinitely() {}

void FEventLoop::postEvent(FEvent* event) {
    _events->addObject(event);
}

void FEventLoop::postEvent(std::int32_t type, FObject* processor, FObject* userData) {
    FRef<FEvent> event = std::move(_spareEvent);
    if (event) {
        event->setTimeStamp(currentTime());
    } else {
        event = FRef<FEvent>(new FEvent());
    }
    event->setType(type);
    event->setProcessor(processor);
    event->setUserData(userData);
    postEvent(event.get());
}

void FEventLoop::keepAsSpare(FRef<FEvent> processed) {
    if (processed->isHeldOnce() && !_spareEvent) {
        processed->setProcessor(nullptr);
        processed->setUserData(nullptr);
        _spareEvent = std::move(processed);
    }
}

void FEventLoop::removeMatchingEvents(FEvent* pattern) {
    removeMatchingEvents(pattern->processor(), pattern->type(), pattern->userData());
}

void FEventLoop::removeMatchingEvents(FObject* processor, std::int32_t type, FObject* userData) {
    FListNode* position = _events->firstNode();
    while (position != nullptr) {
        FListNode* current = position;
        auto* event = static_cast<FEvent*>(_events->nextObject(position));
        if (event->processor() == processor && event->type() == type && event->userData() == userData) {
            _events->removeNode(current);
        }
    }
}

void FEventLoop::run() {
    // The start of a fetch is read for its trace alone; its end also times the processing that
    // follows, whose trace may be switched on meanwhile.
    double previousFetchEnd = 0;
    while (true) {
        bool timed = timingTraced();
        double fetchStart = timed ? timerTime() : 0;
        if (timed && previousFetchEnd > 0) {
            gLog->logAtLevel(kTimingLevel, "(FEventLoop::run) process handling took: %f\n",
                             fetchStart - previousFetchEnd);
        }
        FEvent* event = getNextEvent();
        previousFetchEnd = timerTime();
        // A trace switched on while the loop waited starts with the next fetch.
        if (timed && timingTraced()) {
            double took = previousFetchEnd - fetchStart;
            if (event != nullptr) {
                gLog->logAtLevel(kTimingLevel, "(FEventLoop::run) getNextEvent() took: %f. Event: %s\n", took,
                                 event->description()->cString());
            } else {
                gLog->logAtLevel(kTimingLevel, "(FEventLoop::run) getNextEvent() took: %f. Event: <NULL>\n",
                                 took);
            }
        }
        if (programEnds()) {
            // The fetched event and those still queued are dropped unprocessed. Letting go of them
            // now also breaks the ring a queued SHUTDOWN_EVENT would close: it holds the application,
            // which holds this loop.
            _events->removeAllObjects();
            drainPool();
            return;
        }
        FRef<FEvent> processed = FRef<FEvent>::retain(event);
        processEvent(event);
        drainPool();
        keepAsSpare(std::move(processed));
    }
}

FEvent* FEventLoop::getNextEvent() {
    if (!hasQueuedEvents() && FNotificationQueue::defaultQueue()->isEmpty() && gStopRequested == 0) {
        waitIndefinitely();
    }
    postRequestedEvents();
    while (!hasQueuedEvents()) {
        deliverQueuedNotifications();
        // The polls between notifications take the wake-up of a stop requested meanwhile (a signal).
        postRequestedEvents();
        if (hasQueuedEvents()) {
            break;
        }
        if (programEnds()) {
            return nullptr;
        }
        waitIndefinitely();
        postRequestedEvents();
    }
    return takeFirstEvent();
}

bool FEventLoop::hasQueuedEvents() {
    return _events->count() != 0;
}

void FEventLoop::postRequestedEvents() {
    if (gStopRequested != 0 && !_shutdownPosted) {
        _shutdownPosted = true;
        postApplicationEvent(SHUTDOWN_EVENT);
    }
}

void FEventLoop::postApplicationEvent(std::int32_t type) {
    postEvent(type, gLoopApplication);
}

FEvent* FEventLoop::takeFirstEvent() {
    FListNode* first = _events->firstNode();
    auto* event = static_cast<FEvent*>(_events->objectOfNode(first));
    event->retain();
    event->autorelease();
    _events->removeNode(first);
    return event;
}

void FEventLoop::deliverQueuedNotifications() {
    // An observer may give up the default queue: look it up for every delivery. The look at the
    // handles between two deliveries lets their events go first; after the last one the fetch
    // waits for them anyway, so looking then would only cost a second poll per wake-up.
    while (!hasQueuedEvents() && FNotificationQueue::defaultQueue()->deliverFirstNotification()) {
        if (FNotificationQueue::defaultQueue()->isEmpty()) {
            return;
        }
        wait(0);
    }
}

void FEventLoop::processEvent(FEvent* event) {
    FLoopApplication* application = gLoopApplication;
    switch (event->type()) {
    case SHUTDOWN_EVENT:
        if (application != nullptr) {
            application->requestShutdown();
        }
        return;
    case LOOP_NOTIFICATION_EVENT:
        FNotificationCenter::defaultCenter()->postNotificationName(loopNotificationName(), this);
        return;
    default:
        break;
    }
    if (application != nullptr) {
        application->willProcessEvent(event);
    }
    if (FObject* processor = event->processor()) {
        processor->processEvent(event);
    } else if (gLog != nullptr) {
        auto address = static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(event));
        gLog->log("(ASSERTION FAILED)FEventLoop::processEvent: Event has no processor (0x%lx)\n", address);
    }
    if (application != nullptr) {
        application->didProcessEvent(event);
    }
}
