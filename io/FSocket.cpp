#include "io/FSocket.h"

#include "events/FEvent.h"
#include "events/FdEventLoop.h"
#include "foundation/FData.h"
#include "foundation/FNumber.h"
#include "foundation/FString.h"
#include "platform/Socket.h"

FSocket::FSocket(int fd, FObject* processor)
    : _fd(fd), _processor(processor), _remoteHost(FRef<FString>::retain(FString::stringWithCString(""))),
      _remotePort(new FNumber(0)) {}

FSocket::~FSocket() {
    close();
}

FString* FSocket::className() {
    return checkedClassName("FSocket");
}

bool FSocket::isEqual(FObject* other) {
    if (!isValid()) {
        return FObject::isEqual(other);
    }
    return other == this ||
           (hasClassName(other, {"FSocket"}) && isEqualToSocket(static_cast<FSocket*>(other)));
}

bool FSocket::isEqualToSocket(FSocket* other) {
    if (other == nullptr) {
        return false;
    }
    return other == this || (other->_fd == _fd && other->_processor == _processor);
}

void FSocket::readable(int, void* userData, bool, bool) {
    auto* socket = static_cast<FSocket*>(userData);
    if (FdEventLoop* loop = FdEventLoop::applicationLoop()) {
        FRef<FEvent> event(new FEvent());
        event->setType(SOCKET_NOTIFY);
        event->setProcessor(socket->_processor);
        event->setUserData(socket);
        loop->postEvent(event.get());
    }
    // One report per watchForRead.
    socket->removeWatch();
}

int FSocket::watchForRead(std::int32_t flags) {
    FdEventLoop* loop = FdEventLoop::applicationLoop();
    if (_fd < 0 || loop == nullptr) {
        return -1;
    }
    loop->addSocketWatch(_fd, &FSocket::readable, this, flags);
    return 0;
}

long FSocket::receive(FMutableData* buffer, std::uint32_t size) {
    buffer->setLength(size);
    long count = platform::receiveFrom(_fd, buffer->mutableBytes(), size);
    if (count < 0 && platform::socketWouldBlock(platform::lastSocketError())) {
        // Nothing to read yet; the connection is fine.
        buffer->setLength(0);
        return count;
    }
    count = count < 0 ? 0 : count;
    buffer->setLength(static_cast<std::uint32_t>(count));
    if (count == 0) {
        close();
    }
    return count;
}

long FSocket::send(FData* data) {
    if (_fd < 0 || data == nullptr) {
        return -1;
    }
    return platform::sendTo(_fd, data->bytes(), data->length());
}

void FSocket::removeWatch() {
    if (FdEventLoop* loop = FdEventLoop::applicationLoop()) {
        loop->removeSocketWatch(_fd);
    }
}

void FSocket::close() {
    if (_fd < 0) {
        return;
    }
    removeWatch();
    platform::closeSocket(_fd);
    _fd = -1;
}

void FSocket::forgetFileDescriptor() {
    if (_fd < 0) {
        return;
    }
    removeWatch();
    _fd = -1;
}

void FSocket::setRemoteHostAndPort(FString* host, FNumber* port) {
    _remoteHost = FRef<FString>::retain(host);
    _remotePort = FRef<FNumber>::retain(port);
}
