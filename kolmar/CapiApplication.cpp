#include "kolmar/CapiApplication.h"

#include "kolmar/CapiLines.h"

#include <utility>

namespace {

constexpr std::uint32_t kMessageBufferSize = 3072;
constexpr std::uint32_t kMaxLogicalConnections = 2;
constexpr std::uint32_t kMaxBDataBlocks = 7;
// A logical connection can have up to 7 received blocks of at most 2048 bytes unanswered, 14336
// bytes together.
constexpr std::uint32_t kMaxBDataLength = 2048;
// getProfile is given no length, so a smaller array would be overrun.
constexpr std::size_t kProfileSize = 64;

// Reads the 16-bit word at the index, low byte first: index 1 takes bytes 2 and 3, and 0x1E 0x00
// gives 30. The index must stay below 32. The array starts zeroed, so a call that fills nothing
// yields 0.
int profileWord(CapiBinding& binding, std::uint32_t controller, int index) {
    std::uint8_t profile[kProfileSize] = {};
    binding.getProfile(profile, controller);
    return profile[2 * index] | profile[2 * index + 1] << 8;
}

// Assigns all four parts, null ones included, so that nothing from an earlier use of the record
// survives in them.
void setAdditionalInfo(CapiMessage& record, const AdditionalInfoParts& parts) {
    record.bChannelInformation = parts.bChannelInformation;
    record.keypadFacility = parts.keypadFacility;
    record.userUserData = parts.userUserData;
    record.facilityDataArray = parts.facilityDataArray;
}

void setBProtocol(CapiMessage& record, const BProtocolParts& parts) {
    record.b1Protocol = parts.b1Protocol;
    record.b2Protocol = parts.b2Protocol;
    record.b3Protocol = parts.b3Protocol;
    record.b1Configuration = parts.b1Configuration;
    record.b2Configuration = parts.b2Configuration;
    record.b3Configuration = parts.b3Configuration;
}

} // namespace

CapiApplication::CapiApplication(std::unique_ptr<CapiBinding> binding) : _binding(std::move(binding)) {}

// Checks run from the cheapest condition to the registration itself, and the first failure ends
// the sequence with 0, before the later steps touch the library.
int CapiApplication::RegisterCAPI() {
    if (_binding->installed() != 0) {
        capiFailure(CapiFailure::Unusable, nullptr, "\nError: ISDN-driver not installed\n");
        return 0;
    }
    int count = GetControllerCount();
    if (count == 0) {
        capiFailure(CapiFailure::Unusable, nullptr, "\nError: No ISDN-controller installed\n");
        return 0;
    }
    std::uint32_t applId = 0;
    std::uint32_t result = _binding->registerApplication(kMessageBufferSize, kMaxLogicalConnections,
                                                         kMaxBDataBlocks, kMaxBDataLength, &applId);
    _applId = static_cast<std::uint16_t>(applId);
    // The ID decides, not the result code: it starts at 0, so a call that leaves it alone counts
    // as refused. The result only supplies the text and number for the line.
    if (_applId == 0) {
        capiFailure(CapiFailure::Unusable, CapiInfoText(static_cast<std::uint16_t>(result)),
                    "\nError: registering the application in function RegisterCAPI, code: %04X\n", result);
        return 0;
    }
    return count;
}

// Controller 0 stands for the whole installation, and word 0 of its profile is the count.
int CapiApplication::GetControllerCount() {
    return profileWord(*_binding, 0, 0);
}

// Word 1 is the channel count only for a real controller, so numbering starts at 1.
int CapiApplication::bChannelCount(int controller) {
    return profileWord(*_binding, static_cast<std::uint32_t>(controller), 1);
}

// A record that cannot be encoded never reaches the library. The ID comes from the record, as
// initHeader set it, so a record must have been initialised before it is put.
std::uint32_t CapiApplication::PutCapiMessage(CapiMessage& record) {
    if (!encodeCapiMessage(record, _sendBuffer)) {
        return kCapiIllegalParameterCoding;
    }
    return _binding->putMessage(record.applId, _sendBuffer.data());
}

std::uint32_t CapiApplication::CAPI_GET_CMSG(CapiMessage& record, std::uint16_t applId) {
    const std::uint8_t* message = nullptr;
    std::uint32_t result = _binding->getMessage(applId, &message);
    // An empty queue leaves here too, without a line, because it is the normal end of a fetch
    // loop.
    if (result != 0) {
        return result;
    }
    // Success without a message becomes an error, which keeps the decoder from reading through
    // null.
    if (message == nullptr) {
        return kCapiOsResourceError;
    }
    result = decodeCapiMessage(message, record);
    if (result != 0) {
        // The length is the message's first two bytes, low byte first. The refused message has
        // already been fetched, so the next call moves on to the one after it.
        capiLine("Error: message of length %u refused, 0x%04X '%s', function CAPI_GET_CMSG\n",
                 message[0] | message[1] << 8, result, CapiInfoText(static_cast<std::uint16_t>(result)));
    }
    return result;
}

std::uint32_t CapiApplication::waitForSignal() {
    return _binding->waitForSignal(_applId);
}

platform::WaitHandle CapiApplication::messageWaitHandle() {
    return _binding->messageWaitHandle(_applId);
}

void CapiApplication::armMessageWait() {
    _binding->armMessageWait(_applId);
}

