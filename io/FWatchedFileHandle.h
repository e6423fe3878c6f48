#pragma once

#include "io/FileHandle.h"

// A descriptor that someone else owns (a loadable module's pipe or socket), watched through the
// event loop. Each readiness it was asked for posts one SOCKET_NOTIFY to the processor with the
// handle itself as user data; it never reads, writes or closes the descriptor.
class FWatchedFileHandle : public FileHandle {
public:
    // A negative descriptor gives a handle that refuses to watch.
    FWatchedFileHandle(int fd, FObject* processor);

    // Virtual slots in this order, after the ones of FileHandle.

    // One report of readability (writability): 0, or -3 without a descriptor.
    virtual int watchForRead();
    virtual int watchForWrite();
    virtual void setUserInfo(FObject* userInfo);
    virtual FObject* userInfo();

    void handleReadable() override;
    void handleWritable() override;

protected:
    ~FWatchedFileHandle() override = default;

private:
    FRef<FObject> _userInfo;
};
