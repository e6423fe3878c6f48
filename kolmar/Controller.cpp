/*
 * Relays the client's messages to the PBX over one outgoing ISDN data call and hands the PBX's
 * blocks to the next stage. The client's side enters through open, handleMessage and flush, CAPI's
 * side through processNotification, whose Handle_CAPI_Msg runs the Main callbacks, and the guard
 * timer through timerEvent. They share _linkState, the connection IDs in _linkConnections and the
 * send queue, whose first message stays queued while _inFlight points to it. A confirmation
 * removes that message and sends the next one; a refusal or a lost B3 connection makes the same
 * message go again. When the link's call ends, linkConnectionGone sets the link to Idle, closes
 * the client and drops what is queued.
 */
#include "kolmar/Controller.h"

#include "app/FApplication.h"
#include "events/FEvent.h"
#include "events/FTimer.h"
#include "foundation/FData.h"
#include "foundation/FDictionary.h"
#include "foundation/FList.h"
#include "foundation/FLog.h"
#include "foundation/FSettings.h"
#include "foundation/FString.h"
#include "kolmar/KolmarCapi.h"
#include "kolmar/KolmarMetrics.h"
#include "platform/Clock.h"

namespace {

constexpr int kLogLevel = 4;
// Refusals of one block before the client is made to resynchronise.
constexpr int kMaxRefusals = 3;
// The teardown's wait for CAPI, between two looks at the time left.
constexpr int kTeardownWaitMillis = 100;

int moduleTimeout() {
    return intSetting("moduleTimeout", 15);
}

} // namespace

// Without a binding or a registration _connections stays null and _registered false. placeCall
// uses _connections unchecked, so isRegistered has to be asked before a client is let in.
Controller::Controller(ControllerOwner* owner)
    : _owner(owner), _received(new FMutableData()),
      _traffic(kKolmarMetricPrefix, kKolmarMessagesHelp, kKolmarBytesHelp, {FTrafficMetrics::toPbx}),
      _blocksRepeated(
          "kolmar_blocks_repeated_total",
          "Data blocks sent to the PBX again (refused in their confirmation, or in flight when the "
          "B3 connection went down)",
          MetricType::counter),
      _pendingMessages("kolmar_pending_messages",
                       "Messages of the client waiting for the PBX now (the one in "
                       "flight included)",
                       MetricType::gauge),
      _pendingHighWater("kolmar_pending_messages_high_water",
                        "The most messages that have waited for the PBX at once", MetricType::gauge),
      _dropped(kKolmarDroppedMetric, kKolmarDroppedHelp, MetricType::counter, "reason"),
      _callState("kolmar_call", "1 while kolmar's ISDN call to the PBX is connected",
                 [this] {
                     // The range test depends on the order of the enum's values: reordering
                     // ConnectionState, or adding a state between these two, changes what this
                     // metric counts as connected.
                     ConnectionState state = linkConnectionState();
                     return state >= D_Connected && state <= B_DisconnectPending;
                 }),
      _b3State("kolmar_b3", "1 while the B3 connection of the call to the PBX is up",
               [this] { return linkConnectionState() == Connected; }) {
    // The same labels are passed to _dropped.add by enqueue2isdn directly and by
    // blockRefusedForGood and linkConnectionGone through dropUnsent; keep both sides in step.
    for (const char* reason : {"pbx_backlog", "call_ended", "refused_by_pbx"}) {
        _dropped.declare(reason);
    }
    // The null check is needed because teardown releases the queue while the metric still exists.
    _pendingMessages.setSampler([this] { return _sendQueue ? _sendQueue->count() : 0; });
    gLog->logAtLevel(kLogLevel, "Build: %s %s\n", __DATE__, __TIME__);
    _sendQueue.reset(new FList());
    std::unique_ptr<CapiBinding> binding = takeKolmarCapiBinding();
    if (binding) {
        _capi = std::make_unique<CapiApplication>(std::move(binding));
    }
    if (!_capi || _capi->RegisterCAPI() == 0) {
        gLog->logAtLevel(kLogLevel, "Controller::Controller: Can't register CAPI. Exiting.\n");
        return;
    }
    _registered = true;
    _connections = std::make_unique<IsdnConnections>(*_capi, *this);
    _linkState = Idle;
    _capiWatcher = FRef<CapiWatcher>(new CapiWatcher(*_capi, [this] { return processNotification(); }));
    // Without a watcher nothing would call processNotification, so a started registration counts
    // as failed too; teardown then skips the clearing of calls.
    if (!_capiWatcher->start()) {
        gLog->log("(ASSERTION FAILED) Controller::Controller: CAPI gives nothing to wait on for messages\n");
        _registered = false;
    }
}

