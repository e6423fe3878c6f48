#pragma once

#include "events/FLoopWatcher.h"
#include "foundation/FObject.h"
#include "foundation/FRef.h"

#include <cstdint>

class FAcceptBackOff;
class FSocket;

// A listening TCP socket on every local address, or on one. While it lives, every wait of the application's
// event loop that finds a connection waiting posts ACCEPT_NOTIFY (user data: the server socket)
// to the processor, which calls accept.
class FServerSocket : public FObject, public FLoopWatcher {
public:
    // Listens on the port (its low 16 bits; 0 lets the system choose). The processor is retained.
    FServerSocket(std::int32_t port, FObject* processor);
    // Listens on one local dotted IPv4 address only (null: every address).
    FServerSocket(std::int32_t port, FObject* processor, const char* address);
    // With room for backlog connections that wait to be accepted (the CSTA port keeps one: it
    // serves one client at a time); the system drops further ones until the program accepts.
    FServerSocket(std::int32_t port, FObject* processor, const char* address, int backlog);

    FString* className() override;

    // Set until the socket listens.
    bool failed() const { return _failed; }
    // The system's error number of the call that kept it from listening; 0 while it listens.
    int error() const { return _error; }
    // The port it listens on: the system's choice when it was constructed with 0.
    std::int32_t port() const { return _port; }
    // The listener's pauses after failed accepts.
    const FAcceptBackOff& backOff() const { return *_backOff; }
    // The waiting connection as a non-blocking socket for the processor, already watched for
    // reading; null when none could be accepted. A failure for want of descriptors or memory
    // pauses the listener (FAcceptBackOff). Autoreleased.
    FSocket* accept(FObject* processor);

    // Watched for reading while it listens and is not paused; a waiting connection posts
    // ACCEPT_NOTIFY.
    FWatchRequest watchRequest() override;
    void receivedEvent(const FWatchResult& result) override;

protected:
    ~FServerSocket() override;

private:
    std::int32_t _port;
    bool _failed = true;
    int _error = 0;
    int _fd;
    FRef<FObject> _processor;
    FRef<FAcceptBackOff> _backOff;
};
