#pragma once

#include "kolmar/CapiBinding.h"
#include "kolmar/CapiMessage.h"

#include <cstdint>
#include <memory>
#include <vector>

// The parts of the two combined structs, for the builders.
struct BProtocolParts {
    std::uint16_t b1Protocol = 0;
    std::uint16_t b2Protocol = 0;
    std::uint16_t b3Protocol = 0;
    CapiStruct b1Configuration = nullptr;
    CapiStruct b2Configuration = nullptr;
    CapiStruct b3Configuration = nullptr;
};

struct AdditionalInfoParts {
    CapiStruct bChannelInformation = nullptr;
    CapiStruct keypadFacility = nullptr;
    CapiStruct userUserData = nullptr;
    CapiStruct facilityDataArray = nullptr;
};

// Kolmar as one CAPI application.
//
// States: bound (constructed with a binding from BindCapi) -> registered (RegisterCAPI returned a
// controller count; the application ID is set). There is no way back: the registration and the
// library live as long as the process, CAPI_RELEASE is never called and the library never unloaded.
//
// Who releases what: the application owns the binding. A fetched message belongs to the library
// and is valid until the next fetch, so the received record's structs are too; the data of a
// DATA_B3_IND stays the library's until its DATA_B3_RESP. The data of a DATA_B3_REQ belongs to the
// caller, who keeps it untouched until the matching DATA_B3_CONF. The send buffer is reused for
// every message put.
//
// Only the event-loop thread builds, puts, fetches and waits. Diagnostics are lines on standard
// output.
class CapiApplication {
public:
    explicit CapiApplication(std::unique_ptr<CapiBinding> binding);

    // The number of installed controllers, or 0 (with its line printed) when CAPI is not installed,
    // there is no controller or the registration was refused.
    int RegisterCAPI();
    std::uint16_t applicationId() const { return _applId; }

    int GetControllerCount();
    // The number of B channels of controller 1..count.
    int bChannelCount(int controller);

    // Encodes the record into the send buffer and puts it; the result of CAPI_PUT_MESSAGE.
    std::uint32_t PutCapiMessage(CapiMessage& record);
    // Fetches the next message into the record: 0, kCapiQueueEmpty, or another error with the record
    // unchanged (a malformed message is refused with kCapiIllegalParameterCoding and a line).
    std::uint32_t CAPI_GET_CMSG(CapiMessage& record, std::uint16_t applId);
    std::uint32_t waitForSignal();
    // What the event loop waits on: signalled while a message can be fetched, once armMessageWait
    // asked for it (see CapiBinding); kNoWaitHandle when the library gives none.
    platform::WaitHandle messageWaitHandle();
    void armMessageWait();
    // A wait outside the loop (the teardown's): arms the handle and waits up to timeoutMillis; true
    // when a message can be fetched.
    bool waitForMessage(int timeoutMillis);

    // The record every fetched message is decoded into, reused for the responses to it.
    CapiMessage& receivedMessage() { return _received; }

    // Builders: initialise the record, set the parameters and put it.
    std::uint32_t ALERT_REQ(CapiMessage& record, std::uint16_t messageNumber, std::uint32_t adr,
                            const AdditionalInfoParts& additionalInfo);
    std::uint32_t DISCONNECT_REQ(CapiMessage& record, std::uint16_t messageNumber, std::uint32_t adr,
                                 const AdditionalInfoParts& additionalInfo);
    std::uint32_t CONNECT_RESP(CapiMessage& record, std::uint16_t messageNumber, std::uint32_t adr,
                               std::uint16_t reject, const BProtocolParts& bProtocol,
                               CapiStruct connectedNumber, CapiStruct connectedSubaddress, CapiStruct llc,
                               const AdditionalInfoParts& additionalInfo);
    std::uint32_t CONNECT_ACTIVE_RESP(CapiMessage& record, std::uint16_t messageNumber, std::uint32_t adr);
    std::uint32_t CONNECT_B3_RESP(CapiMessage& record, std::uint16_t messageNumber, std::uint32_t adr,
                                  std::uint16_t reject, CapiStruct ncpi);
    std::uint32_t CONNECT_B3_ACTIVE_RESP(CapiMessage& record, std::uint16_t messageNumber, std::uint32_t adr);
    std::uint32_t DATA_B3_RESP(CapiMessage& record, std::uint16_t messageNumber, std::uint32_t adr,
                               std::uint16_t dataHandle);
    std::uint32_t DISCONNECT_B3_RESP(CapiMessage& record, std::uint16_t messageNumber, std::uint32_t adr);
    std::uint32_t DISCONNECT_RESP(CapiMessage& record, std::uint16_t messageNumber, std::uint32_t adr);
    std::uint32_t INFO_RESP(CapiMessage& record, std::uint16_t messageNumber, std::uint32_t adr);

private:
    std::uint32_t putEmpty(CapiMessage& record, std::uint8_t command, std::uint8_t subcommand,
                           std::uint16_t messageNumber, std::uint32_t adr);
    std::uint32_t putWithAdditionalInfo(CapiMessage& record, std::uint8_t command,
                                        std::uint16_t messageNumber, std::uint32_t adr,
                                        const AdditionalInfoParts& additionalInfo);

    std::unique_ptr<CapiBinding> _binding;
    std::uint16_t _applId = 0;
    CapiMessage _received;
    std::vector<std::uint8_t> _sendBuffer;
};

// Whether a fetch's result (CAPI_GET_CMSG's) says that the library could not deliver at all: neither
// a message, nor an empty queue, nor a message taken and refused as malformed.
bool isCapiFetchFailure(std::uint32_t result);

// The text of a CAPI info or reason value; never empty.
const char* CapiInfoText(std::uint16_t code);
