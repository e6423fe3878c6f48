#include "io/FSocket.h"

#include "events/FEvent.h"
#include "events/FdEventLoop.h"
#include "foundation/FData.h"
#include "foundation/FNumber.h"
#include "foundation/FString.h"
#include "platform/Socket.h"

#include <cstring>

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
    // Two closed sockets of the same processor compare equal, as both descriptors are -1.
    return other == this || (other->_fd == _fd && other->_processor == _processor);
}

FWatchRequest FSocket::watchRequest() {
    return {.socket = _fd, .forRead = _readWanted, .forWrite = queuedLength() > 0};
}

void FSocket::receivedEvent(const FWatchResult& result) {
    FRef<FSocket> self = FRef<FSocket>::retain(this);
    if (result.writable && queuedLength() > 0) {
        sendFromQueue();
    }
    FdEventLoop* loop = FdEventLoop::applicationLoop();
    if (result.readable && _readWanted && loop != nullptr) {
        // One report per watchForRead.
        _readWanted = false;
        loop->postEvent(SOCKET_NOTIFY, _processor, this);
    }
}

int FSocket::watchForRead(std::int32_t) {
    // Asked for after every read: the loop is looked up once.
    FdEventLoop* loop = FdEventLoop::applicationLoop();
    if (_fd < 0 || loop == nullptr) {
        return -1;
    }
    _readWanted = true;
    loop->addWatcher(this);
    return 0;
}

void FSocket::updateWatch() {
    FdEventLoop* loop = FdEventLoop::applicationLoop();
    if (_fd >= 0 && loop != nullptr) {
        loop->addWatcher(this);
    }
}

std::uint32_t FSocket::queuedLength() const {
    return _writeQueue ? _writeQueue->length() : 0;
}

bool FSocket::sendQueued(FData* data, std::uint32_t capacity) {
    if (_fd < 0 || data == nullptr) {
        return false;
    }
    const std::uint8_t* bytes = data->bytes();
    std::uint32_t length = data->length();
    std::uint32_t sent = 0;
    // Sends directly only when nothing waits; otherwise the new bytes would overtake the queued
    // ones.
    if (queuedLength() == 0) {
        long count = platform::sendTo(_fd, bytes, length);
        if (count < 0 && !platform::socketWouldBlock(platform::lastSocketError())) {
            // The peer has gone; its next read tells the processor.
            return true;
        }
        // A send that would block counts as 0 bytes sent, so the whole of the data goes on to the
        // queue.
        sent = count > 0 ? static_cast<std::uint32_t>(count) : 0;
    }
    if (sent == length) {
        return true;
    }
    // The sum is made in 64 bits so that it cannot wrap. With capacity 100 and 80 bytes waiting,
    // 30 more give 110 and are refused, while 20 just fit.
    if (static_cast<std::uint64_t>(queuedLength()) + (length - sent) > capacity) {
        return false;
    }
    if (!_writeQueue) {
        _writeQueue.reset(new FMutableData());
    }
    _writeQueue->appendBytes(bytes + sent, length - sent);
    updateWatch();
    return true;
}

void FSocket::sendFromQueue() {
    long count = platform::sendTo(_fd, _writeQueue->bytes(), _writeQueue->length());
    // The queue stays as it is and is tried again at the next writable report.
    if (count < 0 && platform::socketWouldBlock(platform::lastSocketError())) {
        return;
    }
    if (count <= 0) {
        // The peer has gone; its next read tells the processor.
        _writeQueue->setLength(0);
        return;
    }
    auto taken = static_cast<std::uint32_t>(count);
    std::uint32_t left = _writeQueue->length() - taken;
    // Moves the unsent rest to the front; memmove is needed as the ranges may overlap. With 10
    // bytes queued and 4 taken, bytes 4 to 9 move to 0 to 5 and the length becomes 6.
    std::memmove(_writeQueue->mutableBytes(), _writeQueue->mutableBytes() + taken, left);
    _writeQueue->setLength(left);
}

long FSocket::receive(FMutableData* buffer, std::uint32_t size) {
    // Sets the length first so that the buffer has room for size bytes; it is cut to the real
    // count below.
    buffer->setLength(size);
    long count = platform::receiveFrom(_fd, buffer->mutableBytes(), size);
    if (count < 0 && platform::socketWouldBlock(platform::lastSocketError())) {
        // Nothing to read yet; the connection is fine.
        buffer->setLength(0);
        return count;
    }
    // An error is reported like the end of the stream, so the caller has a single case for a
    // finished connection.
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
        loop->removeWatcher(this);
    }
}

void FSocket::forgetWants() {
    _readWanted = false;
    if (_writeQueue) {
        _writeQueue->setLength(0);
    }
}

void FSocket::close() {
    // Comes before the descriptor check, so the queue is emptied even when the socket was closed
    // already.
    forgetWants();
    if (_fd < 0) {
        return;
    }
    // The loop must let go while _fd still names the socket.
    removeWatch();
    platform::closeSocket(_fd);
    _fd = -1;
}

void FSocket::forgetFileDescriptor() {
    forgetWants();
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
