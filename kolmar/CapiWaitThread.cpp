#include "kolmar/CapiWaitThread.h"

#include "events/FEventLoop.h"
#include "kolmar/CapiApplication.h"
#include "platform/Clock.h"

CapiWaitThread::CapiWaitThread(CapiApplication& capi, platform::ManualResetEvent& loopWake)
    : _capi(capi), _loopWake(loopWake) {}

CapiWaitThread::~CapiWaitThread() {
    stop();
}

bool CapiWaitThread::start() {
    if (!_goEvent.isValid() || !_stopEvent.isValid()) {
        return false;
    }
    _stopEvent.reset();
    return _thread.start(threadEntry, this);
}

void CapiWaitThread::allowNextWait() {
    _goEvent.set();
}

void CapiWaitThread::stop() {
    if (!_thread.isStarted()) {
        return;
    }
    _stopEvent.set();
    _thread.join();
}

void CapiWaitThread::threadEntry(void* self) {
    static_cast<CapiWaitThread*>(self)->waitLoop();
}

void CapiWaitThread::waitLoop() {
    while (waitForGo()) {
        _goEvent.reset();
        if (!waitForMessage()) {
            return;
        }
        gLoopNotificationRequested = 1;
        _loopWake.set();
    }
}

// Plain event waits in slices rather than a wait set: on some platforms every wait set runs a
// thread of its own.
bool CapiWaitThread::waitForGo() {
    while (!_stopEvent.isSet()) {
        if (_goEvent.waitUntilSet(kWaitSliceMillis)) {
            return !_stopEvent.isSet();
        }
    }
    return false;
}

bool CapiWaitThread::waitForMessage() {
    while (!_stopEvent.isSet()) {
        std::int64_t start = platform::wallClockMillis();
        if (_capi.waitForMessage(kWaitSliceMillis)) {
            return true;
        }
        // A wait that fails at once (CAPI gone) must not spin: the rest of the slice passes here.
        std::int64_t left = kWaitSliceMillis - (platform::wallClockMillis() - start);
        if (left > 0) {
            _stopEvent.waitUntilSet(static_cast<int>(left));
        }
    }
    return false;
}
