/*
 * Translates between connection IDs and CAPI messages: it builds the requests that place, use and
 * clear calls, and turns confirmations and indications into state changes and callbacks.
 * Handle_CAPI_Msg fetches the messages and passes them to Handle_Confirmation or
 * Handle_Indication, which find the table entry by message number, PLCI or NCCI. State changes
 * reported to the owner go through changeState, which updates the table before the callback.
 * Outgoing requests share the _request record, while most responses are built in the received
 * record, so values needed later are copied out first. _placed holds the calls whose B3 connection
 * has not come up yet, which decides whether their end counts as a failure.
 */
#include "kolmar/IsdnConnections.h"

#include "kolmar/CapiLines.h"

#include <cstdio>
#include <initializer_list>
#include <string>

namespace {

// Bounds one run of Handle_CAPI_Msg, so that a steady stream of messages cannot hold the event
// loop.
constexpr int kMessagesPerCall = 6;
// Info values below this do not count as errors: 0x0001 lets a confirmation proceed, 0x2001 makes
// it fail.
constexpr std::uint16_t kFirstErrorInfo = 0x0100;
constexpr std::uint16_t kRejectNormalClearing = 2;

// A message of CAPI's that kolmar cannot place.
void unexpected(const char* text) {
    capiFailure(CapiFailure::Unexpected, nullptr, "%s\n", text);
}

const char* confirmationName(std::uint8_t command) {
    switch (command) {
    case CAPI_ALERT:
        return "ALERT_CONF";
    case CAPI_CONNECT:
        return "CONNECT_CONF";
    case CAPI_DISCONNECT:
        return "DISCONNECT_CONF";
    case CAPI_LISTEN:
        return "LISTEN_CONF";
    case CAPI_INFO:
        return "INFO_CONF";
    case CAPI_CONNECT_B3:
        return "CONNECT_B3_CONF";
    case CAPI_DISCONNECT_B3:
        return "DISCONNECT_B3_CONF";
    case CAPI_DATA_B3:
        return "DATA_B3_CONF";
    default:
        return "a confirmation";
    }
}

// What an operator reads in Sys.log about a failed result: its value and text.
std::string infoDetail(const char* what, std::uint32_t info) {
    char detail[256];
    // Longer texts are cut to the buffer by snprintf, which still ends them with a zero.
    std::snprintf(detail, sizeof detail, "%s: 0x%04X '%s'", what, info,
                  CapiInfoText(static_cast<std::uint16_t>(info)));
    return detail;
}

// Gives the number of the lowest bit set in the mask. The controller's mask 4 has bit 2 set and
// gives 2; further bits are ignored, and a mask of 0 gives 0.
std::uint16_t cipValueOf(std::uint32_t cipMask) {
    for (std::uint16_t bit = 0; bit < 32; ++bit) {
        if (cipMask & (std::uint32_t{1} << bit)) {
            return bit;
        }
    }
    return 0;
}

// CAPI keeps the PLCI in the low 16 bits of an NCCI, so this works for either address: 0x00010201
// gives 0x0201, and a plain PLCI is unchanged.
std::int32_t plciOf(std::uint32_t adr) {
    return static_cast<std::int32_t>(adr & 0xFFFF);
}

} // namespace

IsdnConnections::IsdnConnections(CapiApplication& capi, IsdnCallbacks& callbacks)
    : _capi(capi), _callbacks(callbacks),
      _calls("kolmar_calls_total", "Calls to the PBX placed (CONNECT_REQ asked of CAPI)",
             MetricType::counter),
      _callFailures(
          "kolmar_call_failures_total",
          "Calls placed that ended before their B3 connection was up, by cause: the CAPI info or "
          "reason value in hex (0x3490: normal clearing, 0x34a2: no circuit, 0x2001: message queue full...)",
          MetricType::counter, "cause"),
      _b3Changes("kolmar_b3_changes_total", "B3 connections that came up and went down", MetricType::counter,
                 "state") {
    for (const char* state : {"up", "down"}) {
        _b3Changes.declare(state);
    }
    _table.initialise();
}

