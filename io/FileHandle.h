#pragma once

#include "events/FLoopWatcher.h"
#include "foundation/FObject.h"
#include "foundation/FRef.h"

#include <cstdint>

class FAcceptBackOff;

class FData;
class FMutableData;
class FNumber;
class FPerformance;
class FSocket;

// One TCP socket worked in the background by the event loop: it listens and accepts, connects,
// reads and writes without ever blocking, and reports each completion as an event to its
// processor (SOCKET_NOTIFY, ACCEPT_NOTIFY, CONNECT_NOTIFY).
//
// Life of a handle (state()):
//   newHandle  constructed: no descriptor, not watched by the loop;
//   open       listening (initWithTCPPort), adopted (initWithFileDescriptor: an accepted
//              connection) or with a resolved peer and an unconnected socket
//              (initWithHostAndPort), which connectInBackgroundAndNotify connects; the first
//              writability then reports CONNECT_NOTIFY and either connects or closes it.
//              Interest is one-shot: every report clears the interest it satisfied and the
//              processor asks again (readInBackgroundAndNotify,
//              acceptConnectionInBackgroundAndNotify) when it wants more; writeData queues into a
//              buffer of fixed capacity that goes out whenever the socket takes more;
//   closing    fd -1 (close, a read of 0 bytes, a write error or a failed connect) while the loop
//              still holds the handle: the loop drops it at its next wait;
//   closed     fd -1 and out of the loop.
// An open handle refuses another init (kAlreadyInitialized); a closing or closed one takes it and
// is open again, watched by the loop as soon as it asks for something.
// Ownership: the processor (or whoever created the handle) holds one reference. The first
// registerWithLoop of an open handle adds a second one, held by the loop until it drops the
// closed handle, or until releaseHandles at the program's end. The handle retains its processor.
// Every socket of a handle is non-blocking, so a peer that stops reading never stops the loop.
class FileHandle : public FObject, public FLoopWatcher {
public:
    // Return codes.
    static constexpr int kNoData = -1;
    static constexpr int kBufferFull = -2;
    static constexpr int kNotReady = -3;
    static constexpr int kAlreadyInitialized = -4;
    static constexpr int kSocketFailed = -5;
    static constexpr int kMissingHostOrPort = -6;

    enum class State { newHandle, open, closing, closed };

    explicit FileHandle(FObject* processor);

    // "FileHandle"
    FString* className() override;
    FString* description() override;
    // The same object, or a handle with the same fd and processor.
    bool isEqual(FObject* other) override;

    // Virtual slots in this order, after the ones of FObject.

