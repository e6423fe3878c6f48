#include "events/FdEventLoop.h"

#include "events/FEvent.h"
#include "events/FLoopApplication.h"
#include "events/FTimer.h"
#include "events/FTimerQueue.h"
#include "foundation/FLog.h"
#include "foundation/FObjectCast.h"
#include "foundation/FString.h"
#include "platform/SystemError.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <utility>

// One registered watcher with what the current wait was set up for. Keeps FObject's class name,
// as the framework's support records do.
class FdEventLoop::FWatcherRecord : public FObject {
public:
    FWatcherRecord(FLoopWatcher* watcher, FObject* holder) { take(watcher, holder); }

    // Registers the watcher in this record, a new one or one given up before.
    void take(FLoopWatcher* newWatcher, FObject* newHolder) {
        watcher = newWatcher;
        holder = FRef<FObject>::retain(newHolder);
        removed = false;
        request = {};
        handleIndex = 0;
    }

    FLoopWatcher* watcher;
    FRef<FObject> holder;
    // Set when the watcher leaves, so that a pass that already copied the records skips it: its
    // owner may be gone.
    bool removed = false;
    // What the current wait watches for it.
    FWatchRequest request;
    std::size_t handleIndex = 0;

protected:
    ~FWatcherRecord() override = default;
};

namespace {

// The wait's length when no timer is queued, and when the first timer is due already.
constexpr double kNoTimerSeconds = 0.1;
constexpr double kDueTimerSeconds = 0.001;

FTimerQueue* applicationTimers() {
    return gLoopApplication != nullptr ? gLoopApplication->timerQueue() : nullptr;
}

// Fires the due timers, whose TIMER_EVENTs are then posted before the wait, which is then short;
// answers how long the timers let the wait last, in seconds.
double fireDueTimers(FTimerQueue* timers) {
    if (timers == nullptr || timers->firstTimer() == nullptr) {
        return kNoTimerSeconds;
    }
    bool fired = false;
    double ahead = timers->fireDueTimers(&fired);
    return fired ? kDueTimerSeconds : ahead;
}

// The time-out of the one wait in milliseconds, -1 for none. Rounded up: waking before the timer
// is due would only mean another pass.
int waitTimeout(int milliseconds, bool timerQueued, double timerSeconds) {
    if (milliseconds == 0) {
        return 0;
    }
    if (milliseconds < 0 && !timerQueued) {
        return -1;
    }
    double timerMillis = std::min(std::ceil(timerSeconds * 1000.0), double(INT_MAX));
    int timeout = static_cast<int>(timerMillis);
    return milliseconds < 0 ? timeout : std::min(milliseconds, timeout);
}

} // namespace

FdEventLoop::FdEventLoop() {
    if (!_interruptEvent.isValid() && gLog != nullptr) {
        gLog->log("(ASSERTION FAILED) FdEventLoop::wait(): CreateEvent(_interruptEvent) failed (%d)\n",
                  platform::lastSystemError());
    }
}

FdEventLoop::~FdEventLoop() = default;

FString* FdEventLoop::className() {
    return checkedClassName("FdEventLoop");
}

FdEventLoop* FdEventLoop::applicationLoop() {
    // Asked for by every handle that arms a wait.
    return objectAs<FdEventLoop>(gLoopApplication != nullptr ? gLoopApplication->eventLoop() : nullptr);
}

void FdEventLoop::releaseHandles() {
    while (!_watchers.empty()) {
        dropRecord(_watchers.back().get());
    }
}

void FdEventLoop::waitIndefinitely() {
    wait(-1);
}

void FdEventLoop::addWatcher(FLoopWatcher* watcher, FObject* holder) {
    if (watcher == nullptr || recordOf(watcher) != nullptr) {
        return;
    }
    _waitSetCurrent = false;
    // A record given up before is taken again.
    if (_spareRecords.empty()) {
        _watchers.emplace_back(new FWatcherRecord(watcher, holder));
        return;
    }
    FRef<FWatcherRecord> record = std::move(_spareRecords.back());
    _spareRecords.pop_back();
    record->take(watcher, holder);
    _watchers.push_back(std::move(record));
}

void FdEventLoop::spareRecord(FRef<FWatcherRecord> record) {
    if (_passDepth > 0) {
        _leftDuringPass.push_back(std::move(record));
        return;
    }
    // The holder goes now, as with the record's release.
    FRef<FObject> holder = std::move(record->holder);
    if (_spareRecords.size() < kSpareRecords) {
        _spareRecords.push_back(std::move(record));
    }
}

void FdEventLoop::removeWatcher(FLoopWatcher* watcher) {
    if (FWatcherRecord* record = recordOf(watcher)) {
        dropRecord(record);
    }
}

bool FdEventLoop::isWatching(FLoopWatcher* watcher) const {
    return recordOf(watcher) != nullptr;
}

std::uint32_t FdEventLoop::watcherCount() const {
    return static_cast<std::uint32_t>(_watchers.size());
}

FdEventLoop::FWatcherRecord* FdEventLoop::recordOf(FLoopWatcher* watcher) const {
    for (const FRef<FWatcherRecord>& record : _watchers) {
        if (record->watcher == watcher) {
            return record.get();
        }
    }
    return nullptr;
}