// Takes the first controller, counted from 1, with more B channels than table entries. With two
// channels each and entries 2 and 1, controller 2 is chosen. If all are full or there is none, the
// answer is -1.
int IsdnConnections::ChooseController() {
    int count = _capi.GetControllerCount();
    for (int controller = 1; controller <= count; ++controller) {
        if (_capi.bChannelCount(controller) > _table.countOnController(controller)) {
            return controller;
        }
    }
    return -1;
}

// On success the ID is in connectionId and the call proceeds with CONNECT_CONF; on failure
// connectionId is negative and no entry remains. Failures here are counted directly, because the
// ID joins _placed only after CAPI has taken the request.
std::uint32_t IsdnConnections::Connect(int& connectionId, const char* calledNumber, const char* callingNumber,
                                       std::uint32_t cipMask, std::uint16_t b1Protocol,
                                       std::uint16_t b2Protocol, std::uint16_t b3Protocol,
                                       CapiStruct b3Configuration) {
    int controller = ChooseController();
    if (controller < 0) {
        // With no free channel the request still goes out, to controller 1, and CAPI's answer
        // decides.
        controller = 1;
    }
    // Counted before anything can fail, so that each failure counted below belongs to a counted
    // call.
    _calls.add();
    connectionId = _table.allocate();
    if (connectionId < 0) {
        capiFailure(CapiFailure::Connect, nullptr, "Error: no available connection identifiers\n");
        countFailure(kCapiOsResourceError);
        return kCapiOsResourceError;
    }
    // This result stands if one of the numbers does not fit into the table and no request is made.
    std::uint32_t result = kCapiIllegalParameterCoding;
    if (_table.setCalledNumber(connectionId, calledNumber) &&
        _table.setCallingNumber(connectionId, callingNumber)) {
        // The connection ID serves as the message number. CONNECT_CONF brings it back, which is
        // how connectConfirmed finds the entry before a PLCI is known.
        initHeader(_request, _capi.applicationId(), CAPI_CONNECT, CAPI_REQ,
                   static_cast<std::uint16_t>(connectionId), static_cast<std::uint32_t>(controller));
        _request.cipValue = cipValueOf(cipMask);
        _request.calledPartyNumber = _table.calledNumber(connectionId);
        _request.callingPartyNumber = _table.callingNumber(connectionId);
        _request.b1Protocol = b1Protocol;
        _request.b2Protocol = b2Protocol;
        _request.b3Protocol = b3Protocol;
        _request.b3Configuration = b3Configuration;
        result = _capi.PutCapiMessage(_request);
    } else {
        capiFailure(CapiFailure::Connect, nullptr, "Connect: number too long\n");
    }
    if (result != 0) {
        _table.free(connectionId);
        connectionId = -1;
        capiFailure(CapiFailure::Connect, infoDetail("the call to the PBX is not placed", result).c_str(),
                    "Connect: error in CAPI_PUT_MESSAGE\n");
        countFailure(result);
    } else {
        _placed.insert(connectionId);
    }
    return result;
}

std::uint32_t IsdnConnections::disconnectCall(std::int32_t plci) {
    return _capi.DISCONNECT_REQ(_request, 0, static_cast<std::uint32_t>(plci), AdditionalInfoParts{});
}

// Clears in the order CAPI needs: an existing B3 connection goes down first, and its
// DISCONNECT_B3_IND then triggers DISCONNECT_REQ because clearOnB3Down is set. Without one, or
// with its end already pending, the call is disconnected directly. In the remaining states there
// is nothing to request and the answer is 0.
std::uint32_t IsdnConnections::Disconnect(int connectionId) {
    switch (_table.getState(connectionId)) {
    case B_ConnectPending:
    case Connected:
        _table.setClearOnB3Down(connectionId, 1);
        initHeader(_request, _capi.applicationId(), CAPI_DISCONNECT_B3, CAPI_REQ, 0,
                   static_cast<std::uint32_t>(_table.getNCCI(connectionId)));
        return _capi.PutCapiMessage(_request);
    case D_ConnectPending:
    case D_Connected:
    case B_DisconnectPending:
        _table.setClearOnB3Down(connectionId, 1);
        return disconnectCall(_table.getPLCI(connectionId));
    default:
        return 0;
    }
}

