#pragma once

#include "app/FMetrics.h"
#include "foundation/FRef.h"
#include "foundation/FSettings.h"
#include "relay/CstaListener.h"
#include "relay/Link.h"
#include "relay/LinkMetrics.h"

#include <cstdint>
#include <memory>

class CSTA3Layer5Coder;
class FMutableData;
class FSocket;
class TCPTokenizer;

// What the TCP link needs of the application that owns it (the router application).
class TCPLinkOwner {
public:
    // A CSTA server has connected: the links are opened.
    virtual void openLinks() = 0;
    // The CSTA server has gone: pending frames are flushed, then the links are reset.
    virtual void clientClosed() = 0;
    // The link cannot go on: the program ends through its normal shutdown with exit status 1.
    virtual void stopAfterFault() = 0;

protected:
    virtual ~TCPLinkOwner() = default;
};

// The LAN side of Dravel: listens on the port "cstaLinkPort" and serves one CSTA server connection
// at a time. Its byte stream is cut into LAN messages, which go to the next stage (the V.24 side);
// every payload from the PBX is turned into a LAN message (fragments joined) and written to the
// client without waiting: a client that does not read is closed once "writeBufferCapacity" bytes
// wait for it.
class TCPLink : public Link {
public:
    // Bytes taken from the client per read.
    static constexpr std::uint32_t kReadSize = 256;

    // The owner is not retained; it outlives the link.
    explicit TCPLink(TCPLinkOwner* application);

    // send_TCPMessage: a payload from the PBX, converted and written to the client.
    void handleMessage(FData* message) override;
    // Creates the read buffer, the tokenizer and the gate of "cstaClientAllow", and listens on
    // "cstaLinkPort"; false when the list does not parse (ERR0110) or the port cannot be had
    // (ERR0025).
    bool setNext(LinkLayer* next) override;
    // The TCP log, for the link's trace lines and the tokenizer's.
    void setLog(FLog* log) override;
    // Stops listening; the counts of refused clients are written.
    void shutdown() override;
    // Drops the client and the bytes it left; listens again when it had stopped, unless it is shut
    // down.
    void reinit() override;
    // Bytes from a socket.
    void socketNotify(FEvent* event) override;
    // A connection waits on the listening socket: served when its address is allowed and no
    // client is; otherwise closed at once, with its line.
    void connectionRequest(FEvent* event) override;

    // Closes the client's connection as if it had left (the application's clientClosed); new
    // clients are refused until the links are reset.
    void closeClient();
    // Drops the message from the PBX whose fragments are being joined, with a line giving the
    // reason: the rest of it will not come, or is not for the client that would get it.
    void dropIncompleteMessage(const char* reason);
    // "host:port" of the client; empty without one.
    const char* clientName() const;
    // A client is connected and served.
    bool hasClient() const;
    // Messages taken from the CSTA server and written to it since the start.
    std::uint64_t messagesFromClient() const { return _traffic.messages(FTrafficMetrics::toPbx); }
    std::uint64_t messagesToClient() const { return _traffic.messages(FTrafficMetrics::toClient); }

    // Cuts the bytes read into LAN messages and passes each one on.
    void processTCPmessage(FData* bytes);

    bool isListening() const { return _listener.isListening(); }
    FSocket* clientSocket() const { return _clientSocket.get(); }

protected:
    ~TCPLink() override;

private:
    FRef<FMutableData> _readBuffer;
    TCPLinkOwner* _application;
    std::unique_ptr<CSTA3Layer5Coder> _coder;
    CstaListener _listener;
    FRef<FSocket> _clientSocket;
    FRef<TCPTokenizer> _tokenizer;
    FRef<FLog> _tcpLog;
    FTrafficMetrics _traffic;
    FMetric _clientsAccepted;
    FMetric _clientConnected;
    FMetric _fragmentsDropped;
    FMetric _dropped;
    FIntSetting _writeBufferCapacity;
};