void FdEventLoop::dropRecord(FWatcherRecord* record) {
    record->removed = true;
    _waitSetCurrent = false;
    auto position = std::find_if(_watchers.begin(), _watchers.end(),
                                 [record](const FRef<FWatcherRecord>& held) { return held.get() == record; });
    if (position != _watchers.end()) {
        // Gives up the record, and with it the holder.
        FRef<FWatcherRecord> kept = std::move(*position);
        _watchers.erase(position);
        spareRecord(std::move(kept));
    }
}

void FdEventLoop::wait(int milliseconds) {
    FTimerQueue* timers = applicationTimers();
    bool timerQueued = timers != nullptr && timers->firstTimer() != nullptr;
    double timerSeconds = fireDueTimers(timers);
    std::size_t handles = collectWaitSet();
    int readySockets = _waitSet.wait(_interruptEvent, waitTimeout(milliseconds, timerQueued, timerSeconds));
    if (_waitSet.wasInterrupted()) {
        _interruptEvent.reset();
    }
    // A wake-up or a time-out alone calls no watcher.
    if (readySockets > 0 || anySignalled(handles)) {
        callReadyWatchers();
    }
}

bool FdEventLoop::anySignalled(std::size_t handles) const {
    for (std::size_t i = 0; i < handles; ++i) {
        if (_waitSet.isSignalled(i)) {
            return true;
        }
    }
    return false;
}

std::size_t FdEventLoop::collectWaitSet() {
    // Closed watchers leave the loop (which releases their holders) and are never waited on.
    bool unchanged = _waitSetCurrent;
    for (std::size_t i = 0; i < _watchers.size();) {
        FWatcherRecord* record = _watchers[i].get();
        FWatchRequest request = record->watcher->watchRequest();
        if (request.isClosed()) {
            dropRecord(record);
            unchanged = false;
            continue;
        }
        unchanged = unchanged && request == record->request;
        record->request = request;
        ++i;
    }
    // The watchers nearly always want what they wanted at the last wait: the wait set stays.
    if (unchanged) {
        return _waitedHandles;
    }
    _waitSet.clear();
    std::size_t handles = 0;
    for (const FRef<FWatcherRecord>& record : _watchers) {
        const FWatchRequest& request = record->request;
        if (request.socket >= 0 && (request.forRead || request.forWrite)) {
            _waitSet.addSocket(request.socket, request.forRead, request.forWrite);
        }
        if (request.handle != platform::kNoWaitHandle) {
            _waitSet.addHandle(request.handle);
            record->handleIndex = handles++;
        }
    }
    _waitSetCurrent = true;
    _waitedHandles = handles;
    return handles;
}

inline FWatchResult FdEventLoop::resultFor(FWatcherRecord* record, const FWatchRequest& now) const {
    // Only what the watcher still watches counts: one that closed during the pass may see its
    // descriptor's number reused.
    const FWatchRequest& waited = record->request;
    FWatchResult result;
    if (now.socket >= 0 && now.socket == waited.socket) {
        result.readable = now.forRead && waited.forRead && _waitSet.isReadable(now.socket);
        result.writable = now.forWrite && waited.forWrite && _waitSet.isWritable(now.socket);
    }
    if (now.handle != platform::kNoWaitHandle && now.handle == waited.handle) {
        result.signalled = _waitSet.isSignalled(record->handleIndex);
    }
    return result;
}

void FdEventLoop::callReadyWatchers() {
    // A copy, so that watchers may add and remove watchers (themselves included) while called.
    std::vector<FWatcherRecord*> pass = std::exchange(_sparePass, {});
    for (const FRef<FWatcherRecord>& record : _watchers) {
        pass.push_back(record.get());
    }
    ++_passDepth;
    // Until a watcher is called, nothing can have changed what the others watch.
    bool called = false;
    for (FWatcherRecord* record : pass) {
        if (record->removed) {
            continue;
        }
        FWatchResult result;
        if (!called) {
            result = resultFor(record, record->request);
        } else {
            FWatchRequest now = record->watcher->watchRequest();
            if (now.isClosed()) {
                // A watcher that closed leaves at once.
                dropRecord(record);
                continue;
            }
            result = resultFor(record, now);
        }
        if (!result.any()) {
            continue;
        }
        called = true;
        record->watcher->receivedEvent(result);
        if (!record->removed && record->watcher->watchRequest().isClosed()) {
            dropRecord(record);
        }
    }
    --_passDepth;
    pass.clear();
    _sparePass = std::move(pass);
    if (_passDepth == 0) {
        spareLeftRecords();
    }
}

void FdEventLoop::spareLeftRecords() {
    // Letting go of a holder may remove further watchers: those are spared at once.
    std::vector<FRef<FWatcherRecord>> left = std::exchange(_leftDuringPass, {});
    for (FRef<FWatcherRecord>& record : left) {
        spareRecord(std::move(record));
    }
    left.clear();
    if (_leftDuringPass.empty()) {
        _leftDuringPass = std::move(left);
    }
}
