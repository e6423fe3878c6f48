#pragma once

#include "platform/ManualResetEvent.h"
#include "platform/Thread.h"

class CapiApplication;

// The thread that waits for CAPI on behalf of the event loop. It waits for goEvent (the loop's
// permission), resets it, waits until CAPI holds a message for the application, then sets the
// loop's notification flag and wakes the loop, whose "EventLoopNotification" reaches the
// controller. The controller fetches the messages and sets goEvent again, so the thread never
// reports what the loop is about to fetch and never waits while the loop works on CAPI.
//
// The CAPI wait runs in slices, so that stop() is noticed within one slice; stop() joins the thread.
// Nothing but the two events and the loop's flag is shared between the threads.
class CapiWaitThread {
public:
    static constexpr int kWaitSliceMillis = 100;

    // capi: the registered application, whose waitForMessage is all the thread calls; loopWake: the
    // event that wakes the event loop (both must outlive the thread).
    CapiWaitThread(CapiApplication& capi, platform::ManualResetEvent& loopWake);
    ~CapiWaitThread();
    CapiWaitThread(const CapiWaitThread&) = delete;
    CapiWaitThread& operator=(const CapiWaitThread&) = delete;

    // False when the events could not be made or the thread could not start.
    bool start();
    // goEvent: the thread may run its next wait.
    void allowNextWait();
    // Ends the thread and waits until it has ended; nothing when it is not running.
    void stop();

private:
    static void threadEntry(void* self);
    void waitLoop();
    // Waits for goEvent; false when stop was asked first.
    bool waitForGo();
    // Waits for a CAPI message; false when stop was asked first.
    bool waitForMessage();

    CapiApplication& _capi;
    platform::ManualResetEvent& _loopWake;
    platform::ManualResetEvent _goEvent;
    platform::ManualResetEvent _stopEvent;
    platform::Thread _thread;
};
