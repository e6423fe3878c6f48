#include "events/FWaitSource.h"

#include "events/FEvent.h"
#include "events/FdEventLoop.h"
#include "foundation/FRef.h"

#include <utility>

FWaitSource::FWaitSource(platform::WaitHandle handle, Action action)
    : _handle(handle), _action(std::move(action)) {}

FWaitSource::~FWaitSource() = default;

bool FWaitSource::start() {
    FdEventLoop* loop = FdEventLoop::applicationLoop();
    if (_handle == platform::kNoWaitHandle || loop == nullptr) {
        return false;
    }
    if (_state == State::stopped) {
        _state = State::waiting;
        loop->addWatcher(this, this);
    }
    return true;
}

void FWaitSource::stop() {
    FRef<FWaitSource> self = FRef<FWaitSource>::retain(this);
    State was = std::exchange(_state, State::stopped);
    FdEventLoop* loop = FdEventLoop::applicationLoop();
    if (loop == nullptr) {
        return;
    }
    if (was == State::waiting) {
        loop->removeWatcher(this);
    } else if (was == State::signalled) {
        loop->removeMatchingEvents(this, HANDLE_SIGNALLED, nullptr);
    }
}

FWatchRequest FWaitSource::watchRequest() {
    return {.handle = _state == State::waiting ? _handle : platform::kNoWaitHandle};
}

void FWaitSource::receivedEvent(const FWatchResult& result) {
    FdEventLoop* loop = FdEventLoop::applicationLoop();
    if (!result.signalled || _state != State::waiting || loop == nullptr) {
        return;
    }
    // One wait, one event: the handle stays signalled until the action has taken what it reports.
    FRef<FWaitSource> self = FRef<FWaitSource>::retain(this);
    _state = State::signalled;
    loop->removeWatcher(this);
    loop->postEvent(HANDLE_SIGNALLED, this);
}

void FWaitSource::processEvent(FEvent* event) {
    if (event == nullptr || event->type() != HANDLE_SIGNALLED || _state != State::signalled) {
        return;
    }
    FRef<FWaitSource> self = FRef<FWaitSource>::retain(this);
    _state = State::waiting;
    _action();
    FdEventLoop* loop = FdEventLoop::applicationLoop();
    if (_state == State::waiting && loop != nullptr) {
        loop->addWatcher(this, this);
    }
}
