#include "dravel/TCPLink.h"

#include "app/FApplication.h"
#include "app/FServiceHost.h"
#include "dravel/CSTA3Layer5Coder.h"
#include "dravel/DroppedMessages.h"
#include "dravel/TCPTokenizer.h"
#include "events/FEvent.h"
#include "foundation/FData.h"
#include "foundation/FDictionary.h"
#include "foundation/FLog.h"
#include "foundation/FNumber.h"
#include "foundation/FObjectCast.h"
#include "foundation/FSettings.h"
#include "foundation/FString.h"
#include "io/FSocket.h"
#include "relay/FClientGate.h"

namespace {

// "host:port" of a client, for the lines about it.
const char* nameOf(FSocket* socket) {
    // The text belongs to a string that nothing here retains, so callers use the pointer at once
    // and do not store it.
    return FString::stringWithFormat("%s:%d", socket->remoteHost()->cString(),
                                     socket->remotePort()->intValue())
        ->cString();
}

} // namespace

TCPLink::TCPLink(TCPLinkOwner* application)
    : _application(application), _listener("Dravel"),
      _traffic(
          "dravel",
          "Messages relayed: to_pbx taken from the CSTA client for the PBX, to_client written to the client",
          "Bytes of the messages counted in dravel_messages_total"),
      _clientsAccepted("dravel_clients_accepted_total", "CSTA clients accepted and served",
                       MetricType::counter),
      _clientConnected("dravel_client_connected", "1 while a CSTA client is connected and served",
                       MetricType::gauge),
      _fragmentsDropped("dravel_fragments_dropped_total",
                        "Fragments from the PBX dropped because their message could not be completed",
                        MetricType::counter),
      _dropped(kDroppedMessagesMetric, kDroppedMessagesHelp, MetricType::counter, "reason"),
      _writeBufferCapacity("writeBufferCapacity", kDefaultWriteBufferCapacity) {
    _dropped.declare("no_client");
    _dropped.declare("client_not_reading");
    _clientConnected.setSampler([this] { return hasClient() ? 1 : 0; });
}

TCPLink::~TCPLink() = default;

bool TCPLink::setNext(LinkLayer* next) {
    Link::setNext(next);
    _readBuffer.reset(new FMutableData());
    _readBuffer->setCapacity(kReadSize);
    _tokenizer.reset(new TCPTokenizer());
    if (!_listener.openGate()) {
        return false;
    }
    if (!_listener.listen(this)) {
        gSysLog->log("(ERR0025)Dravel: could not get TCP port %d%s\n", _listener.port(),
                     cstaLinkAddressSuffix()->cString());
        return false;
    }
    gSysLog->log("Tessel ready.\n");
    reportServiceReady();
    return true;
}

void TCPLink::setLog(FLog* log) {
    _tcpLog = FRef<FLog>::retain(log);
    if (_tokenizer) {
        _tokenizer->setLog(log);
    }
}

void TCPLink::shutdown() {
    _listener.shutdown();
    Link::shutdown();
}

void TCPLink::reinit() {
    _clientSocket.reset();
    // Nothing received before a reset reaches a client taken after it.
    dropIncompleteMessage("the links were reset");
    if (_tokenizer) {
        _tokenizer->reset();
    }
    // A link that is shut down stays without a port.
    if (_listener.isListening() || isShutdown()) {
        return;
    }
    if (!_listener.listen(this)) {
        gSysLog->log("(ERR0025)Dravel: could not get TCP port %d%s.Killing Process.\n", _listener.port(),
                     cstaLinkAddressSuffix()->cString());
        gLog->log("reinit: CSTA-TCP not available.\nKilling Process\n");
        _application->stopAfterFault();
        return;
    }
    gSysLog->logEvent("Dravel ready.\n");
}

