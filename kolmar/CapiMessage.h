#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// CAPI 2.0 commands and subcommands.
enum CapiCommand : std::uint8_t {
    CAPI_ALERT = 0x01,
    CAPI_CONNECT = 0x02,
    CAPI_CONNECT_ACTIVE = 0x03,
    CAPI_DISCONNECT = 0x04,
    CAPI_LISTEN = 0x05,
    CAPI_INFO = 0x08,
    CAPI_FACILITY = 0x80,
    CAPI_CONNECT_B3 = 0x82,
    CAPI_CONNECT_B3_ACTIVE = 0x83,
    CAPI_DISCONNECT_B3 = 0x84,
    CAPI_DATA_B3 = 0x86,
};

enum CapiSubcommand : std::uint8_t {
    CAPI_REQ = 0x80,
    CAPI_CONF = 0x81,
    CAPI_IND = 0x82,
    CAPI_RESP = 0x83,
};

// CAPI info values the layer itself gives.
constexpr std::uint32_t kCapiQueueEmpty = 0x1104;
constexpr std::uint32_t kCapiOsResourceError = 0x1108;
constexpr std::uint32_t kCapiIllegalParameterCoding = 0x2007;

// A struct parameter: its first byte (the length, or 0xFF followed by a 16-bit length), or null for
// no struct at all.
using CapiStruct = const std::uint8_t*;

// Bytes a struct takes in a message, its length field included (1 for an absent one).
std::size_t capiStructSize(CapiStruct value);

// How a combined struct (B protocol, Additional Info) is written: one byte 0, or made from its parts.
enum class CapiCombined : std::uint8_t { Default, Compose };

// One CAPI message, built or read. Struct fields point into the message they were read from, or
// into storage of whoever built the record; the record owns none of them.
struct CapiMessage {
    // Header.
    std::uint16_t applId = 0;
    std::uint8_t command = 0;
    std::uint8_t subcommand = 0;
    std::uint16_t messageNumber = 0;
    // Controller, PLCI or NCCI.
    std::uint32_t adr = 0;

    // Words.
    std::uint16_t cipValue = 0;
    std::uint16_t b1Protocol = 0;
    std::uint16_t b2Protocol = 0;
    std::uint16_t b3Protocol = 0;
    std::uint16_t info = 0;
    std::uint16_t reason = 0;
    std::uint16_t reasonB3 = 0;
    std::uint16_t reject = 0;
    std::uint16_t dataLength = 0;
    std::uint16_t dataHandle = 0;
    std::uint16_t flags = 0;
    std::uint16_t infoNumber = 0;
    std::uint16_t facilitySelector = 0;

    // Double words. Data is an address, so it is as wide as one.
    std::uintptr_t data = 0;
    std::uint32_t cipMask = 0;
    std::uint32_t cipMask2 = 0;
    std::uint32_t infoMask = 0;
    std::uint32_t classValue = 0;
    std::uint32_t function = 0;
    std::uint32_t manuId = 0;

    // Structs.
    CapiStruct calledPartyNumber = nullptr;
    CapiStruct callingPartyNumber = nullptr;
    CapiStruct calledPartySubaddress = nullptr;
    CapiStruct callingPartySubaddress = nullptr;
    CapiStruct connectedNumber = nullptr;
    CapiStruct connectedSubaddress = nullptr;
    CapiStruct bc = nullptr;
    CapiStruct llc = nullptr;
    CapiStruct hlc = nullptr;
    CapiStruct b1Configuration = nullptr;
    CapiStruct b2Configuration = nullptr;
    CapiStruct b3Configuration = nullptr;
    CapiStruct ncpi = nullptr;
    CapiStruct infoElement = nullptr;
    CapiStruct bChannelInformation = nullptr;
    CapiStruct keypadFacility = nullptr;
    CapiStruct userUserData = nullptr;
    CapiStruct facilityDataArray = nullptr;
    CapiStruct facilityRequestParameter = nullptr;
    CapiStruct facilityConfirmationParameter = nullptr;
    CapiStruct facilityIndicationParameter = nullptr;
    CapiStruct facilityResponseParameter = nullptr;
    CapiStruct manuData = nullptr;
    // Parts of newer revisions: read when a message carries them, written only when set, so the
    // messages Kolmar builds have the older form.
    CapiStruct globalConfiguration = nullptr;
    CapiStruct sendingComplete = nullptr;
    CapiStruct secondCallingPartyNumber = nullptr;

    // Combined structs.
    CapiCombined bProtocol = CapiCombined::Compose;
    CapiCombined additionalInfo = CapiCombined::Compose;

    // Working fields of the coder: the message's length and the reading or writing position.
    std::size_t length = 0;
    std::size_t position = 0;
};

// The record as fresh, then the five header values.
void initHeader(CapiMessage& record, std::uint16_t applId, std::uint8_t command, std::uint8_t subcommand,
                std::uint16_t messageNumber, std::uint32_t adr);

// Writes the record in the CAPI 2.0 layout into `out` (replacing what was there). False, with `out`
// empty, when the message would exceed the 16-bit length.
bool encodeCapiMessage(CapiMessage& record, std::vector<std::uint8_t>& out);

// Reads the message at `message`, whose first two bytes state its length, into `record`. Nothing is
// read beyond the stated length. Returns 0, or kCapiIllegalParameterCoding for a message shorter than
// its header and address or whose parameters do not fit; the record is then unchanged.
std::uint32_t decodeCapiMessage(const std::uint8_t* message, CapiMessage& record);
