/*
 * Spaces out accept attempts after the system refuses one. A failure sets the paused flag and
 * starts the timer, whose event clears the flag but leaves the failure count, so the next failure
 * pauses longer. A successful accept zeroes the count and ends the series.
 */
#include "io/FAcceptBackOff.h"

#include "events/FEvent.h"
#include "events/FTimer.h"
#include "foundation/FLog.h"
#include "foundation/FString.h"
#include "foundation/FTime.h"
#include "platform/Socket.h"

#include <algorithm>

FAcceptBackOff::FAcceptBackOff(std::int32_t port) : _port(port) {}

FAcceptBackOff::~FAcceptBackOff() {
    // A firing already posted must not reach a back-off that is gone.
    if (_timer) {
        _timer->stop();
    }
}

FString* FAcceptBackOff::className() {
    return checkedClassName("FAcceptBackOff");
}

void FAcceptBackOff::processEvent(FEvent* event) {
    if (event != nullptr && event->type() == TIMER_EVENT) {
        _paused = false;
    }
}

void FAcceptBackOff::failed(int error) {
    // During a pause, further failures neither lengthen it nor restart the timer.
    if (platform::acceptFailedForThatConnection(error) || _paused) {
        return;
    }
    if (_failures == 0) {
        _firstFailure = timerTime();
        _pause = kFirstPause;
    } else {
        // Failures in a row pause for 1, 2, 4, 8, 16 and then 30 s, since 32 is capped.
        _pause = std::min(_pause * 2, kLongestPause);
    }
    ++_failures;
    ++_pauses;
    _paused = true;
    if (gSysLog != nullptr) {
        gSysLog->log("(WRN0130)Cannot accept a connection on TCP port %d: %s; not accepting on it for %.0f "
                     "s (%u time%s since the last accepted one)\n",
                     _port, platform::socketErrorText(error).c_str(), _pause, _failures,
                     _failures == 1 ? "" : "s");
    }
    if (!_timer) {
        _timer.reset(new FTimer(this, _pause));
    }
    _timer->setDelay(_pause);
    _timer->start();
}

void FAcceptBackOff::succeeded() {
    if (_failures == 0) {
        return;
    }
    if (gSysLog != nullptr) {
        gSysLog->log("(WRN0131)Accepting connections on TCP port %d again, after %u failed accept%s over "
                     "%.0f s\n",
                     _port, _failures, _failures == 1 ? "" : "s", timerTime() - _firstFailure);
    }
    // _pause may stay long here: the next failure finds a zero count and starts again from
    // kFirstPause.
    _failures = 0;
}