// Uses the number stored by connectIndicated, which the next CONNECT_IND overwrites; call it from
// within MainIncomingCall.
std::uint32_t IsdnConnections::RejectCall(int connectionId, std::uint16_t reject) {
    return _capi.CONNECT_RESP(_request, _connectIndMessageNumber,
                              static_cast<std::uint32_t>(_table.getPLCI(connectionId)), reject,
                              BProtocolParts{}, nullptr, nullptr, nullptr, AdditionalInfoParts{});
}

// Passes the address of the data, not a copy. The caller must keep the bytes unchanged until the
// DATA_B3_CONF arrives or the connection is gone.
std::uint32_t IsdnConnections::SendData(int connectionId, const std::uint8_t* data, std::uint16_t length,
                                        std::uint16_t handle) {
    initHeader(_request, _capi.applicationId(), CAPI_DATA_B3, CAPI_REQ, 0,
               static_cast<std::uint32_t>(_table.getNCCI(connectionId)));
    _request.data = reinterpret_cast<std::uintptr_t>(data);
    _request.dataLength = length;
    _request.dataHandle = handle;
    return _capi.PutCapiMessage(_request);
}

// Answers kCapiQueueEmpty when the queue was emptied, the error when a fetch failed, and 0 when
// messages may remain. With eight waiting, the first call handles six and answers 0, the second
// handles two and answers kCapiQueueEmpty.
std::uint32_t IsdnConnections::Handle_CAPI_Msg() {
    CapiMessage& message = _capi.receivedMessage();
    for (int i = 0; i < kMessagesPerCall; ++i) {
        std::uint32_t result = _capi.CAPI_GET_CMSG(message, _capi.applicationId());
        if (result == kCapiQueueEmpty) {
            return result;
        }
        if (result != 0) {
            capiFailure(CapiFailure::Fetch, infoDetail("CAPI_GET_MESSAGE", result).c_str(),
                        "Error: CAPI_GET_CMSG returns Info != 0 in function Handle_CAPI_Msg\n");
            return result;
        }
        if (message.subcommand == CAPI_CONF) {
            Handle_Confirmation(message);
        } else if (message.subcommand == CAPI_IND) {
            Handle_Indication(message);
        } else {
            unexpected("Error: Unknown subcommand in function Handle_CAPI_Msg");
            return 0;
        }
    }
    return 0;
}

// The label is lower-case hex with at least four digits, as the metric's description shows it:
// 0x3490 becomes "0x3490", and 0x34A2 becomes "0x34a2".
void IsdnConnections::countFailure(std::uint32_t cause) {
    char label[16];
    std::snprintf(label, sizeof label, "0x%04x", static_cast<unsigned>(cause));
    _callFailures.add(label);
}

// Counts a failure only for an ID still in _placed. Offered calls never enter it and successful
// ones have left it, so their end is not counted; the erase also prevents a second count.
void IsdnConnections::callEnded(int connectionId, std::uint32_t cause) {
    if (_placed.erase(connectionId) > 0) {
        countFailure(cause);
    }
}

// Compares the old state with the new one before storing it, so that "up" and "down" count
// transitions and a repeated state adds nothing. The table is written before the callback because
// the owner reads the state from it.
void IsdnConnections::changeState(int connectionId, ConnectionState state) {
    bool wasUp = _table.getState(connectionId) == Connected;
    if (state == Connected && !wasUp) {
        _placed.erase(connectionId);
        _b3Changes.add("up");
    } else if (wasUp && state != Connected) {
        _b3Changes.add("down");
    }
    _table.setState(connectionId, state);
    _callbacks.MainConnectionStateChanged(connectionId, state);
}

void IsdnConnections::connectConfirmed(const CapiMessage& message, bool failed) {
    int id = message.messageNumber;
    if (!_table.inUse(id)) {
        // Kolmar numbers its CONNECT_REQs with their ConnectionIDs; a call nobody owns is cleared.
        unexpected("Error: invalid message number in CONNECT_CONF in function Handle_Confirmation");
        // CAPI has set up a call that no entry tracks, so its PLCI from the message is used to end
        // it.
        if (!failed) {
            disconnectCall(plciOf(message.adr));
        }
        return;
    }
    if (failed) {
        // The cause is counted first. The owner then sees the call pass through D_ConnectPending
        // to Disconnected, and the entry is freed last, so its ID cannot go to another call during
        // the callbacks.
        callEnded(id, message.info);
        changeState(id, D_ConnectPending);
        changeState(id, Disconnected);
        _table.free(id);
        return;
    }
    _table.setPLCI(id, plciOf(message.adr));
    // Until the B3 connection is active, its loss ends the whole call. CONNECT_B3_ACTIVE_IND
    // changes this to 0.
    _table.setClearOnB3Down(id, 1);
    changeState(id, D_ConnectPending);
}

