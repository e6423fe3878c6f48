#include "io/FileHandle.h"

#include "events/FEvent.h"
#include "events/FEventLoop.h"
#include "events/FLoopApplication.h"
#include "events/FdEventLoop.h"
#include "foundation/FArray.h"
#include "foundation/FData.h"
#include "foundation/FDictionary.h"
#include "foundation/FLog.h"
#include "foundation/FNumber.h"
#include "foundation/FPerformance.h"
#include "foundation/FSettings.h"
#include "foundation/FString.h"
#include "io/FAcceptBackOff.h"
#include "io/FSocket.h"
#include "platform/Socket.h"

#include <cctype>
#include <cstdint>
#include <string>

namespace {

// Sizes used when the system does not tell the socket's buffer sizes.
constexpr std::int32_t kDefaultSocketBuffer = 8192;
// Sections of the performance statistics.
constexpr std::uint32_t kWriteDataSection = 0;
constexpr std::uint32_t kSendSection = 1;

FString* text(const char* value) {
    return FString::stringWithCString(value);
}

// The keys every completion carries, made once: a string made for every read costs two
// allocations.
FString* fileHandleKey() {
    static FString* const key = new FString("fileHandle");
    return key;
}

FString* availableDataKey() {
    static FString* const key = new FString("availableData");
    return key;
}

const char* textOrNull(FObject* object) {
    return object != nullptr ? object->description()->cString() : "<null>";
}

unsigned long addressOf(const void* object) {
    return static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(object));
}

std::uint32_t writeBufferCapacity() {
    auto* setting = gSettings != nullptr
                        ? dynamic_cast<FNumber*>(gSettings->objectForCStringKey("writeBufferCapacity"))
                        : nullptr;
    // A missing setting, one that is not a number, and one of zero or less all give the default of
    // 25000.
    std::int32_t capacity = setting != nullptr ? setting->intValue() : kDefaultWriteBufferCapacity;
    return static_cast<std::uint32_t>(capacity > 0 ? capacity : kDefaultWriteBufferCapacity);
}

} // namespace

FString* resolveHostName(FString* host) {
    if (host == nullptr) {
        return nullptr;
    }
    // A dotted address is taken as it is.
    if (host->length() == 0 || !std::isalpha(static_cast<unsigned char>(host->cString()[0]))) {
        return host;
    }
    std::string dotted;
    // Null tells the caller that the lookup failed.
    return platform::resolveIPv4(host->cString(), &dotted) ? text(dotted.c_str()) : nullptr;
}

FileHandle::FileHandle(FObject* processor)
    : _readBuffer(new FMutableData()), _writeBuffer(new FMutableData()),
      _spareWriteBuffer(new FMutableData()), _processor(FRef<FObject>::retain(processor)),
      _performance(new FPerformance(FString::stringWithCString("FileHandle"), 2)) {}

FileHandle::~FileHandle() {
    // After close() or forgetFileDescriptor() _fd is -1, so the descriptor is not closed a second
    // time here.
    if (_fd >= 0 && _closeOnDealloc) {
        platform::closeSocket(_fd);
    }
    _performance->report();
}

FString* FileHandle::className() {
    return checkedClassName("FileHandle");
}

FString* FileHandle::description() {
    if (!isValid()) {
        return FObject::description();
    }
    return FString::stringWithFormat(
        "this=0x%lx,processor=0x%lx,fd=%d,isSelectWrite=%d,isSelectRead=%d,readBufferSize=%d,"
        "readBufferCapacity=%d,"
        "writeBufferLength=%d,writeBufferCapacity=%d,so_rcvbuf=%d,so_sndbuf=%d,localPort=%s,remoteHost=%s,"
        "remotePort=%s",
        addressOf(this), addressOf(_processor.get()), _fd, _isSelectWrite, _isSelectRead,
        static_cast<int>(_readBuffer->length()), static_cast<int>(_readBuffer->capacity()),
        static_cast<int>(_writeBuffer->length()), static_cast<int>(_writeBuffer->capacity()), _soRcvbuf,
        _soSndbuf, textOrNull(_localPort.get()), textOrNull(_remoteHost.get()),
        textOrNull(_remotePort.get()));
}