Controller::~Controller() {
    teardown();
}

// ---- The client, as the TCP side reports it ------------------------------------------------

void Controller::open() {
    // In Dialing or Established the new client takes over the standing call. In Clearing no call
    // is placed: the end of the old call closes this client as well, and the one after it finds
    // the link Idle.
    if (_linkState == Idle) {
        placeCall();
    }
    sendIfIdle();
    refreshStates();
}

void Controller::flush() {
    clientLeft();
    refreshStates();
}

void Controller::handleMessage(FData* message) {
    // While blockRefusedForGood collects unread messages they are just queued for the count. Going
    // through enqueue2isdn could hit the capacity limit and close the client in the middle of the
    // collection.
    if (_collectingUnread) {
        queueMessage(message);
        return;
    }
    if (enqueue2isdn(message)) {
        sendIfIdle();
    }
}

void Controller::timerEvent(FEvent* event) {
    // A timer event may still arrive after its guard was stopped or replaced; the comparison lets
    // through the event of the present guard alone.
    if (!_guard || event->userData() != _guard.get()) {
        return;
    }
    guardExpired();
    sendIfIdle();
    refreshStates();
    gLog->logAtLevel(kLogLevel, "Controller::processEvent:leaving Method.\n");
}

void Controller::sendIfIdle() {
    // The test for a block in flight is essential: send2isdn takes a non-null _inFlight as
    // confirmed and would remove a message the PBX may not have.
    if (_inFlight == nullptr && _sendQueue->count() != 0) {
        send2isdn();
    }
}

// Chooses between clearing at once and draining. With three messages queued, the drain runs from
// confirmation to confirmation through send2isdn, which calls drainDone when the queue is empty. A
// call still being dialled drains too, once its B3 connection is up. The guard covers the whole
// drain and is not restarted for each message.
void Controller::clientLeft() {
    bool callInUse = _linkState == Dialing || _linkState == Established;
    if (!callInUse || _sendQueue->count() == 0) {
        clearLinkCall("Controller::processEvent: ", "Disconnect: ");
        return;
    }
    // What the client sent before it left is the CSTA server's word: it still goes to the PBX.
    gLog->logAtLevel(kLogLevel,
                     "Controller::processEvent: %u messages of the client still go to the PBX before the "
                     "call is cleared\n",
                     _sendQueue->count());
    _draining = true;
    startGuard();
}

// The drain's guard ends here, and clearLinkCall starts a fresh one for the clearing. With a
// moduleTimeout of 15, drain and clearing together may therefore take about 30 seconds.
void Controller::drainDone() {
    _draining = false;
    stopGuard();
    clearLinkCall("Controller::send2isdn: ", "Disconnect: ");
}

// One timer serves both the drain and the clearing, so an earlier one is stopped first.
// guardExpired tells the two apart by _linkState and _draining.
void Controller::startGuard() {
    stopGuard();
    _guard.reset(new FTimer(this, moduleTimeout()));
    _guard->start();
}

void Controller::stopGuard() {
    if (_guard) {
        _guard->stop();
        _guard.reset();
    }
}