// Matches each confirmation to its entry and moves the state on only if the request succeeded. A
// failed disconnect leaves the state as it was.
void IsdnConnections::Handle_Confirmation(CapiMessage& message) {
    bool failed = message.info >= kFirstErrorInfo;
    if (failed) {
        capiFailure(CapiFailure::Refused, infoDetail(confirmationName(message.command), message.info).c_str(),
                    "Error: Info value 0x%x indicates error, function Handle_Confirmation\n", message.info);
    }
    switch (message.command) {
    case CAPI_CONNECT:
        connectConfirmed(message, failed);
        break;
    case CAPI_CONNECT_B3: {
        int id = _table.findByPLCI(plciOf(message.adr));
        if (id < 0) {
            unexpected("Error: invalid PLCI in CONNECT_B3_CONF in function Handle_Confirmation");
        } else if (failed) {
            // The call is of no use without a B3 connection, so it is cleared.
            disconnectCall(_table.getPLCI(id));
        } else {
            _table.setNCCI(id, static_cast<std::int32_t>(message.adr));
            changeState(id, B_ConnectPending);
        }
        break;
    }
    case CAPI_DISCONNECT_B3: {
        int id = _table.findByNCCI(static_cast<std::int32_t>(message.adr));
        if (id < 0) {
            unexpected("Error: invalid NCCI in DISCONNECT_B3_CONF in function Handle_Confirmation");
        } else if (!failed) {
            _table.setClearOnB3Down(id, 1);
            changeState(id, B_DisconnectPending);
        }
        break;
    }
    case CAPI_DISCONNECT: {
        int id = _table.findByPLCI(static_cast<std::int32_t>(message.adr));
        // A success without an entry is normal: it answers the request for a call that nobody
        // owned or whose entry was freed early.
        if (id < 0 && failed) {
            unexpected("Error: invalid PLCI in DISCONNECT_CONF in function Handle_Confirmation");
        } else if (id >= 0 && !failed) {
            changeState(id, D_DisconnectPending);
        }
        break;
    }
    case CAPI_DATA_B3:
        // The info goes on unfiltered, and an NCCI no longer in the table gives a negative ID; the
        // owner sorts out both.
        _callbacks.MainDataConf(_table.findByNCCI(static_cast<std::int32_t>(message.adr)), message.dataHandle,
                                message.info);
        break;
    case CAPI_ALERT:
    case CAPI_LISTEN:
    case CAPI_INFO:
        if (failed) {
            capiLine("Error: Info != 0 in %s_CONF in function Handle_Confirmation\n",
                     message.command == CAPI_ALERT    ? "ALERT"
                     : message.command == CAPI_LISTEN ? "LISTEN"
                                                      : "INFO");
        }
        break;
    default:
        unexpected("Error: Confirmation not handled in function Handle_Confirmation");
        break;
    }
}

// Registers an offered call and alerts it, which leaves the decision to the owner. A repeated
// indication for a known PLCI reuses its entry. With the table full, the call is rejected and the
// owner hears nothing.
void IsdnConnections::connectIndicated(CapiMessage& message) {
    std::uint16_t messageNumber = message.messageNumber;
    std::int32_t plci = static_cast<std::int32_t>(message.adr);
    int id = _table.findByPLCI(plci);
    if (id < 0) {
        id = _table.allocate();
    }
    if (id < 0) {
        _capi.CONNECT_RESP(message, messageNumber, static_cast<std::uint32_t>(plci), kRejectNormalClearing,
                           BProtocolParts{}, nullptr, nullptr, nullptr, AdditionalInfoParts{});
        return;
    }
    _table.setPLCI(id, plci);
    _table.setCallingNumber(id, message.callingPartyNumber);
    _table.setCalledNumber(id, message.calledPartyNumber);
    _connectIndMessageNumber = messageNumber;
    _capi.ALERT_REQ(_request, 0, static_cast<std::uint32_t>(plci), AdditionalInfoParts{});
    // Set directly, without a callback, because the owner does not know this ID yet. The
    // changeState after MainIncomingCall reports the state once it does.
    _table.setState(id, D_ConnectPending);
    _callbacks.MainIncomingCall(id, _table.callingDigits(id).c_str());
    changeState(id, D_ConnectPending);
}

