#pragma once

#include "app/FMetrics.h"
#include "foundation/FRef.h"
#include "relay/CstaListener.h"
#include "relay/Link.h"
#include "relay/LinkMetrics.h"

#include <cstdint>

class FDictionary;
class FMutableData;
class FileHandle;

// What kolmar's TCP side needs of the application that owns it.
class KolmarTCPLinkOwner {
public:
    // A CSTA server was taken: the ISDN side places its call.
    virtual void openLinks() = 0;
    // The CSTA server has gone: its messages still go to the PBX, then the call is cleared.
    virtual void clientClosed() = 0;
    // The messages of the client that left are still being sent: a new one would have them go on
    // the old call, and the old client's never end.
    virtual bool lastClientDraining() = 0;

protected:
    virtual ~KolmarTCPLinkOwner() = default;
};

// Kolmar's TCP side: listens on "cstaLinkPort" (through the CSTA listener and its gate) and serves
// one CSTA server connection at a time. Its byte stream is cut into LAN messages (a 2-byte length,
// then the message), which go to the next stage (the ISDN side); every block from the PBX that the
// ISDN side hands on is written back to the client as one LAN message, without waiting: a client
// that does not read is closed once "writeBufferCapacity" bytes wait for it.
//
// The client's FileHandle has this link as its processor, so the two hold each other until the
// client is closed (closeClient, or the peer leaving).
class KolmarTCPLink : public Link {
public:
    // The owner is not retained; it outlives the link.
    explicit KolmarTCPLink(KolmarTCPLinkOwner* owner);

    // send2tcp: a block from the PBX, framed and written to the client.
    void handleMessage(FData* block) override;
    // Stops listening and writes the counts of refused clients. The client is still served: the
    // call is cleared after its last messages.
    void shutdown() override;
    // Bytes of the client, or its leaving.
    void socketNotify(FEvent* event) override;
    // A connection waits on the port: served when its address is allowed and the link is free;
    // otherwise closed at once, with its line.
    void connectionRequest(FEvent* event) override;

    // The gate of "cstaClientAllow"; false (ERR0110) when the list does not parse.
    bool openGate();
    // Listens on "cstaLinkPort"; false, with the lines that say why, when it cannot.
    bool listen();
    // Closes the client's connection; nothing more happens to the call here.
    void closeClient();
    // What the client sent and was not read yet, cut into messages and handed on like any others
    // (to be counted with the messages that go with a closed client).
    void passUnreadMessages();

    bool hasClient() const { return static_cast<bool>(_client); }
    // The connected client's "host:port", "none" without one; autoreleased.
    const char* clientName() const;
    std::uint64_t messagesToClient() const { return _traffic.messages(FTrafficMetrics::toClient); }

protected:
    ~KolmarTCPLink() override;

private:
    void clientRead(FDictionary* info);
    // Cuts every whole message of the input buffer and passes each on while the client stays.
    void passWholeMessages();
    // "Controller::processEvent:leaving Method." after a report of the client or the port.
    void eventDone();

    KolmarTCPLinkOwner* _owner;
    CstaListener _listener;
    FRef<FileHandle> _client;
    // Bytes from the client not yet cut into messages.
    FRef<FMutableData> _inputBuffer;
    FTrafficMetrics _traffic;
    FMetric _clientsAccepted;
    FMetric _clientConnected;
    FMetric _dropped;
};