void Controller::guardExpired() {
    // Released before anything else, because clearLinkCall below may start a new guard that a
    // later reset would destroy.
    _guard.reset();
    if (_linkState == Clearing) {
        clearingFailed("was refused or not confirmed");
        return;
    }
    if (!_draining) {
        return;
    }
    _draining = false;
    // The block in flight was handed to CAPI: it may well have reached the PBX, only its
    // confirmation is missing, so it is told apart from the messages that never left.
    std::uint32_t handedOver = _inFlight != nullptr ? 1 : 0;
    std::uint32_t handedBytes = _inFlight != nullptr ? _inFlight->length() : 0;
    // The queue's totals include the block in flight, so it is subtracted. With 3 messages of 500
    // bytes queued and 200 of those bytes in flight, the line reports 2 messages (300 bytes)
    // dropped and 1 message (200 bytes) unconfirmed.
    gSysLog->log(
        "(WRN0081)Kolmar: the CSTA client has left; its last %u messages (%u bytes) were not sent to the "
        "PBX within moduleTimeout (%d seconds) and are dropped, %u message (%u bytes) handed to the "
        "ISDN connection is not confirmed and may have reached the PBX; the call is cleared\n",
        _sendQueue->count() - handedOver, _queuedBytes - handedBytes, moduleTimeout(), handedOver,
        handedBytes);
    // The block in flight stays with CAPI until the call is gone; the rest goes with it.
    _unsentReported = true;
    // The queue itself is emptied later, in linkConnectionGone. _unsentReported then keeps
    // dropUnsent from logging the same messages twice, while its metric still counts them.
    clearLinkCall("Controller::processEvent: ", "Disconnect: ");
}

// Ends a clearing without CAPI's help, after the guard ran out or the request was refused. Freeing
// the table entry gives its ID back, and linkConnectionGone does the same clean-up as for a call
// that ended normally.
void Controller::clearingFailed(const char* why) {
    int connectionId = _linkConnections[0];
    gSysLog->log("(ERR0086)Kolmar: clearing the ISDN call to the PBX %s within moduleTimeout (%d seconds); "
                 "the link is taken as idle, the next CSTA client places a new call\n",
                 why, moduleTimeout());
    stopGuard();
    if (connectionId != -1) {
        // CAPI may still report the old call; it then meets no entry and is only answered.
        _connections->table().free(connectionId);
    }
    linkConnectionGone(connectionId);
}

void Controller::placeCall() {
    if (_linkConnections[0] != -1) {
        gLog->logAtLevel(kLogLevel, "Controller::processEvent: Connection is already in use\n");
        _linkState = Dialing;
        return;
    }
    auto* number = dynamic_cast<FString*>(gSettings->objectForCStringKey("cstaLinkNumber"));
    const char* called = number != nullptr ? number->cString() : "";
    // Empties the queue without a count or a log line, so a client's messages must not be queued
    // before its open.
    resetQueue();
    // Connect writes the new ID straight into slot 0, where the callbacks look for it when the
    // confirmation arrives. A result of 0 means just that CAPI took the request; whether the PBX
    // answers shows later in the state changes.
    unsigned result = _connections->Connect(_linkConnections[0], called, nullptr, 4, 0, 0, 0, nullptr);
    if (result != 0) {
        // No call, so nothing would ever end this client: the next one gets a new call instead.
        _linkConnections[0] = -1;
        _linkState = Idle;
        gLog->log("(ASSERTION FAILED) Controller::processEvent: the call to %s could not be placed, error: "
                  "0x%04X '%s'; closing the client connection\n",
                  called, result, CapiInfoText(static_cast<std::uint16_t>(result)));
        _owner->closeClient();
        return;
    }
    _linkState = Dialing;
}

// Asks for the end of the link's call and returns at once; the end itself arrives through
// MainConnectionStateChanged. Outside Dialing and Established it does nothing, so callers may
// repeat it, for instance after closing the client has already led here.
void Controller::clearLinkCall(const char* where, const char* invalidPrefix) {
    if (_linkState != Dialing && _linkState != Established) {
        return;
    }
    int connectionId = _linkConnections[0];
    _draining = false;
    if (connectionId == -1) {
        gLog->logAtLevel(kLogLevel, "%s%sConnectionID is invalid\n", where, invalidPrefix);
    } else if (needsClearing(connectionId)) {
        // State and guard are set before the request, so that a refusal finds them in place for
        // clearingFailed to undo. Clearing also stops send2isdn and keeps b3Changed from reacting
        // to the B3 connection going down on request.
        _linkState = Clearing;
        startGuard();
        if (_connections->Disconnect(connectionId) != 0) {
            clearingFailed("was refused by CAPI");
        }
    } else {
        // The link state is left alone here. If CAPI has not yet confirmed the call, the next
        // state change clears it, unless a new client has taken it over by then.
        gLog->logAtLevel(kLogLevel, "%sDisconnect_h: slot %d ID %d is disconnected\n", where, 0,
                         connectionId);
    }
}

