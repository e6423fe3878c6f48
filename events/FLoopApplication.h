#pragma once

#include "foundation/FObject.h"

class FEvent;
class FEventLoop;
class FTimerQueue;

// What the event loop and the timers need of the application object. FApplication is the
// production implementer; tests supply a small one of their own.
class FLoopApplication : public FObject {
public:
    // Makes this object the current application.
    FLoopApplication();
    // Forgets this object as the current application when it still is.
    ~FLoopApplication() override;

    // Processing of SHUTDOWN_EVENT: the program is to end.
    virtual void requestShutdown() = 0;
    // Called by the loop around the dispatch of every ordinary event.
    virtual void willProcessEvent(FEvent* event) = 0;
    virtual void didProcessEvent(FEvent* event) = 0;
    // The program's one timer queue; null once it has been released.
    virtual FTimerQueue* timerQueue() = 0;
    // The loop new timers post their events to.
    virtual FEventLoop* eventLoop() = 0;
};

// The current application object, or null when none exists.
inline FLoopApplication* gLoopApplication = nullptr;

inline FLoopApplication::FLoopApplication() {
    gLoopApplication = this;
}

inline FLoopApplication::~FLoopApplication() {
    if (gLoopApplication == this) {
        gLoopApplication = nullptr;
    }
}