bool FileHandle::isEqual(FObject* other) {
    if (!isValid()) {
        return FObject::isEqual(other);
    }
    if (other == nullptr) {
        return false;
    }
    if (other == this) {
        return true;
    }
    auto* handle = dynamic_cast<FileHandle*>(other);
    return handle != nullptr && hasClassName(other, {"FileHandle"}) && isEqualToFileHandle(handle);
}

bool FileHandle::isEqualToFileHandle(FileHandle* other) {
    if (other == nullptr) {
        return false;
    }
    // Compares descriptor and processor only, so two closed handles of one processor are equal,
    // both having -1.
    return other == this || (other->fd() == fd() && other->processor() == processor());
}

int FileHandle::get_so_rcvbuf() {
    return sizeOrFailure(platform::receiveBufferSize(_fd),
                         "(ASSERTION FAILED)FileHandle::get_so_rcvbuf: getsockopt failed with error %s:%s\n");
}

int FileHandle::get_so_sndbuf() {
    return sizeOrFailure(platform::sendBufferSize(_fd),
                         "(ASSERTION FAILED)FileHandle::get_so_sndbuf: getsockopt failed with error %s:%s\n");
}

// Turns a failed query into 0 after recording the error; initBuffers takes 0 as the sign to use
// its default size.
int FileHandle::sizeOrFailure(int size, const char* failureFormat) {
    if (size < 0) {
        recordSocketFailure(failureFormat);
        return 0;
    }
    return size;
}

int FileHandle::setNonBlocking() {
    if (_fd < 0) {
        logAssertion("(ASSERTION FAILED) FileHandle::setNonBlocking attempted on invalid fd %d\n", _fd);
        return -1;
    }
    if (!platform::setNonBlocking(_fd)) {
        recordSocketFailure("(ASSERTION FAILED) FileHandle::setNonBlocking: ioctlsocket(_fd, FIONBIO, &flag) "
                            "failed, %s:%s\n");
        return kSocketFailed;
    }
    return 0;
}

void FileHandle::setLastErrorFromSocket(int) {
    // Must follow the failing call directly, as another socket call may replace the system's
    // error. The argument is not used.
    recordError(platform::lastSocketError());
}

void FileHandle::recordError(int error) {
    // Number and text are replaced together, so they describe the same failure. Successful calls
    // do not clear them.
    _lastErrorNumber = FRef<FNumber>(new FNumber(error));
    _lastErrorText = FRef<FString>::retain(text(platform::socketErrorText(error).c_str()));
}

void FileHandle::recordSocketFailure(const char* format) {
    setLastErrorFromSocket(0);
    logAssertion(format, _lastErrorNumber->description()->cString(), _lastErrorText->cString());
}

bool FileHandle::lastErrorWouldBlock() {
    // Judges the last recorded error, not the system's current one, so the failure has to be
    // recorded before asking. With nothing recorded the answer is false.
    return _lastErrorNumber && platform::socketWouldBlock(_lastErrorNumber->intValue());
}

FData* FileHandle::takeWaitingData(std::uint32_t limit) {
    FRef<FMutableData> waiting(new FMutableData());
    while (_fd >= 0 && _role == Role::connection && waiting->length() < limit) {
        long count = read();
        if (count <= 0) {
            break;
        }
        waiting->appendBytes(_readBuffer->bytes(), static_cast<std::uint32_t>(count));
    }
    return waiting.autorelease();
}

