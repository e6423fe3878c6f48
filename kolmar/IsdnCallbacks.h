#pragma once

#include "kolmar/ConnectionTable.h"

#include <cstdint>

// What the connection handling tells its owner (the controller), from inside Handle_CAPI_Msg on the
// event-loop thread.
class IsdnCallbacks {
public:
    virtual ~IsdnCallbacks() = default;

    // An offered call was alerted.
    virtual void MainIncomingCall(int connectionId, const char* callerDigits) = 0;
    // A DATA_B3_IND arrived. The data stays valid until this returns. `respond` starts at 1; the
    // DATA_B3_RESP is sent only when it is still non-zero on return.
    virtual void MainDataAvailable(int connectionId, const std::uint8_t* data, int length, unsigned handle,
                                   int& respond) = 0;
    // A DATA_B3_CONF arrived; info 0 means the block was taken.
    virtual void MainDataConf(int connectionId, unsigned handle, unsigned info) = 0;
    // Called after every state change, with the state just set.
    virtual void MainConnectionStateChanged(int connectionId, ConnectionState state) = 0;
};
