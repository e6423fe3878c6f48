#pragma once

#include "foundation/FObject.h"
#include "foundation/FRef.h"

#include <cstdint>
#include <functional>

class CapiApplication;
class FEvent;
class FTimer;
class FWaitSource;

// Kolmar's wait for CAPI: the event loop waits on the library's handle (libcapi20's descriptor, or
// the event capi2032.dll's waiting thread sets) together with everything else and, once a message
// can be fetched, the fetch runs on the loop's thread; then the handle is armed again. No thread of
// kolmar's and no time-out: while CAPI has nothing, the loop sleeps.
//
// A library that reports messages and then cannot deliver any would wake the loop without end:
// after such a fetch the watcher leaves the loop for kPauseSeconds and comes back by a timer.
//
// States: stopped -> waiting (start) -> paused (a failed fetch) -> waiting (the timer) -> stopped.
// The owner calls stop before it lets go; the destructor does too.
class CapiWatcher : public FObject {
public:
    static constexpr double kPauseSeconds = 1.0;

    // Fetches what waits (the controller's round of Handle_CAPI_Msg); answers the last fetch's result.
    using Fetch = std::function<std::uint32_t()>;

    // capi outlives the watcher.
    CapiWatcher(CapiApplication& capi, Fetch fetch);

    // False when the library gives nothing to wait on or there is no event loop.
    bool start();
    void stop();
    bool isPaused() const { return _pause.get() != nullptr; }

    // The pause's timer.
    void processEvent(FEvent* event) override;

protected:
    ~CapiWatcher() override;

private:
    void messagesWaiting();

    CapiApplication& _capi;
    const Fetch _fetch;
    FRef<FWaitSource> _source;
    FRef<FTimer> _pause;
};