// _inFlight points into the queue without owning anything, so both must be reset together. CAPI
// must have finished with the block in flight, since SendData gave it a pointer to these bytes.
void Controller::resetQueue() {
    _sendQueue.reset(new FList());
    _inFlight = nullptr;
    _queuedBytes = 0;
    _refusals = 0;
    _unsentReported = false;
    _frontSent = false;
}

void Controller::dropUnsent(const char* why, const char* label) {
    // Counted even when the log line is suppressed; the count includes a block in flight.
    _dropped.add(label, _sendQueue->count());
    if (_sendQueue->count() != 0 && !_unsentReported) {
        gSysLog->log("(WRN0082)Kolmar: %s; %u messages (%u bytes) of the CSTA client were not sent to the "
                     "PBX and are dropped\n",
                     why, _sendQueue->count(), _queuedBytes);
    }
    resetQueue();
}

// ---- Towards the PBX -------------------------------------------------------------------------

bool Controller::enqueue2isdn(FData* message) {
    std::uint32_t capacity =
        static_cast<std::uint32_t>(intSetting("writeBufferCapacity", kDefaultWriteBufferCapacity));
    // The bytes of the block in flight count until it is confirmed. With a capacity of 1000 and
    // 900 bytes queued, a message of 100 bytes still fits and one of 101 closes the client.
    if (_queuedBytes + message->length() > capacity) {
        gLog->log(
            "(ASSERTION FAILED) Controller::enqueue2isdn: the ISDN side does not take the client's data "
            "fast enough: %u messages (%u bytes) wait, a message of %u bytes exceeds writeBufferCapacity "
            "%u; closing the client connection, the waiting messages and the rest are not sent\n",
            _sendQueue->count(), _queuedBytes, message->length(), capacity);
        // This counts the rejected message alone. Those already queued are counted as call_ended
        // when the call is gone.
        _dropped.add("pbx_backlog");
        _owner->closeClient();
        // This client gets no drain: clearLinkCall also resets _draining, in case closing the
        // client has just started one.
        clearLinkCall("Controller::enqueue2isdn: ", "Disconnect: ");
        return false;
    }
    FData* queued = queueMessage(message);
    _pendingHighWater.raiseTo(_sendQueue->count());
    logData("Controller::enqueue2isdn: enq: %s\n", queued);
    return true;
}

// Keeps the byte total in step with the queue but checks no capacity, which is up to enqueue2isdn.
// The answered pointer is borrowed from the queue and ends with the message's removal.
FData* Controller::queueMessage(FData* message) {
    FRef<FData> copy(new FData(message->bytes(), message->length()));
    _sendQueue->addObject(copy.get());
    _queuedBytes += message->length();
    return copy.get();
}

// Advances the queue: a non-null _inFlight is taken as confirmed, so call this with a block in
// flight only from its successful confirmation. With A (100 bytes) in flight and B (50 bytes)
// behind it, _queuedBytes falls from 150 to 50, A is removed and B is sent. While the link is not
// Established nothing moves.
void Controller::send2isdn() {
    if (_linkState != Established) {
        return;
    }
    // Only a confirmed block leaves the queue: one that was in flight when the B3 connection went
    // was put back (see MainConnectionStateChanged).
    if (_inFlight != nullptr) {
        // The length is read before the removal, which may release the message.
        _queuedBytes -= _inFlight->length();
        _sendQueue->removeObject(_inFlight);
        _inFlight = nullptr;
        _refusals = 0;
        _frontSent = false;
    }
    if (_sendQueue->count() == 0) {
        // An empty queue during a drain means that the last message has been confirmed.
        if (_draining) {
            drainDone();
        }
        return;
    }
    _inFlight = static_cast<FData*>(_sendQueue->firstObject());
    logData("Controller::send2isdn: send: %s\n", _inFlight);
    sendInFlight();
}

