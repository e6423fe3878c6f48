#include "events/FdEventLoop.h"

#include "app/FLog.h"
#include "events/FEvent.h"
#include "events/FLoopApplication.h"
#include "events/FTimer.h"
#include "events/FTimerQueue.h"
#include "foundation/FArray.h"
#include "foundation/FList.h"
#include "foundation/FString.h"
#include "io/FileHandle.h"
#include "platform/SystemError.h"

#include <algorithm>
#include <climits>
#include <cmath>

FMutableArray* gFileHandles = new FMutableArray();

// One watched descriptor. Keeps FObject's class name, as the framework's support records do.
class FdEventLoop::FSocketWatch : public FObject {
public:
    FSocketWatch(int fd, FSocketWatchCallback callback, void* userData, std::int32_t flags)
        : fd(fd), callback(callback), userData(userData), flags(flags) {}

    const int fd;
    const FSocketWatchCallback callback;
    void* const userData;
    const std::int32_t flags;
    // Set when the watch is removed, so that a pass that already copied the watches skips it:
    // its owner may be gone.
    bool removed = false;

protected:
    ~FSocketWatch() override = default;
};

namespace {

// The wait's length when no timer is queued, and when the first timer is due already.
constexpr double kNoTimerSeconds = 0.1;
constexpr double kDueTimerSeconds = 0.001;

FTimerQueue* applicationTimers() {
    return gLoopApplication != nullptr ? gLoopApplication->timerQueue() : nullptr;
}

// How long the timers let the wait last, in seconds.
double timerWaitSeconds(FTimerQueue* timers) {
    FTimer* first = timers != nullptr ? timers->firstTimer() : nullptr;
    if (first == nullptr) {
        return kNoTimerSeconds;
    }
    double ahead = first->fireTime() - timerTime();
    return ahead > 0 ? ahead : kDueTimerSeconds;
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

// Position of this very object (not of an equal one), or -1.
std::int64_t indexOfIdentical(FArray* array, FObject* object) {
    for (std::uint32_t i = 0; i < array->count(); ++i) {
        if (array->objectAtIndex(i) == object) {
            return i;
        }
    }
    return -1;
}

void dropHandle(FObject* handle) {
    std::int64_t index = indexOfIdentical(gFileHandles, handle);
    if (index >= 0) {
        gFileHandles->removeObjectAtIndex(static_cast<std::uint32_t>(index));
    }
}

} // namespace

FdEventLoop::FdEventLoop() : _socketWatches(new FMutableArray()) {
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
    return gLoopApplication != nullptr ? dynamic_cast<FdEventLoop*>(gLoopApplication->eventLoop()) : nullptr;
}

void FdEventLoop::releaseHandles() {
    gFileHandles->removeAllObjects();
}

void FdEventLoop::waitIndefinitely() {
    wait(-1);
}

void FdEventLoop::addSocketWatch(int fd, FSocketWatchCallback callback, void* userData, std::int32_t flags) {
    // A socket renews its watch after every report: the same watch again stays as it is.
    FSocketWatch* current = watchOf(fd);
    if (current != nullptr && current->callback == callback && current->userData == userData &&
        current->flags == flags) {
        return;
    }
    removeSocketWatch(fd);
    FRef<FSocketWatch> watch(new FSocketWatch(fd, callback, userData, flags));
    _socketWatches->addObject(watch.get());
}

FdEventLoop::FSocketWatch* FdEventLoop::watchOf(int fd) {
    for (std::uint32_t i = 0; i < _socketWatches->count(); ++i) {
        auto* watch = static_cast<FSocketWatch*>(_socketWatches->objectAtIndex(i));
        if (watch->fd == fd) {
            return watch;
        }
    }
    return nullptr;
}

void FdEventLoop::removeSocketWatch(int fd) {
    FSocketWatch* watch = watchOf(fd);
    if (watch == nullptr) {
        return;
    }
    watch->removed = true;
    _socketWatches->removeObjectAtIndex(
        static_cast<std::uint32_t>(indexOfIdentical(_socketWatches.get(), watch)));
}

void FdEventLoop::wait(int milliseconds) {
    FTimerQueue* timers = applicationTimers();
    bool timerQueued = timers != nullptr && timers->firstTimer() != nullptr;
    double timerSeconds = timerWaitSeconds(timers);
    // Due timers post their TIMER_EVENTs before the wait, which is then short.
    if (timers != nullptr) {
        timers->fireDueTimers();
    }
    collectWaitSet();
    int ready = _waitSet.wait(_interruptEvent, waitTimeout(milliseconds, timerQueued, timerSeconds));
    if (_waitSet.wasInterrupted()) {
        _interruptEvent.reset();
    }
    postSignalledSources();
    _waitingSources.clear();
    if (ready <= 0) {
        return;
    }
    callReadyWatches();
    callFileHandles();
}

void FdEventLoop::collectWaitSet() {
    _waitSet.clear();
    for (std::uint32_t i = 0; i < _socketWatches->count(); ++i) {
        auto* watch = static_cast<FSocketWatch*>(_socketWatches->objectAtIndex(i));
        _waitSet.addSocket(watch->fd, true, (watch->flags & kSocketWatchForWrite) != 0);
    }
    // Closed handles leave the list (which releases them) and are never waited on.
    for (std::uint32_t i = 0; i < gFileHandles->count();) {
        auto* handle = static_cast<FileHandle*>(gFileHandles->objectAtIndex(i));
        if (handle->fd() < 0) {
            gFileHandles->removeObjectAtIndex(i);
            continue;
        }
        _waitSet.addSocket(handle->fd(), handle->isSelectRead(), handle->isSelectWrite());
        ++i;
    }
    _waitingSources.clear();
    FList* sources = this->sources();
    for (FListNode* position = sources->firstNode(); position != nullptr;) {
        FObject* source = sources->nextObject(position);
        auto* waitable = dynamic_cast<FWaitSource*>(source);
        if (waitable != nullptr && waitable->waitHandle() != platform::kNoWaitHandle) {
            _waitSet.addHandle(waitable->waitHandle());
            _waitingSources.push_back(source);
        }
    }
}

void FdEventLoop::postSignalledSources() {
    // A signalled source gets one event and leaves the list until it registers again.
    for (std::size_t i = 0; i < _waitingSources.size(); ++i) {
        if (!_waitSet.isSignalled(i)) {
            continue;
        }
        FObject* source = _waitingSources[i];
        FRef<FEvent> event(new FEvent());
        event->setType(HANDLE_SIGNALLED);
        event->setProcessor(source);
        postEvent(event.get());
        removeSource(source);
    }
}

void FdEventLoop::callReadyWatches() {
    // A copy, so that callbacks may add and remove watches (their own included).
    FRef<FMutableArray> watches(new FMutableArray());
    watches->addObjectsFromArray(_socketWatches.get());
    for (std::uint32_t i = 0; i < watches->count(); ++i) {
        auto* watch = static_cast<FSocketWatch*>(watches->objectAtIndex(i));
        bool readable = _waitSet.isReadable(watch->fd);
        bool writable = _waitSet.isWritable(watch->fd);
        if (!watch->removed && (readable || writable)) {
            watch->callback(watch->fd, watch->userData, writable, readable);
        }
    }
}

void FdEventLoop::callFileHandles() {
    // Every handle hears after a wait that reported anything, also with both flags false.
    for (std::uint32_t i = 0; i < gFileHandles->count();) {
        FRef<FileHandle> handle =
            FRef<FileHandle>::retain(static_cast<FileHandle*>(gFileHandles->objectAtIndex(i)));
        int fd = handle->fd();
        handle->handleSelect(fd, _waitSet.isWritable(fd), _waitSet.isReadable(fd));
        if (handle->fd() < 0) {
            dropHandle(handle.get());
        } else {
            ++i;
        }
    }
}