void IsdnConnections::dataIndicated(CapiMessage& message) {
    int id = _table.findByNCCI(static_cast<std::int32_t>(message.adr));
    // Copied because the response is built in the same record and must carry these values.
    std::uint16_t messageNumber = message.messageNumber;
    std::uint32_t adr = message.adr;
    std::uint16_t handle = message.dataHandle;
    int respond = 1;
    // An empty block is not passed on but is still answered, as CAPI expects a response for each
    // block.
    if (message.dataLength != 0) {
        _callbacks.MainDataAvailable(id, reinterpret_cast<const std::uint8_t*>(message.data),
                                     message.dataLength, handle, respond);
    }
    // The response comes after the callback, since it lets CAPI reuse the data buffer.
    if (respond != 0) {
        _capi.DATA_B3_RESP(message, messageNumber, adr, handle);
    }
}

// Answers each known indication even if no entry matches, so that late messages of a freed call
// are still acknowledged. The address fields are copied first because the responses overwrite the
// record.
void IsdnConnections::Handle_Indication(CapiMessage& message) {
    std::uint16_t messageNumber = message.messageNumber;
    std::uint32_t adr = message.adr;
    std::int32_t address = static_cast<std::int32_t>(adr);
    switch (message.command) {
    case CAPI_CONNECT:
        connectIndicated(message);
        break;
    case CAPI_CONNECT_ACTIVE: {
        int id = _table.findByPLCI(address);
        _capi.CONNECT_ACTIVE_RESP(message, messageNumber, adr);
        if (id >= 0) {
            changeState(id, D_Connected);
        }
        break;
    }
    case CAPI_CONNECT_B3: {
        int id = _table.findByPLCI(plciOf(adr));
        // The NCCI is stored now because the later B3 messages are matched by it.
        _table.setNCCI(id, address);
        _capi.CONNECT_B3_RESP(message, messageNumber, adr, 0, nullptr);
        if (id >= 0) {
            changeState(id, B_ConnectPending);
        }
        break;
    }
    case CAPI_CONNECT_B3_ACTIVE: {
        int id = _table.findByNCCI(address);
        // From here on the PBX may take the B3 connection down without ending the call; the
        // controller waits for it to return. Disconnect sets the flag to 1 again.
        _table.setClearOnB3Down(id, 0);
        _capi.CONNECT_B3_ACTIVE_RESP(message, messageNumber, adr);
        if (id >= 0) {
            changeState(id, Connected);
        }
        break;
    }
    case CAPI_DATA_B3:
        dataIndicated(message);
        break;
    case CAPI_DISCONNECT_B3: {
        int id = _table.findByNCCI(address);
        _table.setNCCI(id, -1);
        _capi.DISCONNECT_B3_RESP(message, messageNumber, adr);
        if (id >= 0) {
            // The call itself is still up, so the state returns to D_Connected. The callback runs
            // before the flag is read, so a Disconnect made in it is taken into account.
            changeState(id, D_Connected);
            if (_table.getClearOnB3Down(id)) {
                disconnectCall(_table.getPLCI(id));
            }
        }
        break;
    }
    case CAPI_DISCONNECT: {
        // The response is built in the received record.
        std::uint16_t reason = message.reason;
        _capi.DISCONNECT_RESP(message, messageNumber, adr);
        int id = _table.findByPLCI(address);
        if (id >= 0) {
            // A call that never reached Connected is counted with this reason. The entry outlives
            // the callback, in which the owner still looks up the ID, and is freed afterwards.
            callEnded(id, reason);
            changeState(id, Disconnected);
            _table.free(id);
        }
        break;
    }
    case CAPI_INFO:
        _capi.INFO_RESP(message, messageNumber, adr);
        break;
    default:
        unexpected("Error: Indication not handled in function Handle_Indication");
        break;
    }
}
