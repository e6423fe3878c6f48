#include "kolmar/CapiWatcher.h"

#include "events/FEvent.h"
#include "events/FTimer.h"
#include "events/FWaitSource.h"
#include "kolmar/CapiApplication.h"

#include <utility>

CapiWatcher::CapiWatcher(CapiApplication& capi, Fetch fetch) : _capi(capi), _fetch(std::move(fetch)) {}

CapiWatcher::~CapiWatcher() {
    stop();
}

bool CapiWatcher::start() {
    if (!_source) {
        platform::WaitHandle handle = _capi.messageWaitHandle();
        if (handle == platform::kNoWaitHandle) {
            return false;
        }
        _source = FRef<FWaitSource>(new FWaitSource(handle, [this] { messagesWaiting(); }));
    }
    _capi.armMessageWait();
    return _source->start();
}

void CapiWatcher::stop() {
    if (_pause) {
        _pause->stop();
        _pause.reset();
    }
    if (_source) {
        _source->stop();
    }
}

void CapiWatcher::messagesWaiting() {
    if (isCapiFetchFailure(_fetch())) {
        // The failure's line has been written; looking again at once would only repeat it.
        _source->stop();
        _pause = FRef<FTimer>(new FTimer(this, kPauseSeconds));
        _pause->start();
        return;
    }
    _capi.armMessageWait();
}

void CapiWatcher::processEvent(FEvent* event) {
    if (event == nullptr || event->type() != TIMER_EVENT || !_pause || event->userData() != _pause.get()) {
        return;
    }
    _pause.reset();
    start();
}
