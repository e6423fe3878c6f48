#include "events/FTimerQueue.h"

#include "events/FEvent.h"
#include "events/FTimer.h"
#include "foundation/FString.h"

FTimerQueue::~FTimerQueue() {
    while (_firstTimer != nullptr) {
        removeTimer(_firstTimer);
    }
}

FString* FTimerQueue::className() {
    return checkedClassName("FTimerQueue");
}

void FTimerQueue::insertTimer(FTimer* timer, double fireTime) {
    // Linking a timer twice would close the list into a ring.
    removeTimer(timer);
    FTimer** link = &_firstTimer;
    while (*link != nullptr && (*link)->_fireTime <= fireTime) {
        link = &(*link)->_nextTimer;
    }
    timer->_nextTimer = *link;
    *link = timer;
    timer->_fireTime = fireTime;
}

void FTimerQueue::removeTimer(FTimer* timer) {
    for (FTimer** link = &_firstTimer; *link != nullptr; link = &(*link)->_nextTimer) {
        if (*link == timer) {
            *link = timer->_nextTimer;
            break;
        }
    }
    // Done for a timer that was not in the list too, so insertTimer sets the fire time only after
    // calling this.
    timer->_fireTime = 0;
    timer->_nextTimer = nullptr;
}

bool FTimerQueue::containsTimer(FTimer* timer) {
    for (FTimer* walked = _firstTimer; walked != nullptr; walked = walked->_nextTimer) {
        if (walked == timer) {
            return true;
        }
    }
    return false;
}

double FTimerQueue::fireDueTimers(bool* fired) {
    if (fired != nullptr) {
        *fired = false;
    }
    while (FTimer* timer = _firstTimer) {
        double now = timerTime();
        double ahead = timer->_fireTime - now;
        if (ahead > 0) {
            return ahead;
        }
        if (fired != nullptr) {
            *fired = true;
        }
        timer->fire(now);
        removeTimer(timer);
        if (timer->_repeats && timer->_interval > 0) {
            insertTimer(timer, now + timer->_interval);
        }
    }
    return 0;
}
