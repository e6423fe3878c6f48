#pragma once

#include "events/FLoopWatcher.h"
#include "foundation/FObject.h"
#include "foundation/FRef.h"
#include "platform/SerialPort.h"

class FData;
class FMutableDictionary;

// The system's text for an error number in the form "%s (0x%x)", or "No description available
// (0x%x)" when the system has none. Autoreleased.
FString* systemErrorText(int code);

// An open serial device under the event loop. readInBackgroundAndNotify registers it as a watcher
// of the device's wait handle; once signalled it is not waited on (one wait, one event) and, when
// characters arrived, reads what the driver holds and posts "FFileHandleReadCompletionNotification"
// (user info: "FFileHandleNotificationDataItem" with the bytes) straight from the watcher's call.
// A HANDLE_SIGNALLED event given to processEvent does the same. The observer asks again with
// readInBackgroundAndNotify once it has used the data.
//
// A device that hung up or failed is reported once with the WaitCommEvent assertion line and is
// not waited on again, so it can never make the loop spin. The first failure of a wait, a read or a
// write is also queued as "FFileHandleFailureNotification" (user info: "FFileHandleErrorItem" with
// the error number), delivered later by the loop, so that the owner can give the device up.
class FFileHandle : public FObject, public FLoopWatcher {
public:
    // initWithNativeHandleCloseOnDealloc: closeOnDealloc closes the device on release.
    FFileHandle(platform::SerialHandle nativeHandle, bool closeOnDealloc);
    // initWithNativeHandle: the owner closes the device with closeFile.
    explicit FFileHandle(platform::SerialHandle nativeHandle);

    // The names and keys of the notifications, made once: a registration with them is matched by
    // identity, with no comparison of their text.
    static FString* readCompletionNotification();
    static FString* notificationDataItem();
    static FString* failureNotification();
    static FString* errorItem();

    // A HANDLE_SIGNALLED event: characters arrived (or the device failed).
    void processEvent(FEvent* event) override;

    void readInBackgroundAndNotify();
    // What the driver holds, at most 4096 bytes; possibly empty. Autoreleased.
    FData* availableData();
    // Writes every byte, waiting for the device; a failure is logged and the bytes are lost.
    void writeData(FData* data);
    // Closes the device (once) and stops waiting on it.
    void closeFile();

    platform::WaitHandle waitHandle();
    FWatchRequest watchRequest() override;
    void receivedEvent(const FWatchResult& result) override;
    platform::SerialHandle nativeHandle() const { return _nativeHandle; }

protected:
    ~FFileHandle() override;

private:
    // The wait ended: reads what is there and reports it, or waits again.
    void takeCompletion();
    // The user info for a read completion of the bytes; the last one, refilled, when no one kept it.
    FObject* completionInfo(const std::uint8_t* bytes, std::uint32_t count);
    // Waits for characters again; a device that failed gets the line with its error instead.
    void armWait(const char* failureFormat);
    // The bytes of a read that gave `got` (a failure, -1, is logged and reported). Autoreleased.
    FData* readData(const std::uint8_t* buffer, long got);
    // A read failed: logged and reported.
    void readFailed();
    // Queues the failure notification, once per handle.
    void reportFailure(int error);

    platform::SerialHandle _nativeHandle;
    unsigned _eventMask = 0;
    bool _closeOnDealloc;
    bool _failureReported = false;
    // The last read took all the driver held, so arming again may skip looking at the device.
    bool _queueEmptied = false;
    // A wait is armed: the loop waits on the device for it.
    bool _armed = false;
    FRef<FMutableDictionary> _completionInfo;
};