// Gives the byte count, -1 when nothing has arrived yet, or 0 when the stream ended or failed, in
// which case the handle is closed on return. The bytes are in _readBuffer until the next read or
// peek.
long FileHandle::read() {
    // Room for a whole receive buffer; the read overwrites it, so it is not cleared first.
    if (_readBuffer->capacity() < static_cast<std::uint32_t>(_soRcvbuf)) {
        _readBuffer->setCapacity(static_cast<std::uint32_t>(_soRcvbuf));
    }
    long count = platform::receiveFrom(_fd, _readBuffer->mutableBytes(), _readBuffer->capacity());
    if (count < 0) {
        setLastErrorFromSocket(0);
        if (lastErrorWouldBlock()) {
            // Nothing there after all; the connection is fine.
            _readBuffer->setLength(0);
            return -1;
        }
        if (gLog != nullptr) {
            gLog->logAtLevel(1, "FileHandle::read() returned error %s:%s\n",
                             _lastErrorNumber->description()->cString(), _lastErrorText->cString());
        }
        // A real error takes the path of an ended stream, so callers handle both as 0.
        count = 0;
    }
    // Sets the length to what arrived: 300 bytes received into room for 8192 leave a length of
    // 300.
    _readBuffer->setFilledLength(static_cast<std::uint32_t>(count));
    if (count == 0) {
        close();
    }
    return count;
}

// Looks at incoming data without taking it from the socket. The read buffer serves as scratch
// space, so its previous content is lost.
long FileHandle::peek() {
    long result = platform::peekAt(_fd, _readBuffer->mutableBytes(), _readBuffer->capacity());
    _readBuffer->setLength(0);
    if (result < 0) {
        setLastErrorFromSocket(0);
    }
    return result;
}

// Makes a single send and may take only part of the data; the caller keeps the rest. The -1 for a
// missing descriptor records no error, unlike the one for a failed send.
long FileHandle::write(FData* data) {
    if (_fd < 0) {
        return -1;
    }
    long sent = platform::sendTo(_fd, data->bytes(), data->length());
    if (sent < 0) {
        setLastErrorFromSocket(0);
    }
    if (sent < static_cast<long>(data->length()) && gLog != nullptr) {
        gLog->logAtLevel(
            9,
            "FileHandle::write() : informative : incomplete write, %d Bytes transmitted, %d Bytes "
            "remain in transmit buffer\n",
            static_cast<int>(sent > 0 ? sent : 0), static_cast<int>(data->length()));
    }
    return sent;
}

FileHandle* FileHandle::acceptConnection() {
    platform::SocketPeer peer;
    int accepted = platform::acceptConnection(_fd, &peer);
    if (accepted < 0) {
        recordSocketFailure("(ASSERTION FAILED)FileHandle::acceptConnection: accept failed %s:%s\n");
        return nullptr;
    }
    // The new handle reports to the same processor as the listener.
    FRef<FileHandle> handle(new FileHandle(processor()));
    if (handle->initWithFileDescriptor(accepted) != 0) {
        logAssertion("(ASSERTION FAILED)FileHandle::acceptConnection: initWithFileDescriptor failed.\n");
        return nullptr;
    }
    handle->_remoteHost = FRef<FString>::retain(text(peer.address.c_str()));
    handle->_remotePort = FRef<FNumber>(new FNumber(peer.port));
    // The caller gets an autoreleased handle and must retain it to keep it beyond that.
    return handle.autorelease();
}

void FileHandle::postEventToProcessor(std::int32_t type, FObject* userData) {
    FEventLoop* loop = gLoopApplication != nullptr ? gLoopApplication->eventLoop() : nullptr;
    if (loop == nullptr) {
        return;
    }
    loop->postEvent(type, processor(), userData);
}

// The end of the stream reaches the processor as an empty availableData, because read() leaves the
// buffer with length 0 then.
void FileHandle::postReadCompletion() {
    FMutableDictionary* info = FMutableDictionary::dictionary();
    info->setObjectForKey(this, fileHandleKey());
    // The buffer itself: valid until the next read of this handle.
    info->setObjectForKey(_readBuffer.get(), availableDataKey());
    postEventToProcessor(SOCKET_NOTIFY, info);
}

