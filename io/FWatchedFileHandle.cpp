/*
 * Passes readiness of a borrowed descriptor on to the processor and leaves all reading and writing
 * to it. The base class does the registration; the two handlers replace its buffered input and
 * output.
 */
#include "io/FWatchedFileHandle.h"

#include "events/FEvent.h"

FWatchedFileHandle::FWatchedFileHandle(int fd, FObject* processor) : FileHandle(processor) {
    if (fd >= 0) {
        adoptDescriptor(fd);
        // The owner keeps the descriptor.
        setCloseOnDealloc(false);
    }
}

int FWatchedFileHandle::watchForRead() {
    return readInBackgroundAndNotify();
}

int FWatchedFileHandle::watchForWrite() {
    return writeInBackground();
}

void FWatchedFileHandle::setUserInfo(FObject* userInfo) {
    _userInfo = FRef<FObject>::retain(userInfo);
}

FObject* FWatchedFileHandle::userInfo() {
    return _userInfo.get();
}

void FWatchedFileHandle::handleReadable() {
    // Clearing the wish makes this one report per watchForRead call.
    _isSelectRead = false;
    postEventToProcessor(SOCKET_NOTIFY, this);
}

void FWatchedFileHandle::handleWritable() {
    _isSelectWrite = false;
    postEventToProcessor(SOCKET_NOTIFY, this);
}