    // SO_RCVBUF and SO_SNDBUF; 0 (and the assertion line) when they cannot be read.
    virtual int get_so_rcvbuf();
    virtual int get_so_sndbuf();
    virtual int setNonBlocking();
    // One receive into the read buffer: the count; 0 when the peer closed or on an error, and the
    // handle is closed.
    virtual long read();
    // One send of all the data: the system's count, or -1.
    virtual long write(FData* data);
    // A look at what is waiting, without taking it (the read buffer ends up empty).
    virtual long peek();
    // What has arrived and not been read yet, up to about limit bytes, read at once without
    // waiting (a handle whose peer closed is closed). Autoreleased.
    FData* takeWaitingData(std::uint32_t limit);
    // The waiting connection as a new handle (autoreleased, not yet registered), or null.
    virtual FileHandle* acceptConnection();
    // Records the last socket error (number and text).
    virtual void setLastErrorFromSocket(int ignored);
    virtual void postEventToProcessor(std::int32_t type, FObject* userData);
    virtual void postReadCompletion();
    virtual void postAcceptCompletion(FileHandle* accepted);
    virtual void postConnectCompletion(FString* error);
    virtual void initBuffers();
    virtual int writeInBackground();
    virtual int registerWithLoop();
    virtual void handleReadable();
    virtual void handleWritable();
    virtual int writeBuffer();
    virtual bool isEqualToFileHandle(FileHandle* other);
    virtual int initWithFileDescriptor(int fd);
    virtual int initWithTCPPort(std::int32_t port);
    // Listens on one local dotted IPv4 address only (null: every address, as initWithTCPPort).
    int initWithTCPPort(std::int32_t port, const char* address);
    // Takes over the descriptor and the peer of a connection an FServerSocket accepted, which is
    // left without one; as initWithFileDescriptor otherwise.
    int initWithAcceptedSocket(FSocket* accepted);
    virtual int initWithHostAndPort(FString* host, FNumber* port);
    virtual int fd();
    virtual void setCloseOnDealloc(bool closeOnDealloc);
    virtual void forgetFileDescriptor();
    virtual void close();
    // Queues the data and sends what the socket takes now: 0; -3 closed, -1 no data, -2 the data
    // does not fit into what is left of the write buffer (nothing is queued).
    virtual int writeData(FData* data);
    virtual int readInBackgroundAndNotify();
    virtual int acceptConnectionInBackgroundAndNotify();
    virtual int connectInBackgroundAndNotify();
    virtual void handleSelect(int fd, bool writable, bool readable);
    virtual void setProcessor(FObject* processor);
    virtual bool isSelectRead();
    virtual bool isSelectWrite();
    virtual FString* lastErrorText();
    virtual FNumber* lastErrorNumber();

    // The loop's view: the descriptor and the interest; the ready descriptor goes to handleSelect.
    FWatchRequest watchRequest() override;
    void receivedEvent(const FWatchResult& result) override;

    State state();

    FObject* processor() const { return _processor.get(); }
    FNumber* localPort() const { return _localPort.get(); }
    FString* remoteHost() const { return _remoteHost.get(); }
    FNumber* remotePort() const { return _remotePort.get(); }

protected:
    ~FileHandle() override;

    // A descriptor that someone else opened: the handle is open on it.
    void adoptDescriptor(int fd);

    // One-shot interest, cleared by the report that satisfies it.
    bool _isSelectWrite = false;
    bool _isSelectRead = false;
    int _fd = -1;

private:
    // Records the error and logs the assertion line with the given prefix and the number and text.
    void recordSocketFailure(const char* format);
    void compactWriteBuffer(long sent);
    // A buffer size the system answered, or 0 with the failure recorded and logged.
    int sizeOrFailure(int size, const char* failureFormat);
    // The last recorded error only says "not yet".
    bool lastErrorWouldBlock();
    void recordError(int error);
    // Whether a background connect that the wait reported ended in an error (recorded).
    bool connectFailed();

    // What an open handle's readiness means.
    enum class Role { connection, listener, connecting };

    // The descriptor is gone: closing while the loop still holds the handle, else closed.
    void descriptorGone();
    // An init is refused while the handle is open (or holds a descriptor some other way).
    bool refusesInit();

    State _state = State::newHandle;
    Role _role = Role::connection;
    FRef<FMutableData> _readBuffer;
    FRef<FMutableData> _writeBuffer;
    FRef<FMutableData> _spareWriteBuffer;
    FRef<FObject> _processor;
    std::int32_t _soRcvbuf = 0;
    std::int32_t _soSndbuf = 0;
    bool _closeOnDealloc = true;
    FRef<FNumber> _localPort;
    FRef<FString> _remoteHost;
    FRef<FNumber> _remotePort;
    // A listener's pauses after accepts the system refused (no descriptors, no memory).
    FRef<FAcceptBackOff> _backOff;
    FRef<FString> _lastErrorText;
    FRef<FNumber> _lastErrorNumber;
    FRef<FPerformance> _performance;
};

// Text to an IPv4 address: null for null; text that does not start with a letter unchanged (a
// dotted address); otherwise the host's first address as dotted text, or null when it does not
// resolve. Autoreleased.
FString* resolveHostName(FString* host);