void FileHandle::postAcceptCompletion(FileHandle* accepted) {
    FMutableDictionary* info = FMutableDictionary::dictionary();
    info->setObjectForKey(this, fileHandleKey());
    // A failed accept is still announced, with the acceptedFileHandle entry left out.
    if (accepted != nullptr) {
        info->setObjectForKey(accepted, text("acceptedFileHandle"));
    }
    postEventToProcessor(ACCEPT_NOTIFY, info);
}

void FileHandle::postConnectCompletion(FString* error) {
    FMutableDictionary* info = FMutableDictionary::dictionary();
    info->setObjectForKey(this, fileHandleKey());
    // The presence of connectError is what tells a failed connect from a successful one.
    if (error != nullptr) {
        info->setObjectForKey(error, text("connectError"));
    }
    postEventToProcessor(CONNECT_NOTIFY, info);
}

// Needs _fd to be set, since both sizes are asked of the socket.
void FileHandle::initBuffers() {
    int receiveSize = get_so_rcvbuf();
    _soRcvbuf = receiveSize != 0 ? receiveSize : kDefaultSocketBuffer;
    _readBuffer->setCapacity(static_cast<std::uint32_t>(_soRcvbuf));
    int sendSize = get_so_sndbuf();
    _soSndbuf = sendSize != 0 ? sendSize : kDefaultSocketBuffer;
    // Both write buffers get the same capacity because compactWriteBuffer swaps them; with
    // different sizes the limit in writeData would change after a partial send.
    std::uint32_t capacity = writeBufferCapacity();
    _writeBuffer->setCapacity(capacity);
    _spareWriteBuffer->setCapacity(capacity);
}

int FileHandle::writeInBackground() {
    _isSelectWrite = true;
    return registerWithLoop();
}

int FileHandle::readInBackgroundAndNotify() {
    _isSelectRead = true;
    return registerWithLoop();
}

int FileHandle::acceptConnectionInBackgroundAndNotify() {
    _isSelectRead = true;
    return registerWithLoop();
}

int FileHandle::registerWithLoop() {
    FdEventLoop* loop = FdEventLoop::applicationLoop();
    if (_fd < 0 || loop == nullptr) {
        // Both wishes are dropped, so a refused request leaves no flag behind that a later
        // registration would act on.
        _isSelectRead = false;
        _isSelectWrite = false;
        return kNotReady;
    }
    // Once: a handle the loop holds already keeps its place.
    loop->addWatcher(this, this);
    return 0;
}

FWatchRequest FileHandle::watchRequest() {
    bool paused = _backOff && _backOff->paused();
    return {.socket = fd(), .forRead = isSelectRead() && !paused, .forWrite = isSelectWrite()};
}

void FileHandle::receivedEvent(const FWatchResult& result) {
    handleSelect(fd(), result.writable, result.readable);
}

// Closing turns into closed here, when someone asks: the handle counts as closed only once the
// loop no longer watches it.
FileHandle::State FileHandle::state() {
    if (_state == State::closing) {
        FdEventLoop* loop = FdEventLoop::applicationLoop();
        if (loop == nullptr || !loop->isWatching(this)) {
            _state = State::closed;
        }
    }
    return _state;
}

void FileHandle::adoptDescriptor(int fd) {
    _fd = fd;
    // Sets the role to connection; a caller that wants another role must set it afterwards.
    _role = Role::connection;
    _state = State::open;
}

void FileHandle::descriptorGone() {
    _fd = -1;
    // Only an open handle moves to closing, so a second close does not bring a closed one back to
    // that state.
    if (_state == State::open) {
        _state = State::closing;
    }
    // Called for its effect: a handle that the loop does not watch becomes closed immediately.
    state();
}

