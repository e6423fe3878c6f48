#pragma once

#include "foundation/FObject.h"

class FTimer;

// The application's started timers, ordered by fire time. The list runs through the timers
// themselves and holds no references: a timer leaves it before it is destroyed.
class FTimerQueue : public FObject {
public:
    FTimerQueue() = default;

    FString* className() override;

    // Timers with equal fire times stay in insertion order. A timer already queued is moved.
    void insertTimer(FTimer* timer, double fireTime);
    void removeTimer(FTimer* timer);
    bool containsTimer(FTimer* timer);
    FTimer* firstTimer() const { return _firstTimer; }
    // Fires every due timer; answers the seconds until the next one is due, 0 when none is queued.
    // fired, when given, tells whether any was due.
    double fireDueTimers(bool* fired = nullptr);

protected:
    ~FTimerQueue() override;

private:
    FTimer* _firstTimer = nullptr;
};
