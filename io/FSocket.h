#pragma once

#include "events/FLoopWatcher.h"
#include "foundation/FObject.h"
#include "foundation/FRef.h"

#include <cstdint>

class FData;
class FMutableData;
class FNumber;

// A connected TCP socket that announces readable data: after watchForRead the application's
// event loop posts one SOCKET_NOTIFY (user data: the socket) to the processor, which then
// receives and sends itself. sendQueued never waits: what the peer does not take at once waits in
// a bounded queue and leaves as the socket becomes writable.
class FSocket : public FObject, public FLoopWatcher {
public:
    // The processor is not retained; it owns the socket.
    FSocket(int fd, FObject* processor);

    FString* className() override;
    // Another FSocket with the same descriptor and processor.
    bool isEqual(FObject* other) override;

    // Virtual slots in this order, after the ones of FObject.

    // Gives up the descriptor without closing it.
    virtual void forgetFileDescriptor();
    virtual bool isEqualToSocket(FSocket* other);

    // One report of readable data. 0, or -1 without a descriptor.
    int watchForRead(std::int32_t flags);
    // Up to size bytes into the buffer, whose length becomes the count. 0 at the end of the
    // stream or on an error, and the socket is closed; negative when nothing is there yet.
    long receive(FMutableData* buffer, std::uint32_t size);
    // One send of all the bytes; a partial send is the caller's concern. -1 without a descriptor.
    long send(FData* data);
    // Sends what it can now and queues the rest behind what already waits. False, with nothing
    // queued, when the queue would then hold more than capacity bytes. A peer that has gone makes
    // the queue empty; its next read reports the end.
    bool sendQueued(FData* data, std::uint32_t capacity);
    // Bytes waiting to be sent.
    std::uint32_t queuedLength() const;
    // Drops the queue and closes.
    void close();

    void setRemoteHostAndPort(FString* host, FNumber* port);
    // Dotted address, empty until set.
    FString* remoteHost() const { return _remoteHost.get(); }
    FNumber* remotePort() const { return _remotePort.get(); }
    int fd() const { return _fd; }
    FObject* processor() const { return _processor; }

    // Watched while a read report or room to write the queue is wanted.
    FWatchRequest watchRequest() override;
    void receivedEvent(const FWatchResult& result) override;

protected:
    ~FSocket() override;

private:
    void removeWatch();
    // In the loop from the first want until the descriptor goes; each wait watches for what is
    // wanted then (a read report, room to write the queue), and for nothing in between.
    void updateWatch();
    // Sends from the front of the queue until the peer takes no more.
    void sendFromQueue();
    // No read report and nothing to send any more: the descriptor is going.
    void forgetWants();

    int _fd;
    FObject* _processor;
    FRef<FString> _remoteHost;
    FRef<FNumber> _remotePort;
    bool _readWanted = false;
    FRef<FMutableData> _writeQueue;
};