bool FileHandle::refusesInit() {
    // A handle whose descriptor has gone may be initialized again, even while it is still closing.
    return state() == State::open || _fd >= 0;
}

void FileHandle::handleSelect(int, bool writable, bool readable) {
    // Reading comes first, as it can find the end of the stream and close the handle.
    if (readable) {
        handleReadable();
    }
    // A handle that closed while reading has nothing left to write.
    if (writable && _fd >= 0) {
        handleWritable();
    }
}

void FileHandle::handleReadable() {
    _isSelectRead = false;
    if (_role == Role::listener) {
        FileHandle* accepted = acceptConnection();
        if (accepted == nullptr && lastErrorWouldBlock()) {
            // The connection went away between the wait and the accept: keep waiting for the next.
            _isSelectRead = true;
            return;
        }
        if (accepted == nullptr) {
            _backOff->failed(_lastErrorNumber ? _lastErrorNumber->intValue() : 0);
        } else {
            _backOff->succeeded();
        }
        postAcceptCompletion(accepted);
        return;
    }
    long count = read();
    if (count < 0) {
        _isSelectRead = true;
        return;
    }
    if (count == 0) {
        _isSelectWrite = false;
    }
    postReadCompletion();
}

void FileHandle::handleWritable() {
    _isSelectWrite = false;
    if (_role != Role::connecting) {
        writeBuffer();
        return;
    }
    // The role changes before writeBuffer is called, which sends nothing while the role is
    // connecting.
    _role = Role::connection;
    if (!connectFailed()) {
        postConnectCompletion(nullptr);
        // What was queued while connecting goes out now.
        writeBuffer();
        return;
    }
    // The fallback text serves when no error text was recorded.
    postConnectCompletion(_lastErrorText ? _lastErrorText.get() : text("Connection refused"));
    _isSelectRead = false;
    close();
}

bool FileHandle::connectFailed() {
    // A refused connect can look writable with nothing to read (Windows, Wine): the socket's own
    // pending error tells; where it cannot be read, a failing peek does.
    int error = platform::pendingSocketError(_fd);
    // Zero or a negative value is not taken as proof of success; the peek below decides then.
    if (error > 0) {
        recordError(error);
        return true;
    }
    // A peek that would block means connected with no data yet. A result of 0 or more also counts
    // as connected, even if the peer has already closed.
    return peek() < 0 && !lastErrorWouldBlock();
}

// Sends what it can from the front of the buffer and asks for a writable report if bytes remain.
// The result is 0 on every path; a failure shows in the recorded error and the closed descriptor.
int FileHandle::writeBuffer() {
    if (_writeBuffer->length() == 0 || _role == Role::connecting) {
        return 0;
    }
    _performance->startSection(kSendSection);
    long sent = write(_writeBuffer.get());
    _performance->stopSection(kSendSection);
    if (sent > 0) {
        compactWriteBuffer(sent);
    } else if (!lastErrorWouldBlock()) {
        logAssertion("(ASSERTION FAILED)FileHandle::writeBuffer: Error writing to socket: %s (%s)\n",
                     textOrNull(_lastErrorText.get()), textOrNull(_lastErrorNumber.get()));
        close();
        return 0;
    }
    // Without this request the rest would stay in the buffer until the next writeData.
    if (_writeBuffer->length() > 0) {
        writeInBackground();
    }
    return 0;
}

// The unsent rest moves to the front through the spare buffer; the capacity never changes.
void FileHandle::compactWriteBuffer(long sent) {
    // With 10 bytes buffered and 4 sent, the last 6 are copied to the spare buffer, which then
    // becomes the write buffer. The old one is cleared at the next call.
    auto offset = static_cast<std::uint32_t>(sent);
    _spareWriteBuffer->setLength(0);
    _spareWriteBuffer->appendBytes(_writeBuffer->bytes() + offset, _writeBuffer->length() - offset);
    _writeBuffer.swap(_spareWriteBuffer);
}

