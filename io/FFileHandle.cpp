#include "io/FFileHandle.h"

#include "events/FEvent.h"
#include "events/FNotification.h"
#include "events/FNotificationCenter.h"
#include "events/FNotificationQueue.h"
#include "events/FdEventLoop.h"
#include "foundation/FData.h"
#include "foundation/FDictionary.h"
#include "foundation/FLog.h"
#include "foundation/FNumber.h"
#include "foundation/FObjectCast.h"
#include "foundation/FString.h"
#include "platform/SystemError.h"

namespace {

// At most this much is read per completion; more arrives with the next ones.
constexpr std::size_t kReadLimit = 4096;

void logAssertion(const char* format, int code) __attribute__((format(printf, 1, 0)));

// One assertion line with the system's text for the error number in its "%s".
void logAssertion(const char* format, int code) {
    if (gLog != nullptr) {
        gLog->log(format, systemErrorText(code)->cString());
    }
}

FdEventLoop* applicationLoop() {
    return FdEventLoop::applicationLoop();
}

} // namespace

FString* systemErrorText(int code) {
    std::string description = platform::systemErrorDescription(code);
    if (description.empty()) {
        return FString::stringWithFormat("No description available (0x%x)", static_cast<unsigned>(code));
    }
    return FString::stringWithFormat("%s (0x%x)", description.c_str(), static_cast<unsigned>(code));
}

FString* FFileHandle::readCompletionNotification() {
    static FString* const name = new FString("FFileHandleReadCompletionNotification");
    return name;
}

FString* FFileHandle::notificationDataItem() {
    static FString* const key = new FString("FFileHandleNotificationDataItem");
    return key;
}

FString* FFileHandle::failureNotification() {
    static FString* const name = new FString("FFileHandleFailureNotification");
    return name;
}

FString* FFileHandle::errorItem() {
    static FString* const key = new FString("FFileHandleErrorItem");
    return key;
}

FFileHandle::FFileHandle(platform::SerialHandle nativeHandle, bool closeOnDealloc)
    : _nativeHandle(nativeHandle), _closeOnDealloc(closeOnDealloc) {}

FFileHandle::FFileHandle(platform::SerialHandle nativeHandle) : FFileHandle(nativeHandle, false) {}

FFileHandle::~FFileHandle() {
    if (_closeOnDealloc) {
        closeFile();
    }
}

platform::WaitHandle FFileHandle::waitHandle() {
    return _nativeHandle == platform::kNoSerialHandle ? platform::kNoWaitHandle
                                                      : platform::serialWaitHandle(_nativeHandle);
}

FWatchRequest FFileHandle::watchRequest() {
    if (!_armed) {
        return {.paused = _nativeHandle != platform::kNoSerialHandle};
    }
    return {.handle = waitHandle()};
}

void FFileHandle::receivedEvent(const FWatchResult& result) {
    FdEventLoop* loop = applicationLoop();
    if (!result.signalled || loop == nullptr) {
        return;
    }
    // One wait, one report: not waited on again until it asks for more. Reported from here, so
    // that the bytes reach the observer with no event queued in between. It stays in the loop,
    // paused, while the observer takes them, and leaves unless it asked again meanwhile.
    FRef<FFileHandle> self = FRef<FFileHandle>::retain(this);
    _armed = false;
    takeCompletion();
    if (!_armed) {
        loop->removeWatcher(this);
    }
}

void FFileHandle::readInBackgroundAndNotify() {
    armWait("(ASSERTION FAILED) FFileHandle::readInBackgroundAndNotify(): WaitCommEvent() failed: %s\n");
}

void FFileHandle::armWait(const char* failureFormat) {
    int error = _queueEmptied ? platform::armSerialWaitAfterShortRead(_nativeHandle)
                              : platform::armSerialWait(_nativeHandle);
    _queueEmptied = false;
    if (error != 0) {
        // Not registered: a device that is gone is not waited on again.
        logAssertion(failureFormat, error);
        reportFailure(error);
        return;
    }
    _armed = true;
    if (FdEventLoop* loop = applicationLoop()) {
        loop->addWatcher(this, this);
    }
}

void FFileHandle::processEvent(FEvent* event) {
    // A device closed while the event waited in the queue has nothing more to report.
    if (event != nullptr && event->type() == HANDLE_SIGNALLED) {
        takeCompletion();
    }
}

