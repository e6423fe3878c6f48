#pragma once

#include "foundation/FObject.h"
#include "foundation/FRef.h"

#include <cstdint>

class FData;
class FMutableData;
class FNumber;

// A connected TCP socket that announces readable data: after watchForRead the application's
// event loop posts one SOCKET_NOTIFY (user data: the socket) to the processor, which then
// receives and sends itself.
class FSocket : public FObject {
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
    void close();

    void setRemoteHostAndPort(FString* host, FNumber* port);
    // Dotted address, empty until set.
    FString* remoteHost() const { return _remoteHost.get(); }
    FNumber* remotePort() const { return _remotePort.get(); }
    int fd() const { return _fd; }
    FObject* processor() const { return _processor; }

protected:
    ~FSocket() override;

private:
    static void readable(int fd, void* userData, bool writable, bool readable);
    void removeWatch();

    int _fd;
    FObject* _processor;
    FRef<FString> _remoteHost;
    FRef<FNumber> _remotePort;
};