// Takes all of the data or none of it. A result of 0 means the bytes were accepted into the
// buffer, not that they reached the peer; while a connect is under way they simply wait there.
int FileHandle::writeData(FData* data) {
    _performance->tick();
    if (_fd < 0) {
        return kNotReady;
    }
    if (data == nullptr) {
        return kNoData;
    }
    // The 64-bit sum cannot wrap. With capacity 25000 and 24000 bytes waiting, 1000 more just fit
    // and 1500 are refused.
    if (std::uint64_t(_writeBuffer->length()) + data->length() > _writeBuffer->capacity()) {
        return kBufferFull;
    }
    // The time of the send section in writeBuffer falls inside this one, so the two overlap and
    // should not be added up.
    _performance->startSection(kWriteDataSection);
    _writeBuffer->appendData(data);
    writeBuffer();
    _performance->stopSection(kWriteDataSection);
    return 0;
}

int FileHandle::initWithFileDescriptor(int fd) {
    if (refusesInit()) {
        return kAlreadyInitialized;
    }
    // Set ahead of adoptDescriptor because initBuffers and setNonBlocking both work on _fd.
    _fd = fd;
    initBuffers();
    if (setNonBlocking() != 0) {
        return kNotReady;
    }
    adoptDescriptor(fd);
    return 0;
}

int FileHandle::initWithAcceptedSocket(FSocket* accepted) {
    if (accepted == nullptr || accepted->fd() < 0) {
        return kNotReady;
    }
    if (refusesInit()) {
        return kAlreadyInitialized;
    }
    int fd = accepted->fd();
    accepted->forgetFileDescriptor();
    int result = initWithFileDescriptor(fd);
    if (result != 0) {
        platform::closeSocket(fd);
        _fd = -1;
        return result;
    }
    _remoteHost = FRef<FString>::retain(accepted->remoteHost());
    _remotePort = FRef<FNumber>::retain(accepted->remotePort());
    return 0;
}

int FileHandle::initWithTCPPort(std::int32_t port) {
    return initWithTCPPort(port, nullptr);
}

int FileHandle::initWithTCPPort(std::int32_t port, const char* address) {
    if (refusesInit()) {
        return kAlreadyInitialized;
    }
    _localPort = FRef<FNumber>(new FNumber(port));
    _fd = platform::createStreamSocket();
    if (_fd < 0) {
        setLastErrorFromSocket(0);
        logAssertion("(ASSERTION FAILED)FileHandle::initWithTCPPort : creation of socket for tcp_port %d "
                     "failed %s:%s\n",
                     port, _lastErrorNumber->description()->cString(), _lastErrorText->cString());
        return kSocketFailed;
    }
    int result = 0;
    if (!platform::bindToAddress(_fd, address, static_cast<std::uint16_t>(port))) {
        recordSocketFailure("(ASSERTION FAILED)FileHandle::initWithTCPPort: bind failed %s:%s\n");
        result = kSocketFailed;
    } else if (!platform::listenOn(_fd, 1)) {
        recordSocketFailure("(ASSERTION FAILED)FileHandle::initWithTCPPort: listen failed %s:%s\n");
        result = kSocketFailed;
    } else if (setNonBlocking() != 0) {
        // An accept must never wait for a connection that went away after the wait reported it.
        result = kNotReady;
    }
    if (result != 0) {
        platform::closeSocket(_fd);
        _fd = -1;
        return result;
    }
    adoptDescriptor(_fd);
    _role = Role::listener;
    _backOff.reset(new FAcceptBackOff(port));
    return 0;
}

