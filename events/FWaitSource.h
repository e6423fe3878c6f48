#pragma once

#include "events/FLoopWatcher.h"
#include "foundation/FObject.h"
#include "platform/WaitHandle.h"

#include <functional>

class FEvent;

// A wait handle the application's loop waits on together with everything else, and what to do
// when it is signalled: a descriptor that becomes readable, an event another thread (or a signal
// handler) sets. No thread and no time-out: while nothing happens, the loop sleeps.
//
// States: stopped -> waiting (start) -> signalled (the loop found the handle signalled: the source
// leaves the loop and posts itself one HANDLE_SIGNALLED) -> waiting again once the action has run
// on the loop's thread. stop from any state drops the pending event; the action of a stopped
// source never runs. While waiting, the loop holds the source; its owner calls stop before it
// lets go.
class FWaitSource : public FObject, public FLoopWatcher {
public:
    using Action = std::function<void()>;

    FWaitSource(platform::WaitHandle handle, Action action);

    // Waits on the handle from now on; false without a handle or without the application's loop.
    bool start();
    void stop();
    bool isStarted() const { return _state != State::stopped; }

    FWatchRequest watchRequest() override;
    void receivedEvent(const FWatchResult& result) override;
    // HANDLE_SIGNALLED: runs the action, then waits again (unless the action stopped the source).
    void processEvent(FEvent* event) override;

protected:
    ~FWaitSource() override;

private:
    enum class State { stopped, waiting, signalled };

    const platform::WaitHandle _handle;
    const Action _action;
    State _state = State::stopped;
};