// Hands the block to CAPI, for the first time or again; send2isdn and MainDataConf both end up
// here. It never removes the block from the queue, because CAPI may read the bytes until the
// confirmation.
void Controller::sendInFlight() {
    int connectionId = _linkConnections[0];
    if (connectionId == -1) {
        gLog->logAtLevel(kLogLevel, "(ASSERTION FAILED) Controller::send2isdn:ConnectionID is invalid\n");
        return;
    }
    if (_connections->table().getState(connectionId) != Connected) {
        gLog->logAtLevel(kLogLevel,
                         "(ASSERTION FAILED) Controller::send2isdn: Slot %d ID %d is not connected\n", 0,
                         connectionId);
        return;
    }
    // The handle can be the constant 1 because no second block is sent before the first is
    // confirmed; MainDataConf matches by connection.
    unsigned result = _connections->SendData(connectionId, _inFlight->bytes(),
                                             static_cast<std::uint16_t>(_inFlight->length()), 1);
    // _frontSent separates the first acceptance from repeats. A block accepted, refused in its
    // confirmation and accepted again counts once as traffic and once as repeated. An attempt CAPI
    // does not accept counts as neither.
    if (result == 0 && _frontSent) {
        _blocksRepeated.add();
    } else if (result == 0) {
        _frontSent = true;
        _traffic.count(FTrafficMetrics::toPbx, _inFlight->length());
    }
    if (result != 0) {
        // No confirmation will come: the block stays first and is offered again at the next chance.
        gLog->log(
            "(ASSERTION FAILED) Controller::send2isdn: datablock not accepted by CAPI, error: 0x%04X '%s'; "
            "sent again later\n",
            result, CapiInfoText(static_cast<std::uint16_t>(result)));
        _inFlight = nullptr;
    }
}

void Controller::disconnectisdn() {
    clearLinkCall("Controller::disconnectisdn: ", "");
}

// ---- CAPI ------------------------------------------------------------------------------------

std::uint32_t Controller::processNotification() {
    gLog->logAtLevel(kLogLevel, "Controller::processNotification:entering Method.\n");
    std::uint32_t fetched = kCapiQueueEmpty;
    if (_registered) {
        // A block that CAPI did not accept earlier gets another try here, before the fetch.
        if (_inFlight == nullptr && _sendQueue->count() != 0) {
            send2isdn();
        }
        fetched = _connections->Handle_CAPI_Msg();
        refreshStates();
    }
    gLog->logAtLevel(kLogLevel, "Controller::processNotification:leaving Method.\n");
    return fetched;
}

void Controller::MainIncomingCall(int connectionId, const char* callerDigits) {
    gLog->logAtLevel(kLogLevel, "MainIncomingCall: ***** incoming call, ID %d, caller: \"%s\" *****\n",
                     connectionId, callerDigits != nullptr ? callerDigits : "");
    // Slot 0 belongs to the link's own call: an offered call left alerted there would keep the next
    // CSTA client from getting one until the network gave up.
    if (_linkConnections[1] == -1 && _linkConnections[0] != -1) {
        // Left alerted: Kolmar never takes a call.
        _linkConnections[1] = connectionId;
        return;
    }
    gLog->logAtLevel(kLogLevel, "MainIncomingCall: ID %d rejected: kolmar takes no calls\n", connectionId);
    // This must happen inside the callback: RejectCall answers with the message number of the
    // latest CONNECT_IND.
    _connections->RejectCall(connectionId, 2);
}

// The bytes are valid only during the callback, so they are copied and passed on before it
// returns. Leaving respond at 1 lets the connection handling acknowledge the block afterwards.
void Controller::MainDataAvailable(int connectionId, const std::uint8_t* data, int length, unsigned handle,
                                   int& respond) {
    gLog->logAtLevel(kLogLevel,
                     "MainDataAvailable: ***** incoming data, slot %d ID %d, size %d , handle %u *****\n",
                     slotOf(connectionId), connectionId, length, handle);
    // One buffer for every block: the TCP side copies what it writes.
    _received->setLength(0);
    _received->appendBytes(data, static_cast<std::uint32_t>(length));
    passOn(_received.get());
    respond = 1;
}