int FileHandle::initWithHostAndPort(FString* host, FNumber* port) {
    if (refusesInit()) {
        return kAlreadyInitialized;
    }
    if (host == nullptr || port == nullptr || host->length() == 0) {
        return kMissingHostOrPort;
    }
    // The old peer is cleared first, so after a failed lookup connectInBackgroundAndNotify finds
    // no port and refuses.
    _remoteHost.reset();
    _remotePort.reset();
    FString* address = resolveHostName(host);
    if (address == nullptr) {
        _lastErrorText = FRef<FString>::retain(FString::stringWithFormat(
            "Hostname %s could not be resolved to IP-Address, check your DNS", host->cString()));
        // The lookup gives no socket error number, so -1 stands in for one beside the text.
        _lastErrorNumber = FRef<FNumber>(new FNumber(-1));
        return kSocketFailed;
    }
    _remoteHost = FRef<FString>::retain(address);
    _remotePort = FRef<FNumber>::retain(port);
    _fd = platform::createStreamSocket();
    if (_fd < 0) {
        setLastErrorFromSocket(0);
        logAssertion(
            "(ASSERTION FAILED)FileHandle::initWithHostAndPort : creation of socket failed : %s (%s)\n",
            _lastErrorText->cString(), _lastErrorNumber->description()->cString());
        return kSocketFailed;
    }
    // Prepares the socket only; connectInBackgroundAndNotify makes it non-blocking and starts the
    // connect.
    initBuffers();
    adoptDescriptor(_fd);
    return 0;
}

int FileHandle::connectInBackgroundAndNotify() {
    // Only a handle with a peer connects; a listener or one closed meanwhile does not.
    if (state() != State::open || _role == Role::listener || !_remotePort) {
        return kNotReady;
    }
    // Has to precede the connect, which could otherwise hold up the loop until the peer answers.
    if (setNonBlocking() != 0) {
        return kSocketFailed;
    }
    auto port = static_cast<std::uint16_t>(_remotePort->intValue());
    if (platform::connectTo(_fd, _remoteHost->cString(), port) != 0) {
        setLastErrorFromSocket(0);
        // An error that would block means the connect is under way. Others are returned directly,
        // without a CONNECT_NOTIFY event.
        if (!lastErrorWouldBlock()) {
            if (gLog != nullptr) {
                gLog->logAtLevel(
                    1, "FileHandle::connectInBackgroundAndNotify : Connection to %s:%s failed %s:%s\n",
                    _remoteHost->cString(), _remotePort->description()->cString(),
                    _lastErrorNumber->description()->cString(), _lastErrorText->cString());
            }
            return kSocketFailed;
        }
    }
    // The loop reports the outcome as writability, and handleWritable then tells success from
    // failure. A connect that succeeded at once takes the same path, so its completion also comes
    // as an event.
    _isSelectWrite = true;
    _role = Role::connecting;
    return registerWithLoop();
}

int FileHandle::fd() {
    return _fd;
}

void FileHandle::setCloseOnDealloc(bool closeOnDealloc) {
    _closeOnDealloc = closeOnDealloc;
}

void FileHandle::forgetFileDescriptor() {
    // The descriptor stays open, and whoever holds its number must close it.
    descriptorGone();
}

void FileHandle::close() {
    // The flag governs an explicit close as well as release: when it is false, the handle only
    // lets go of the descriptor.
    if (_fd >= 0 && _closeOnDealloc) {
        platform::closeSocket(_fd);
    }
    descriptorGone();
}

void FileHandle::setProcessor(FObject* processor) {
    // Events created from now on go to the new processor.
    _processor = FRef<FObject>::retain(processor);
}

bool FileHandle::isSelectRead() {
    return _isSelectRead;
}

bool FileHandle::isSelectWrite() {
    return _isSelectWrite;
}

FString* FileHandle::lastErrorText() {
    // Null until a first failure is recorded; afterwards it may describe an old failure, so look
    // at it only after a call has failed.
    return _lastErrorText.get();
}

FNumber* FileHandle::lastErrorNumber() {
    return _lastErrorNumber.get();
}
