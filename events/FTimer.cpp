/*
 * Turns an expiry into an event: the timer queue calls fire(), which posts a TIMER_EVENT to the
 * loop, and processEvent() later passes that event to the target. An expiry can therefore wait in
 * two places, first the queue and then the loop, and stop() clears both. The queue is looked up at
 * each use, while the loop is the one found at construction.
 */
#include "events/FTimer.h"

#include "events/FEvent.h"
#include "events/FEventLoop.h"
#include "events/FLoopApplication.h"
#include "events/FTimerQueue.h"
#include "foundation/FString.h"

// Delay and interval both start as the given seconds: with 2, a repeating timer first fires 2
// seconds after start() and then about every 2 seconds.
FTimer::FTimer(FObject* target, double seconds)
    : _loop(gLoopApplication != nullptr ? gLoopApplication->eventLoop() : nullptr), _target(target),
      _delay(seconds) {
    setInterval(seconds);
}

FTimer::~FTimer() {
    // No expiry can still be queued: every queued event holds a reference to its timer.
    if (FTimerQueue* queue = applicationQueue()) {
        queue->removeTimer(this);
    }
}

FTimerQueue* FTimer::applicationQueue() {
    return gLoopApplication != nullptr ? gLoopApplication->timerQueue() : nullptr;
}

FString* FTimer::className() {
    return checkedClassName("FTimer");
}

bool FTimer::isEqual(FObject* other) {
    if (!isValid()) {
        return FObject::isEqual(other);
    }
    return other == this || (hasClassName(other, {"FTimer"}) && isEqualToTimer(static_cast<FTimer*>(other)));
}

bool FTimer::isEqualToTimer(FTimer* other) {
    if (other == nullptr) {
        return false;
    }
    return other == this || (other->_target == _target && other->_delay == _delay);
}

void FTimer::processEvent(FEvent* event) {
    // Set before the target is called, so that the target already sees this firing in lastFired().
    _lastFired = event->timeStamp();
    if (_target != nullptr) {
        _target->processEvent(event);
    }
}

void FTimer::start() {
    stop();
    if (FTimerQueue* queue = applicationQueue()) {
        queue->insertTimer(this, timerTime() + _delay);
    }
}

void FTimer::stop() {
    FTimerQueue* queue = applicationQueue();
    if (queue == nullptr) {
        return;
    }
    queue->removeTimer(this);
    // An expiry already posted is out of the timer queue's reach and would still get to the
    // target.
    if (_loop != nullptr) {
        _loop->removeMatchingEvents(this, TIMER_EVENT, this);
    }
}

void FTimer::setInterval(double seconds) {
    _interval = seconds;
    // Asked before stop(), which unqueues the timer. True also proves that applicationQueue() is
    // not null.
    if (isQueued()) {
        stop();
        applicationQueue()->insertTimer(this, timerTime() + seconds);
    }
}

bool FTimer::isQueued() {
    FTimerQueue* queue = applicationQueue();
    return queue != nullptr && queue->containsTimer(this);
}

void FTimer::fire(double time) {
    if (_loop == nullptr) {
        return;
    }
    FRef<FEvent> event(new FEvent(time));
    event->setType(TIMER_EVENT);
    event->setProcessor(this);
    event->setUserData(this);
    _loop->postEvent(event.get());
}
