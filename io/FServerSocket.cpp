#include "io/FServerSocket.h"

#include "events/FEvent.h"
#include "events/FdEventLoop.h"
#include "foundation/FLog.h"
#include "foundation/FNumber.h"
#include "foundation/FString.h"
#include "io/FAcceptBackOff.h"
#include "io/FSocket.h"
#include "platform/Socket.h"

namespace {

constexpr int kBacklog = 1;
constexpr int kTimingLevel = 10;

} // namespace

FServerSocket::FServerSocket(std::int32_t port, FObject* processor)
    : FServerSocket(port, processor, nullptr) {}

FServerSocket::FServerSocket(std::int32_t port, FObject* processor, const char* address)
    : FServerSocket(port, processor, address, kBacklog) {}

FServerSocket::FServerSocket(std::int32_t port, FObject* processor, const char* address, int backlog)
    : _port(port), _fd(platform::createStreamSocket()), _processor(FRef<FObject>::retain(processor)),
      _backOff(new FAcceptBackOff(port)) {
    if (_fd == platform::kNoSocket) {
        _error = platform::lastSocketError();
        if (gSysLog != nullptr) {
            gSysLog->log("(ERR0011)Can't open stream socket for port %d.\n", port);
        }
        return;
    }
    // Not blocking: an accept without a waiting connection fails instead of stopping the loop.
    if (!platform::bindToAddress(_fd, address, static_cast<std::uint16_t>(port)) ||
        !platform::listenOn(_fd, backlog) || !platform::setNonBlocking(_fd)) {
        _error = platform::lastSocketError();
        return;
    }
    _port = platform::boundPort(_fd);
    _backOff.reset(new FAcceptBackOff(_port));
    if (FdEventLoop* loop = FdEventLoop::applicationLoop()) {
        loop->addWatcher(this);
    }
    _failed = false;
}

FServerSocket::~FServerSocket() {
    if (_fd == platform::kNoSocket) {
        return;
    }
    if (FdEventLoop* loop = FdEventLoop::applicationLoop()) {
        // Leaves the loop before the descriptor closes, since the system may give the same number
        // to the next socket.
        loop->removeWatcher(this);
    }
    platform::closeSocket(_fd);
}

FString* FServerSocket::className() {
    return checkedClassName("FServerSocket");
}

FWatchRequest FServerSocket::watchRequest() {
    return {.socket = _fd, .forRead = !_backOff->paused()};
}

void FServerSocket::receivedEvent(const FWatchResult&) {
    // It stays watched: every wait reports a waiting connection until it is accepted.
    if (FdEventLoop* loop = FdEventLoop::applicationLoop()) {
        loop->postEvent(ACCEPT_NOTIFY, _processor.get(), this);
    }
}

FSocket* FServerSocket::accept(FObject* processor) {
    double start = currentTime();
    platform::SocketPeer peer;
    int fd = platform::acceptConnection(_fd, &peer);
    if (gLog != nullptr) {
        gLog->logAtLevel(kTimingLevel, "(FServerSocket::accept) accept() took: %f\n", currentTime() - start);
    }
    if (fd == platform::kNoSocket) {
        int error = platform::lastSocketError();
        // The connection went away between the wait and the accept: the next wait tells.
        if (!platform::socketWouldBlock(error)) {
            _backOff->failed(error);
        }
        return nullptr;
    }
    _backOff->succeeded();
    // Its sends must never stop the loop either.
    platform::setNonBlocking(fd);
    FRef<FSocket> socket(new FSocket(fd, processor));
    socket->watchForRead(0);
    socket->setRemoteHostAndPort(FString::stringWithCString(peer.address.c_str()),
                                 FNumber::numberWithInt(peer.port));
    return socket.autorelease();
}