void FFileHandle::takeCompletion() {
    if (_nativeHandle == platform::kNoSerialHandle) {
        return;
    }
    // The end of the wait and what the driver holds are taken together: on POSIX one read.
    std::uint8_t buffer[kReadLimit];
    long got = 0;
    int error = 0;
    _eventMask = platform::takeSerialWait(_nativeHandle, buffer, kReadLimit, &got, &error);
    if (error != 0) {
        logAssertion("(ASSERTION FAILED) FFileHandle::processEvent(): WaitCommEvent() failed: %s\n", error);
        reportFailure(error);
        return;
    }
    if ((_eventMask & platform::kSerialCharactersReceived) == 0) {
        return;
    }
    if (got < 0) {
        readFailed();
    }
    // A read that did not fill the buffer took all there was: the next wait needs no look first.
    _queueEmptied = got > 0 && static_cast<std::size_t>(got) < kReadLimit;
    if (got <= 0) {
        armWait("(ASSERTION FAILED) FFileHandle::processEvent(): WaitCommEvent() failed: %s\n");
        return;
    }
    // Not armed again here: the observer asks for more once it has processed the data.
    FNotificationCenter::defaultCenter()->postNotificationName(
        readCompletionNotification(), this, completionInfo(buffer, static_cast<std::uint32_t>(got)));
}

FObject* FFileHandle::completionInfo(const std::uint8_t* bytes, std::uint32_t count) {
    // An observer may keep the user info or the bytes it was given: only what no one holds is
    // filled anew.
    if (!_completionInfo || !_completionInfo->isHeldOnce()) {
        _completionInfo.reset(new FMutableDictionary());
    }
    auto* data = objectOfExactly<FRefillableData>(_completionInfo->objectForKey(notificationDataItem()));
    if (data != nullptr && data->isHeldOnce()) {
        data->refill(bytes, count);
    } else {
        _completionInfo->setObjectForKey(FRef<FRefillableData>(new FRefillableData(bytes, count)).get(),
                                         notificationDataItem());
    }
    return _completionInfo.get();
}

FData* FFileHandle::availableData() {
    // Read into the whole buffer: it takes what is there without asking first how much that is.
    std::uint8_t buffer[kReadLimit];
    return readData(buffer, platform::readSerialPort(_nativeHandle, buffer, kReadLimit));
}

FData* FFileHandle::readData(const std::uint8_t* buffer, long got) {
    if (got < 0) {
        readFailed();
    }
    FRef<FData> data(new FData(buffer, got > 0 ? static_cast<std::uint32_t>(got) : 0));
    return data.autorelease();
}

void FFileHandle::readFailed() {
    int error = platform::lastSystemError();
    logAssertion("(ASSERTION FAILED) FFileHandle::availableData(): ReadFile() failed: %s\n", error);
    reportFailure(error);
}

void FFileHandle::writeData(FData* data) {
    if (data == nullptr || platform::writeSerialPort(_nativeHandle, data->bytes(), data->length())) {
        return;
    }
    int error = platform::lastSystemError();
    logAssertion("(ASSERTION FAILED) WriteFile() failed: %s.\n", error);
    reportFailure(error);
}

void FFileHandle::reportFailure(int error) {
    if (_failureReported) {
        return;
    }
    _failureReported = true;
    FRef<FMutableDictionary> userInfo(new FMutableDictionary());
    userInfo->setObjectForKey(FNumber::numberWithInt(error), errorItem());
    FNotificationQueue::defaultQueue()->enqueueNotification(
        FNotification::notificationWithName(failureNotification(), this, userInfo.get()));
}

void FFileHandle::closeFile() {
    if (_nativeHandle == platform::kNoSerialHandle) {
        return;
    }
    // A closed device must not stay in the wait: its descriptor number may be reused.
    if (FdEventLoop* loop = applicationLoop()) {
        loop->removeWatcher(this);
    }
    if (!platform::closeSerialPort(_nativeHandle)) {
        logAssertion("(ASSERTION FAILED) FFileHandle::closeFile(): CloseHandle(_nativeHandle) failed: %s\n",
                     platform::lastSystemError());
    }
    _nativeHandle = platform::kNoSerialHandle;
    _queueEmptied = false;
    _armed = false;
}
