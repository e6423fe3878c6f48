/*
 * Serves one CSTA client over TCP and relays between it and the ISDN side. Bytes from the client
 * gather in _inputBuffer, are cut into whole LAN messages and passed on one by one; blocks from
 * the PBX arrive in handleMessage, are framed and written to the client. _client is the shared
 * state: it decides whether a connection is refused, whether a read report still counts and
 * whether a block is dropped. Passing on a message can close the client, so code that runs
 * afterwards tests _client again. The owner hears of a new client through openLinks and of a lost
 * one through clientClosed.
 */
#include "kolmar/KolmarTCPLink.h"

#include "app/FApplication.h"
#include "app/FServiceHost.h"
#include "events/FEvent.h"
#include "foundation/FData.h"
#include "foundation/FDictionary.h"
#include "foundation/FLog.h"
#include "foundation/FNumber.h"
#include "foundation/FSettings.h"
#include "foundation/FString.h"
#include "io/FSocket.h"
#include "io/FileHandle.h"
#include "kolmar/KolmarMetrics.h"
#include "kolmar/LanFraming.h"
#include "relay/FClientGate.h"

namespace {

constexpr int kLogLevel = 4;

int writeBufferCapacity() {
    return intSetting("writeBufferCapacity", kDefaultWriteBufferCapacity);
}

} // namespace

KolmarTCPLink::KolmarTCPLink(KolmarTCPLinkOwner* owner)
    : _owner(owner), _listener("Kolmar"), _inputBuffer(new FMutableData()),
      _traffic(kKolmarMetricPrefix, kKolmarMessagesHelp, kKolmarBytesHelp, {FTrafficMetrics::toClient}),
      _clientsAccepted("kolmar_clients_accepted_total", "CSTA clients accepted and served",
                       MetricType::counter),
      _clientConnected("kolmar_client_connected", "1 while a CSTA client is connected", MetricType::gauge),
      _dropped(kKolmarDroppedMetric, kKolmarDroppedHelp, MetricType::counter, "reason") {
    _dropped.declare("no_client");
    _dropped.declare("client_not_reading");
    // The gauge asks hasClient when sampled, so the places that accept or close a client need not
    // update it.
    _clientConnected.setSampler([this] { return hasClient() ? 1 : 0; });
}

KolmarTCPLink::~KolmarTCPLink() = default;

bool KolmarTCPLink::openGate() {
    return _listener.openGate();
}

bool KolmarTCPLink::listen() {
    int port = _listener.port();
    if (!_listener.listen(this)) {
        std::string error = _listener.errorText();
        gLog->log(
            "(ASSERTION FAILED)KolmarApplication::applicationDidStart: could not open socket for port %d : "
            "%s\n",
            port, error.c_str());
        // Without its port kolmar cannot serve: it ends, as dravel does, so that the service
        // manager sees the failure at once.
        gSysLog->log("(ERR0025)Kolmar: could not get TCP port %d%s: %s; kolmar cannot serve without it. "
                     "Exiting.\n",
                     port, cstaLinkAddressSuffix()->cString(), error.c_str());
        return false;
    }
    gSysLog->logEvent("Kolmar listens on TCP port %d%s for the CSTA server\n", port,
                      cstaLinkAddressSuffix()->cString());
    // Readiness is reported once the port is open; the failure path above returns without it.
    reportServiceReady();
    return true;
}

void KolmarTCPLink::shutdown() {
    _listener.shutdown();
}

// ---- The client arrives ----------------------------------------------------------------------

void KolmarTCPLink::connectionRequest(FEvent*) {
    if (_client) {
        gLog->logAtLevel(kLogLevel, "Controller::processEvent: a client is connected already; the new "
                                    "connection is closed.\n");
    }
    // The connection is accepted even while a client is served, with the ground for refusal passed
    // along. A null result leaves nothing to serve here.
    FSocket* accepted = _listener.accept(this, _client ? "another client is connected" : nullptr);
    if (accepted == nullptr) {
        return;
    }
    // Tested after accept, because the connection has to be taken before it can be closed. No
    // FileHandle owns the socket yet, so it is closed directly.
    if (_owner->lastClientDraining()) {
        gSysLog->log("Kolmar refused a TCP client: the last client's messages are still being sent to the "
                     "PBX\n");
        _listener.gate()->countRefusal("busy");
        accepted->close();
        return;
    }
    FRef<FileHandle> client(new FileHandle(this));
    // On failure _client is still unset, so the link stays free for the next connection.
    if (client->initWithAcceptedSocket(accepted) != 0) {
        gLog->log("(ASSERTION FAILED)KolmarTCPLink::connectionRequest: the accepted connection cannot be "
                  "served: %s\n",
                  client->lastErrorText() != nullptr ? client->lastErrorText()->cString() : "<null>");
        return;
    }
    gLog->logAtLevel(kLogLevel, "Controller::processEvent: Connection accepted.\n");
    // Set before the read and openLinks: clientRead compares reports with _client, and the owner
    // may ask hasClient while it opens the links.
    _client = client;
    gSysLog->logEvent("Kolmar accepted TCP-client %s\n", clientName());
    _clientsAccepted.add();
    // Bytes of the last client's unfinished message must not start this one's.
    _inputBuffer.reset(new FMutableData());
    _client->readInBackgroundAndNotify();
    _owner->openLinks();
    eventDone();
}

