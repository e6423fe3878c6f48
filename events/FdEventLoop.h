#pragma once

#include "events/FEventLoop.h"
#include "foundation/FRef.h"
#include "platform/ManualResetEvent.h"
#include "platform/WaitHandle.h"
#include "platform/WaitSet.h"

#include <cstdint>
#include <vector>

class FMutableArray;

// Called by FdEventLoop::wait for a watched descriptor that is ready.
using FSocketWatchCallback = void (*)(int fd, void* userData, bool writable, bool readable);

// Watch flag: select the descriptor for writing too.
inline constexpr std::int32_t kSocketWatchForWrite = 1;

// A framework object the loop waits on (the serial port handle). Registered with addSource; when
// its handle is signalled the loop posts it one HANDLE_SIGNALLED event and drops it from the
// source list until it registers again.
class FWaitSource {
public:
    virtual platform::WaitHandle waitHandle() = 0;

protected:
    ~FWaitSource() = default;
};

// The registered TCP handles (FileHandle objects), each retained by the list. Before every wait
// the loop asks each what to select for, afterwards it tells each what happened; a handle whose
// fd has become negative is dropped.
extern FMutableArray* gFileHandles;

// The event loop of every framework program: waits at once for socket watches, the TCP handles of
// gFileHandles, the wait sources, the next timer and a wake-up from another thread.
//
// On Windows a select thread runs select() and a cancel socket cuts it short; on POSIX the one
// poll() of platform::WaitSet covers sockets and wait handles together, so there is no select
// thread, no cancel socket and no cancelSelectAndWaitForCompletion here.
class FdEventLoop : public FEventLoop {
public:
    FdEventLoop();

    FString* className() override;
    // Empties gFileHandles (the application calls it after run returned).
    void releaseHandles() override;
    // One pass: fire due timers, wait (-1: until something happens; 0: only look), then post
    // HANDLE_SIGNALLED to signalled sources and call back ready watches and handles.
    void wait(int milliseconds) override;
    void waitIndefinitely() override;

    // A descriptor has at most one watch: a new one replaces the old. The user data is not retained.
    void addSocketWatch(int fd, FSocketWatchCallback callback, void* userData, std::int32_t flags);
    void removeSocketWatch(int fd);

    // The application's event loop when it is an FdEventLoop (sockets register their watches
    // there), else null.
    static FdEventLoop* applicationLoop();

    // Other threads (and signal handlers) set this after a request flag to wake a waiting loop.
    platform::ManualResetEvent& interruptEvent() { return _interruptEvent; }

protected:
    ~FdEventLoop() override;

private:
    class FSocketWatch;

    FSocketWatch* watchOf(int fd);
    // Sets up the wait: watches, live TCP handles and wait sources.
    void collectWaitSet();
    void postSignalledSources();
    void callReadyWatches();
    void callFileHandles();

    FRef<FMutableArray> _socketWatches;
    platform::ManualResetEvent _interruptEvent;
    platform::WaitSet _waitSet;
    // The sources of the current wait, in the order of their handles in the wait set.
    std::vector<FObject*> _waitingSources;
};