void TCPLink::connectionRequest(FEvent*) {
    // One CSTA server connection at a time; a closed one is kept until its frames have left.
    const char* busy = !_clientSocket ? nullptr
                       : _clientSocket->fd() >= 0
                           ? "another client is connected"
                           : "the last client's messages are still being sent to the PBX";
    FSocket* accepted = _listener.accept(this, busy);
    if (accepted == nullptr) {
        return;
    }
    gSysLog->logEvent("Dravel accepted TCP-client %s\n", nameOf(accepted));
    _clientsAccepted.add();
    _clientSocket = FRef<FSocket>::retain(accepted);
    // Its start went to nobody or to another client.
    dropIncompleteMessage("a new CSTA client was taken");
    _application->openLinks();
}

void TCPLink::closeClient() {
    // A repeated call does nothing, so clientClosed is not announced again for a client that is
    // already closed.
    if (!_clientSocket || _clientSocket->fd() < 0) {
        return;
    }
    // Kept until the links are reset, so that new clients wait for the pending frames to leave.
    _clientSocket->close();
    _application->clientClosed();
}

void TCPLink::dropIncompleteMessage(const char* reason) {
    dropIncompleteLanMessage(_coder, reason);
}

const char* TCPLink::clientName() const {
    return _clientSocket ? nameOf(_clientSocket.get()) : "";
}

void TCPLink::socketNotify(FEvent* event) {
    auto* socket = objectAs<FSocket>(event->userData());
    if (socket == nullptr) {
        return;
    }
    _readBuffer->setLength(0);
    long count = socket->receive(_readBuffer.get(), kReadSize);
    if (socket != _clientSocket.get()) {
        gLog->log("(ASSERTION FAILED) RouterApplication::processEvent:Got SOCKET_NOTIFY for unknown fd %s\n",
                  socket->description()->cString());
        return;
    }
    if (count < 0) {
        // Nothing there after all; the connection is fine.
        socket->watchForRead(0);
        return;
    }
    if (count == 0) {
        _application->clientClosed();
        return;
    }
    socket->watchForRead(0);
    processTCPmessage(_readBuffer.get());
}

void TCPLink::processTCPmessage(FData* bytes) {
    takeTokens(*_tokenizer, bytes, _tcpLog.get(), "RouterApplication::processTCPmessage", [this](int token) {
        // A client closed while its messages were taken leaves the rest unsent.
        if (token != TCPTokenizer::TT_MESSAGE || !_clientSocket || _clientSocket->fd() < 0) {
            return false;
        }
        FData* message = _tokenizer->tokenMessage();
        if (_tcpLog && _tcpLog->isEnabled()) {
            logIfPresent(_tcpLog.get(), "RouterApplication::processTCPmessage got\tMessage:\n%s\n",
                         message->spacedHexDescription()->cString());
        }
        _traffic.count(FTrafficMetrics::toPbx, message->length());
        passOn(message);
        return true;
    });
}

void TCPLink::handleMessage(FData* payload) {
    // The coder joins fragments whether or not a client is there to take the result.
    FData* message = lanMessageFromV24(payload, _coder, &_fragmentsDropped);
    if (message == nullptr) {
        return;
    }
    if (!_clientSocket || _clientSocket->fd() < 0) {
        gLog->log("(ASSERTION FAILED) RouterApplication::send_TCPMessage: no clientsocket\n");
        _dropped.add("no_client");
        return;
    }
    // The bytes a client's connection may hold back before it counts as stuck.
    int configured = _writeBufferCapacity.value();
    auto capacity = static_cast<std::uint32_t>(configured > 0 ? configured : kDefaultWriteBufferCapacity);
    if (!_clientSocket->sendQueued(message, capacity)) {
        gSysLog->log("Dravel: TCP-client %s does not read; %u bytes wait for it, no room for a message of %u "
                     "bytes (writeBufferCapacity %u): message dropped, closing TCP-client connection\n",
                     clientName(), _clientSocket->queuedLength(), message->length(), capacity);
        _dropped.add("client_not_reading");
        closeClient();
        return;
    }
    _traffic.count(FTrafficMetrics::toClient, message->length());
}

bool TCPLink::hasClient() const {
    // The socket object outlives its connection until reinit, so the pointer alone does not prove
    // that a client is there.
    return _clientSocket && _clientSocket->fd() >= 0;
}