// ---- Towards the PBX -------------------------------------------------------------------------

void KolmarTCPLink::socketNotify(FEvent* event) {
    if (auto* info = dynamic_cast<FDictionary*>(event->userData())) {
        clientRead(info);
    }
    eventDone();
}

// Missing or empty data means that the peer closed the connection. Anything else is appended to
// the buffer, which may then hold part of a message, one message or several.
void KolmarTCPLink::clientRead(FDictionary* info) {
    auto* handle = dynamic_cast<FileHandle*>(info->objectForCStringKey("fileHandle"));
    auto* data = dynamic_cast<FData*>(info->objectForCStringKey("availableData"));
    // A report that was queued before the client was closed here.
    if (handle == nullptr || handle != _client.get()) {
        gLog->logAtLevel(kLogLevel, "Controller::processEvent: report of a closed client ignored.\n");
        return;
    }
    bool closed = data == nullptr || data->length() == 0;
    if (!closed) {
        _inputBuffer->appendData(data);
        // The next read is requested before messages are passed on, while the handle is known to
        // be the current client's.
        handle->readInBackgroundAndNotify();
    }
    passWholeMessages();
    // When passing on has already closed the client, there is nothing left to close and
    // clientClosed is not reported from here.
    if (closed && _client) {
        gLog->logAtLevel(kLogLevel, "Controller::processEvent: Connection terminated.\n");
        closeClient();
        _owner->clientClosed();
    }
}

void KolmarTCPLink::passWholeMessages() {
    // A client closed while its messages were handed on (the ISDN side could not take one) leaves
    // the rest unsent.
    cutLanMessages(_inputBuffer, [this](FData* message) {
        passOn(message);
        return hasClient();
    });
}

// Takes bytes already waiting at the client without a read event, at most writeBufferCapacity per
// call. They go behind the buffered ones, so the order of the stream is kept.
void KolmarTCPLink::passUnreadMessages() {
    if (!_client) {
        return;
    }
    _inputBuffer->appendData(_client->takeWaitingData(static_cast<std::uint32_t>(writeBufferCapacity())));
    passWholeMessages();
}

void KolmarTCPLink::eventDone() {
    gLog->logAtLevel(kLogLevel, "Controller::processEvent:leaving Method.\n");
}

// Resetting _client makes hasClient false and lets reports still queued for the old handle be
// ignored. The owner is not told; callers that must tell it call clientClosed afterwards. A second
// call does nothing.
void KolmarTCPLink::closeClient() {
    if (_client) {
        gSysLog->logEvent("Kolmar closing TCP-client connection %s\n", clientName());
        _client->close();
        _client.reset();
    }
}

// The pointer leads into a formatted string that this link keeps no reference to, so use it at
// once and do not store it.
const char* KolmarTCPLink::clientName() const {
    if (!_client || _client->remoteHost() == nullptr) {
        return "none";
    }
    return FString::stringWithFormat("%s:%d", _client->remoteHost()->cString(),
                                     _client->remotePort() != nullptr ? _client->remotePort()->intValue() : 0)
        ->cString();
}

// ---- Towards the client ----------------------------------------------------------------------

void KolmarTCPLink::handleMessage(FData* block) {
    std::uint32_t length = block->length();
    FRef<FMutableData> message(newLanMessage(block->bytes(), length));
    // The level is tested first, so that the message's description is not built for a log that
    // would discard it.
    if (gLog->isEnabledAtLevel(kLogLevel)) {
        gLog->logAtLevel(kLogLevel, "Controller::send2tcp: send: %s\n", message->description()->cString());
    }
    if (!_client) {
        gLog->logAtLevel(
            kLogLevel, "Controller::send2tcp: no client connected, datablock of %u bytes dropped\n", length);
        gSysLog->log("(WRN0083)Kolmar: a data block of %d bytes from the PBX arrived while no CSTA client is "
                     "connected; dropped\n",
                     static_cast<int>(length));
        _dropped.add("no_client");
        return;
    }
    int result = _client->writeData(message.get());
    if (result == 0) {
        // The block's bytes, as counted toward the PBX: the 2-byte length is framing.
        _traffic.count(FTrafficMetrics::toClient, length);
        return;
    }
    _dropped.add("client_not_reading");
    gLog->log("(ASSERTION FAILED) Controller::send2tcp: the client does not take the data (writeData: %d), "
              "datablock of %u bytes dropped\n",
              result, length);
    // Other write errors drop the message but leave the connection open. The size logged includes
    // the framing: a block of 300 bytes is reported as 302.
    if (result == FileHandle::kBufferFull) {
        // A client that does not read would miss events without knowing: make it reconnect.
        gSysLog->log(
            "(ERR0085)Kolmar: the CSTA client does not read; a message of %d bytes from the PBX does "
            "not fit into writeBufferCapacity %d: message dropped, closing the client connection\n",
            static_cast<int>(length) + 2, writeBufferCapacity());
        closeClient();
        // Told after the close, so the owner already finds hasClient false when it flushes.
        _owner->clientClosed();
    }
}