bool CapiApplication::waitForMessage(int timeoutMillis) {
    platform::WaitHandle handle = messageWaitHandle();
    if (handle == platform::kNoWaitHandle) {
        return false;
    }
    armMessageWait();
    return platform::waitUntilSignalled(handle, timeoutMillis);
}

bool isCapiFetchFailure(std::uint32_t result) {
    return result != 0 && result != kCapiQueueEmpty && result != kCapiIllegalParameterCoding;
}

// For messages that need nothing beyond the header. Number and address come by value, so a
// response can be built in the same record they were read from.
std::uint32_t CapiApplication::putEmpty(CapiMessage& record, std::uint8_t command, std::uint8_t subcommand,
                                        std::uint16_t messageNumber, std::uint32_t adr) {
    initHeader(record, _applId, command, subcommand, messageNumber, adr);
    return PutCapiMessage(record);
}

std::uint32_t CapiApplication::putWithAdditionalInfo(CapiMessage& record, std::uint8_t command,
                                                     std::uint16_t messageNumber, std::uint32_t adr,
                                                     const AdditionalInfoParts& additionalInfo) {
    initHeader(record, _applId, command, CAPI_REQ, messageNumber, adr);
    setAdditionalInfo(record, additionalInfo);
    return PutCapiMessage(record);
}

std::uint32_t CapiApplication::ALERT_REQ(CapiMessage& record, std::uint16_t messageNumber, std::uint32_t adr,
                                         const AdditionalInfoParts& additionalInfo) {
    return putWithAdditionalInfo(record, CAPI_ALERT, messageNumber, adr, additionalInfo);
}

std::uint32_t CapiApplication::DISCONNECT_REQ(CapiMessage& record, std::uint16_t messageNumber,
                                              std::uint32_t adr, const AdditionalInfoParts& additionalInfo) {
    return putWithAdditionalInfo(record, CAPI_DISCONNECT, messageNumber, adr, additionalInfo);
}

// A reject of 0 accepts the call with the given B protocols; other values turn it down.
std::uint32_t CapiApplication::CONNECT_RESP(CapiMessage& record, std::uint16_t messageNumber,
                                            std::uint32_t adr, std::uint16_t reject,
                                            const BProtocolParts& bProtocol, CapiStruct connectedNumber,
                                            CapiStruct connectedSubaddress, CapiStruct llc,
                                            const AdditionalInfoParts& additionalInfo) {
    initHeader(record, _applId, CAPI_CONNECT, CAPI_RESP, messageNumber, adr);
    record.reject = reject;
    setBProtocol(record, bProtocol);
    record.connectedNumber = connectedNumber;
    record.connectedSubaddress = connectedSubaddress;
    record.llc = llc;
    setAdditionalInfo(record, additionalInfo);
    return PutCapiMessage(record);
}

// As in every response, the message number must be that of the indication being answered.
std::uint32_t CapiApplication::CONNECT_ACTIVE_RESP(CapiMessage& record, std::uint16_t messageNumber,
                                                   std::uint32_t adr) {
    return putEmpty(record, CAPI_CONNECT_ACTIVE, CAPI_RESP, messageNumber, adr);
}

std::uint32_t CapiApplication::CONNECT_B3_RESP(CapiMessage& record, std::uint16_t messageNumber,
                                               std::uint32_t adr, std::uint16_t reject, CapiStruct ncpi) {
    initHeader(record, _applId, CAPI_CONNECT_B3, CAPI_RESP, messageNumber, adr);
    record.reject = reject;
    record.ncpi = ncpi;
    return PutCapiMessage(record);
}

std::uint32_t CapiApplication::CONNECT_B3_ACTIVE_RESP(CapiMessage& record, std::uint16_t messageNumber,
                                                      std::uint32_t adr) {
    return putEmpty(record, CAPI_CONNECT_B3_ACTIVE, CAPI_RESP, messageNumber, adr);
}

// The handle must be the one from the DATA_B3_IND. This response gives the block back to the
// library; without it the 7 blocks run out and reception stalls.
std::uint32_t CapiApplication::DATA_B3_RESP(CapiMessage& record, std::uint16_t messageNumber,
                                            std::uint32_t adr, std::uint16_t dataHandle) {
    initHeader(record, _applId, CAPI_DATA_B3, CAPI_RESP, messageNumber, adr);
    record.dataHandle = dataHandle;
    return PutCapiMessage(record);
}

// Here adr names the logical connection, which ends before the physical one is released by
// DISCONNECT_RESP.
std::uint32_t CapiApplication::DISCONNECT_B3_RESP(CapiMessage& record, std::uint16_t messageNumber,
                                                  std::uint32_t adr) {
    return putEmpty(record, CAPI_DISCONNECT_B3, CAPI_RESP, messageNumber, adr);
}

// Ends the life of the physical connection's identifier: the library may give the same adr to a
// later call, so state kept under it must be gone.
std::uint32_t CapiApplication::DISCONNECT_RESP(CapiMessage& record, std::uint16_t messageNumber,
                                               std::uint32_t adr) {
    return putEmpty(record, CAPI_DISCONNECT, CAPI_RESP, messageNumber, adr);
}

std::uint32_t CapiApplication::INFO_RESP(CapiMessage& record, std::uint16_t messageNumber,
                                         std::uint32_t adr) {
    return putEmpty(record, CAPI_INFO, CAPI_RESP, messageNumber, adr);
}