// Drives the sending: info 0 removes the block and sends the next one, any other value is a
// refusal of the same block. The order of the messages is kept because nothing behind the block is
// sent meanwhile.
void Controller::MainDataConf(int connectionId, unsigned handle, unsigned info) {
    if (info != 0) {
        gLog->logAtLevel(
            kLogLevel,
            "MainDataConf: ***** fatal: datablock slot %d ID %d handle %d NOT sent , error: 0x%04X "
            "'%s'*****\n",
            slotOf(connectionId), connectionId, handle, info, CapiInfoText(static_cast<std::uint16_t>(info)));
    }
    // A confirmation of a B3 connection that has gone, or of a block already put back.
    if (connectionId == -1 || connectionId != _linkConnections[0] || _inFlight == nullptr) {
        gLog->logAtLevel(kLogLevel, "MainDataConf: confirmation of no block in flight ignored\n");
        return;
    }
    if (info == 0) {
        send2isdn();
        return;
    }
    // With kMaxRefusals at 3, the first and second refusals send the block again and the third
    // gives up. The count starts anew with the next block or after a loss of the B3 connection.
    if (++_refusals < kMaxRefusals) {
        gLog->logAtLevel(kLogLevel, "MainDataConf: datablock sent again (refusal %d of %d)\n", _refusals,
                         kMaxRefusals);
        sendInFlight();
        return;
    }
    blockRefusedForGood(info);
}

// The order matters. The log line needs _inFlight, and the unread messages can be collected only
// while the client is still there. The queue is emptied before the client is closed, so that a
// flush caused by the closing finds nothing to drain.
void Controller::blockRefusedForGood(unsigned info) {
    gSysLog->log("(ERR0084)Kolmar: a message of %u bytes was refused %d times by the ISDN connection (0x%04X "
                 "'%s'); closing the CSTA client connection so that the CSTA server reconnects and "
                 "resynchronises\n",
                 _inFlight->length(), kMaxRefusals, info, CapiInfoText(static_cast<std::uint16_t>(info)));
    // What the client sent and was not read yet goes with the connection: it is counted too.
    _collectingUnread = true;
    _owner->passUnreadMessages();
    _collectingUnread = false;
    // CAPI is done with the refused block: the queue can go at once.
    dropUnsent("the CSTA client is closed after a refused message", "refused_by_pbx");
    _owner->closeClient();
    clearLinkCall("Controller::MainDataConf: ", "Disconnect: ");
}

void Controller::MainConnectionStateChanged(int connectionId, ConnectionState state) {
    if (state == Disconnected) {
        linkConnectionGone(connectionId);
        return;
    }
    // While the link is Clearing, the B3 connection goes down on request; treating that as a loss
    // would set the link back to Dialing.
    if (connectionId == _linkConnections[0] && _linkState != Clearing) {
        b3Changed(state);
    }
    // The client left before the call could be cleared (before CAPI had confirmed the request):
    // clear it now rather than keep a call nobody uses.
    if (!_owner->hasClient() && !_draining && connectionId == _linkConnections[0]) {
        clearLinkCall("Controller::MainConnectionStateChanged: ", "Disconnect: ");
    }
    if (state == Connected) {
        // After an interruption this starts with the front of the queue again, since b3Changed has
        // taken back the block in flight. If the client left without queued messages remaining,
        // the link is already Clearing and nothing is sent.
        send2isdn();
    }
}

// Receives the intermediate states of dialling as well; they are ignored because the link is not
// yet Established.
void Controller::b3Changed(ConnectionState state) {
    if (state == Connected) {
        _linkState = Established;
        gSysLog->logEvent("Kolmar: link to the PBX up (ISDN call and B3 connection established)\n");
        return;
    }
    if (_linkState != Established) {
        return;
    }
    // The PBX took the B3 connection down (a call of Kolmar's own keeps clearOnB3Down 0 once
    // active): messages wait for it, and the block in flight was not confirmed, so it goes again.
    _linkState = Dialing;
    // The message remains first in the queue and _frontSent stays true, so its next send counts as
    // repeated. If just the confirmation was lost, the PBX may receive it twice.
    _inFlight = nullptr;
    _refusals = 0;
    gLog->logAtLevel(kLogLevel,
                     "Controller::MainConnectionStateChanged: B3 connection down; %u messages wait for it\n",
                     _sendQueue->count());
    gSysLog->logEvent("Kolmar: link to the PBX down: the B3 connection went down; %u messages wait for it\n",
                      _sendQueue->count());
}

// Slot and state are reset before the client is closed, so that a flush caused by the closing
// finds no call in use and neither drains nor clears. An ID in no slot has no effect.
void Controller::linkConnectionGone(int connectionId) {
    int slot = slotOf(connectionId);
    if (slot >= 0) {
        _linkConnections[slot] = -1;
    }
    // An offered call that goes away leaves the link as it is.
    if (slot != 0) {
        return;
    }
    if (_linkState != Idle) {
        gSysLog->logEvent("Kolmar: link to the PBX down: the ISDN call has ended\n");
    }
    _linkState = Idle;
    _draining = false;
    stopGuard();
    _owner->closeClient();
    dropUnsent("the ISDN call has ended", "call_ended");
}

