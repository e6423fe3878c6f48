#pragma once

#include "foundation/FObject.h"
#include "foundation/FRef.h"

class FEventLoop;
class FTimerQueue;

// A one-shot (or repeating) expiry. While started it waits in the application's timer queue;
// when due it posts a TIMER_EVENT (processor and user data: the timer) and hands that event on
// to its target. Timers exist only while the application object does.
class FTimer : public FObject {
public:
    // Not queued until start(). Neither the loop nor the target is retained.
    FTimer(FObject* target, double seconds);

    FString* className() override;
    bool isEqual(FObject* other) override;
    // Records the firing and passes the event on to the target.
    void processEvent(FEvent* event) override;

    // Virtual slots in this order, after the ones of FObject.

    // Same target and equal delay.
    virtual bool isEqualToTimer(FTimer* other);

    // Queues the timer at timerTime() + delay, dropping an earlier expiry.
    void start();
    // Unqueues the timer and drops its expiries that were posted but not yet processed.
    void stop();
    // A queued timer is moved to timerTime() + seconds.
    void setInterval(double seconds);
    void setDelay(double seconds) { _delay = seconds; }
    // A repeating timer is queued again after every firing, interval seconds later. It needs a
    // positive interval; otherwise it fires once.
    void setRepeats(bool repeats) { _repeats = repeats; }

    FObject* userInfo() const { return _userInfo.get(); }
    void setUserInfo(FObject* userInfo) { _userInfo = FRef<FObject>::retain(userInfo); }

    FObject* target() const { return _target; }
    double interval() const { return _interval; }
    double delay() const { return _delay; }
    bool repeats() const { return _repeats; }
    // Time stamp of the last expiry processed; 0 before the first.
    double lastFired() const { return _lastFired; }
    // Whether the timer waits in the application's timer queue.
    bool isQueued();
    // Absolute fire time; meaningful only while the timer is queued.
    double fireTime() const { return _fireTime; }

protected:
    ~FTimer() override;

private:
    friend class FTimerQueue;

    // The application's timer queue, or null when there is no application or queue.
    static FTimerQueue* applicationQueue();
    // Posts a TIMER_EVENT stamped with the firing time.
    void fire(double time);

    FEventLoop* _loop;
    FObject* _target;
    double _fireTime = 0;
    FTimer* _nextTimer = nullptr;
    double _interval = 0;
    double _delay;
    bool _repeats = false;
    double _lastFired = 0;
    FRef<FObject> _userInfo;
};
