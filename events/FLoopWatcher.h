#pragma once

#include "platform/WaitHandle.h"

// What a watcher asks of the loop's next wait: a socket with the directions it wants, or a wait
// handle (a serial device's). A watcher that names neither has closed, and the loop drops it,
// unless it is paused: open, but wanting nothing until it asks again. A socket that wants neither
// direction stays in the loop the same way; neither is waited on.
struct FWatchRequest {
    int socket = -1;
    bool forRead = false;
    bool forWrite = false;
    bool paused = false;
    platform::WaitHandle handle = platform::kNoWaitHandle;

    bool isClosed() const { return !paused && socket < 0 && handle == platform::kNoWaitHandle; }
    bool operator==(const FWatchRequest&) const = default;
};

// What the wait found for one watcher.
struct FWatchResult {
    bool readable = false;
    bool writable = false;
    bool signalled = false;

    bool any() const { return readable || writable || signalled; }
};

// Everything FdEventLoop waits on: listening and connected sockets, TCP handles, the serial
// device. Before every wait the loop asks each watcher what it wants; after the wait it calls
// receivedEvent once for each watcher that the wait found ready. The handles (io/) implement it;
// the loop knows nothing else about them.
class FLoopWatcher {
public:
    virtual FWatchRequest watchRequest() = 0;
    virtual void receivedEvent(const FWatchResult& result) = 0;

protected:
    ~FLoopWatcher() = default;
};