ConnectionState Controller::linkConnectionState() const {
    int connectionId = _linkConnections[0];
    return _connections && connectionId != -1
               ? static_cast<ConnectionState>(_connections->table().getState(connectionId))
               : Disconnected;
}

void Controller::refreshStates() {
    _callState.refresh();
    _b3State.refresh();
}

// In D_DisconnectPending the end has been requested already, and in Disconnected there is nothing
// CAPI could be asked to clear.
bool Controller::needsClearing(int connectionId) const {
    int state = _connections->table().getState(connectionId);
    return state != Disconnected && state != D_DisconnectPending;
}

int Controller::slotOf(int connectionId) const {
    for (int slot = 0; slot < 2; ++slot) {
        // Free slots hold -1, so without the second test an invalid ID would match one. With slots
        // {-1, 7}, ID 7 gives slot 1 and ID -1 gives -1.
        if (_linkConnections[slot] == connectionId && connectionId != -1) {
            return slot;
        }
    }
    return -1;
}

// The format must take exactly one string.
void Controller::logData(const char* format, FData* data) {
    if (gLog->isEnabledAtLevel(kLogLevel)) {
        gLog->logAtLevel(kLogLevel, format, data != nullptr ? data->description()->cString() : "<null>");
    }
}

// ---- Teardown --------------------------------------------------------------------------------

void Controller::teardown() {
    if (_tornDown) {
        return;
    }
    _tornDown = true;
    // The watcher stops first, so that clearAllConnections alone fetches messages from here on.
    if (_capiWatcher) {
        _capiWatcher->stop();
    }
    if (_registered) {
        clearAllConnections();
    }
    // Idle makes a flush during closeClient return before it looks at the queue, which is released
    // by then. The queue in turn has to outlast clearAllConnections, whose callbacks still use it.
    _linkState = Idle;
    stopGuard();
    _capiWatcher.reset();
    _sendQueue.reset();
    _inFlight = nullptr;
    _owner->closeClient();
}

// Requests the end of both calls, then handles CAPI's messages itself until the callbacks have set
// both slots to -1. A B3 connection goes down first and its call after it, so one slot may need
// several rounds.
void Controller::clearAllConnections() {
    for (int slot = 0; slot < 2; ++slot) {
        int connectionId = _linkConnections[slot];
        // The link's clearing asked for at shutdown is under way: a second request would be refused.
        bool requested = slot == 0 && _linkState == Clearing;
        if (connectionId != -1 && !requested && needsClearing(connectionId)) {
            _connections->Disconnect(connectionId);
        }
    }
    // The loop no longer runs: fetch here, but not for ever.
    int seconds = intSetting("moduleTimeout", 15);
    std::int64_t giveUp = platform::wallClockMillis() + seconds * 1000LL;
    bool timedOut = false;
    bool capiFailed = false;
    while (!timedOut && !capiFailed && (_linkConnections[0] != -1 || _linkConnections[1] != -1)) {
        // The time is checked before each wait, so the loop overruns the limit by little more than
        // one wait of 100 ms. A timeout skips the fetch, which leaves capiFailed false and picks
        // the right line below.
        timedOut = platform::wallClockMillis() >= giveUp;
        // A library that cannot deliver clears nothing more: the slots are reported at once.
        capiFailed = !timedOut && _capi->waitForMessage(kTeardownWaitMillis) &&
                     isCapiFetchFailure(_connections->Handle_CAPI_Msg());
    }
    for (int slot = 0; slot < 2; ++slot) {
        if (_linkConnections[slot] == -1) {
            continue;
        }
        if (timedOut) {
            gLog->log("(ASSERTION FAILED) Controller::ClearAllConnections: slot %d ID %d not cleared "
                      "within %d seconds\n",
                      slot, _linkConnections[slot], seconds);
        } else if (capiFailed) {
            gLog->log("(ASSERTION FAILED) Controller::ClearAllConnections: slot %d ID %d not cleared: CAPI "
                      "delivers no more messages\n",
                      slot, _linkConnections[slot]);
        }
    }
}
