#pragma once

#include "app/FMetrics.h"
#include "kolmar/CapiApplication.h"
#include "kolmar/ConnectionTable.h"
#include "kolmar/IsdnCallbacks.h"

#include <cstdint>
#include <set>

// Kolmar's CAPI application proper: the connection table, one state machine per entry driven by
// the confirmations and indications CAPI delivers, and the operations that place, clear and feed a
// data call. All diagnostics are lines on standard output.
class IsdnConnections {
public:
    // Neither is owned; both outlive this.
    IsdnConnections(CapiApplication& capi, IsdnCallbacks& callbacks);

    ConnectionTable& table() { return _table; }

    // Places a call: 0, 0x1108 when no entry is free, else the result of CAPI_PUT_MESSAGE.
    // `connectionId` is the new entry, or -1 on failure.
    std::uint32_t Connect(int& connectionId, const char* calledNumber, const char* callingNumber,
                          std::uint32_t cipMask, std::uint16_t b1Protocol, std::uint16_t b2Protocol,
                          std::uint16_t b3Protocol, CapiStruct b3Configuration);
    // The result of the clearing request, or 0 when the state needs none.
    std::uint32_t Disconnect(int connectionId);
    // Only from within MainIncomingCall, while the CONNECT_IND is handled.
    std::uint32_t RejectCall(int connectionId, std::uint16_t reject);
    // The bytes stay the caller's and untouched until the DATA_B3_CONF.
    std::uint32_t SendData(int connectionId, const std::uint8_t* data, std::uint16_t length,
                           std::uint16_t handle);
    // Fetches and handles up to six waiting messages. Answers the last fetch's result: 0 when six
    // were handled (more may wait), kCapiQueueEmpty when none is left, else the failure.
    std::uint32_t Handle_CAPI_Msg();

private:
    int ChooseController();
    void Handle_Confirmation(CapiMessage& message);
    void Handle_Indication(CapiMessage& message);
    void connectConfirmed(const CapiMessage& message, bool failed);
    void connectIndicated(CapiMessage& message);
    void dataIndicated(CapiMessage& message);
    // Sets the state and tells the controller.
    void changeState(int connectionId, ConnectionState state);
    std::uint32_t disconnectCall(std::int32_t plci);
    // A call placed here ended before its B3 connection was ever up.
    void countFailure(std::uint32_t cause);
    // A placed call is no longer waiting to come up: the failure counted under cause when it was.
    void callEnded(int connectionId, std::uint32_t cause);

    CapiApplication& _capi;
    IsdnCallbacks& _callbacks;
    ConnectionTable _table;
    // The record requests are built in; responses reuse the received record.
    CapiMessage _request;
    std::uint16_t _connectIndMessageNumber = 0;
    // Calls placed whose B3 connection has not been up yet.
    std::set<int> _placed;
    FMetric _calls;
    FMetric _callFailures;
    FMetric _b3Changes;
};
