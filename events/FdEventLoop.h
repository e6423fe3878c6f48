#pragma once

#include "events/FEventLoop.h"
#include "events/FLoopWatcher.h"
#include "foundation/FRef.h"
#include "platform/ManualResetEvent.h"
#include "platform/WaitHandle.h"
#include "platform/WaitSet.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The event loop of every framework program: waits at once for its watchers (sockets, TCP handles,
// the serial device), the next timer and a wake-up from another thread.
//
// On Windows a select thread runs select() and a cancel socket cuts it short; on POSIX the one
// wait of platform::WaitSet covers sockets and wait handles together, so there is no select
// thread, no cancel socket and no cancelSelectAndWaitForCompletion here.
class FdEventLoop : public FEventLoop {
public:
    FdEventLoop();

    FString* className() override;
    // Drops every watcher (the application calls it after run returned).
    void releaseHandles() override;
    // One pass: fire due timers, wait (-1: until something happens; 0: only look), then call
    // every watcher the wait found ready, in the order they were added.
    void wait(int milliseconds) override;
    void waitIndefinitely() override;

    // Adds a watcher; one already added keeps its place. A holder, when given, is retained until
    // the watcher leaves the loop: removed, dropped once it closed, or by releaseHandles. Without
    // one, the watcher's owner removes it before it goes.
    void addWatcher(FLoopWatcher* watcher, FObject* holder = nullptr);
    // Also from inside a pass: a removed watcher is not called any more.
    void removeWatcher(FLoopWatcher* watcher);
    bool isWatching(FLoopWatcher* watcher) const;
    std::uint32_t watcherCount() const;

    // The application's event loop when it is an FdEventLoop (the handles register there), else
    // null.
    static FdEventLoop* applicationLoop();

    // Other threads (and signal handlers) set this after a request flag to wake a waiting loop.
    platform::ManualResetEvent& interruptEvent() { return _interruptEvent; }

protected:
    ~FdEventLoop() override;

private:
    class FWatcherRecord;

    FWatcherRecord* recordOf(FLoopWatcher* watcher) const;
    void dropRecord(FWatcherRecord* record);
    // Keeps a record that left the loop for the next addWatcher; one that left during a pass once
    // the pass has ended.
    void spareRecord(FRef<FWatcherRecord> record);
    void spareLeftRecords();
    // Sets up the wait from what the watchers want; closed ones leave the loop first. Answers the
    // number of wait handles.
    std::size_t collectWaitSet();
    bool anySignalled(std::size_t handles) const;
    void callReadyWatchers();
    FWatchResult resultFor(FWatcherRecord* record, const FWatchRequest& now) const;

    // In the order they were added; each record retained.
    std::vector<FRef<FWatcherRecord>> _watchers;
    // The storage of the last wake-up's list of watchers, reused by the next one.
    std::vector<FWatcherRecord*> _sparePass;
    // While a pass runs, the records that left the loop are kept here, so that the pass's list
    // never names a freed or reused record; they are given up when the pass ends.
    int _passDepth = 0;
    std::vector<FRef<FWatcherRecord>> _leftDuringPass;
    static constexpr std::size_t kSpareRecords = 4;
    std::vector<FRef<FWatcherRecord>> _spareRecords;
    platform::ManualResetEvent _interruptEvent;
    platform::WaitSet _waitSet;
    // The wait set holds what the records' requests ask, and this many wait handles: no watcher
    // came, left or changed its request since it was filled.
    bool _waitSetCurrent = false;
    std::size_t _waitedHandles = 0;
};
