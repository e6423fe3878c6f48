/*
 * Sends a status line at once when the state or the fault changes, and holds back a change of the
 * counters alone until kCounterSeconds after the last send. offer keeps only the newest status
 * held back. flush sends it once it is due, whether offer or the timer calls it.
 */
#include "app/FServiceStatus.h"

#include "events/FEvent.h"
#include "events/FTimer.h"
#include "foundation/FTime.h"

std::string ServiceStatusText::line() const {
    std::string text;
    for (const std::string* part : {&state, &counters, &fault}) {
        if (part->empty()) {
            continue;
        }
        text += text.empty() ? "" : ", ";
        text += *part;
    }
    return text;
}

FServiceStatus::FServiceStatus(Sender send)
    : _send(std::move(send)), _timer(new FTimer(this, kCounterSeconds)) {}

FServiceStatus::~FServiceStatus() {
    // The timer targets this object, so it must not fire once the object is gone.
    _timer->stop();
}

FString* FServiceStatus::className() {
    return checkedClassName("FServiceStatus");
}

void FServiceStatus::processEvent(FEvent* event) {
    if (event->type() == TIMER_EVENT && flush(timerTime())) {
        armTimer(timerTime());
    }
}

void FServiceStatus::offer(const ServiceStatusText& status, double now) {
    // _anySent lets the first offer go out even when its state and fault are empty, as they are in
    // a fresh _sent.
    bool stateChanged = !_anySent || status.state != _sent.state || status.fault != _sent.fault;
    if (stateChanged) {
        send(status, now);
        return;
    }
    if (status.counters == _sent.counters) {
        // Counters that went back to what was sent need no message any more.
        _waiting = false;
        return;
    }
    _heldBack = status;
    _waiting = true;
    if (!flush(now)) {
        return;
    }
    armTimer(now);
}

bool FServiceStatus::flush(double now) {
    if (!_waiting) {
        return false;
    }
    if (now - _lastSent >= kCounterSeconds) {
        send(_heldBack, now);
        return false;
    }
    return true;
}

void FServiceStatus::send(const ServiceStatusText& status, double now) {
    _sent = status;
    _anySent = true;
    _waiting = false;
    _lastSent = now;
    _send(status.line());
}

void FServiceStatus::armTimer(double now) {
    if (_timer->isQueued()) {
        return;
    }
    // Last sent at 10.0 and offered at 10.4, the line is due at 11.0, so the delay is 0.6.
    _timer->setDelay(dueAt() - now);
    _timer->start();
}
