#pragma once

// The CAPI message coder. The first byte of an input picks the check:
// - random bytes as a fetched message (its stated length made to fit, as CAPI guarantees): the
//   decoder reads nothing beyond it, and a message it takes, written again and read back, gives
//   the same fields;
// - a record of any command with fields, structs (short and long form) and combined structs from
//   the input: the message the encoder writes decodes to the same fields and writes again to the
//   same bytes.

#include "fuzz/TokenizerFuzzSupport.h"
#include "kolmar/CapiMessage.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tokenizer_fuzz {

using CM = CapiMessage;

constexpr std::uint16_t CM::*kCapiWords[] = {
    &CM::cipValue, &CM::b1Protocol, &CM::b2Protocol,      &CM::b3Protocol, &CM::info,
    &CM::reason,   &CM::reasonB3,   &CM::reject,          &CM::dataLength, &CM::dataHandle,
    &CM::flags,    &CM::infoNumber, &CM::facilitySelector};
constexpr std::uint32_t CM::*kCapiDwords[] = {&CM::cipMask,    &CM::cipMask2, &CM::infoMask,
                                              &CM::classValue, &CM::function, &CM::manuId};
constexpr CapiStruct CM::*kCapiStructs[] = {&CM::calledPartyNumber,
                                            &CM::callingPartyNumber,
                                            &CM::calledPartySubaddress,
                                            &CM::callingPartySubaddress,
                                            &CM::connectedNumber,
                                            &CM::connectedSubaddress,
                                            &CM::bc,
                                            &CM::llc,
                                            &CM::hlc,
                                            &CM::b1Configuration,
                                            &CM::b2Configuration,
                                            &CM::b3Configuration,
                                            &CM::ncpi,
                                            &CM::infoElement,
                                            &CM::bChannelInformation,
                                            &CM::keypadFacility,
                                            &CM::userUserData,
                                            &CM::facilityDataArray,
                                            &CM::facilityRequestParameter,
                                            &CM::facilityConfirmationParameter,
                                            &CM::facilityIndicationParameter,
                                            &CM::facilityResponseParameter,
                                            &CM::manuData,
                                            &CM::globalConfiguration,
                                            &CM::sendingComplete,
                                            &CM::secondCallingPartyNumber};

// The content of a struct; an absent struct is written as an empty one.
inline Bytes structContent(CapiStruct value) {
    if (value == nullptr) {
        return {};
    }
    std::size_t lengthBytes = value[0] == 0xFF ? 3 : 1;
    return Bytes(value + lengthBytes, value + capiStructSize(value));
}

// Every field the reading set (the others keep their fresh values) is the one written.
inline void requireSameFields(const CapiMessage& read, const CapiMessage& written) {
    require(read.applId == written.applId && read.command == written.command &&
                read.subcommand == written.subcommand && read.messageNumber == written.messageNumber &&
                read.adr == written.adr,
            "a CAPI message's header reads back");
    for (auto field : kCapiWords) {
        require(read.*field == 0 || read.*field == written.*field, "a CAPI word reads back");
    }
    for (auto field : kCapiDwords) {
        require(read.*field == 0 || read.*field == written.*field, "a CAPI double word reads back");
    }
    require(read.data == 0 || read.data == written.data, "a CAPI data address reads back");
    for (auto field : kCapiStructs) {
        require(read.*field == nullptr || structContent(read.*field) == structContent(written.*field),
                "a CAPI struct reads back");
    }
}

// Written, read back and written again: the same fields and the same bytes.
inline void requireRoundTrip(CapiMessage& record) {
    std::vector<std::uint8_t> message;
    if (!encodeCapiMessage(record, message)) {
        return; // longer than a message can be
    }
    CapiMessage read;
    require(decodeCapiMessage(message.data(), read) == 0, "a written CAPI message reads");
    require(read.length == message.size() && read.position == message.size(),
            "a written CAPI message reads whole");
    requireSameFields(read, record);
    std::vector<std::uint8_t> again;
    require(encodeCapiMessage(read, again) && again == message, "a read CAPI message writes the same bytes");
}

// Random bytes as the message CAPI hands over.
inline void checkFetchedMessage(ScriptReader& script) {
    if (script.restSize() < 2) {
        return;
    }
    std::size_t stated = script.rest()[0] | script.rest()[1] << 8;
    // Exactly as long as it says, in a buffer of its own so that overruns are seen.
    Bytes message = script.bytes(stated);
    message.resize(stated < 2 ? 2 : stated);
    message.shrink_to_fit();
    CapiMessage read;
    if (decodeCapiMessage(message.data(), read) == 0) {
        requireRoundTrip(read);
    }
}

// A struct of the input: absent, or short or long form with content from the input.
inline CapiStruct structOf(ScriptReader& script, std::vector<Bytes>& storage) {
    std::uint8_t form = script.byte();
    if (form % 4 == 0) {
        return nullptr;
    }
    Bytes content = script.bytes(form % 4 == 3 ? script.word() % 600 : script.byte() % 255);
    Bytes value;
    if (form % 4 == 3) {
        value = {0xFF, std::uint8_t(content.size()), std::uint8_t(content.size() >> 8)};
    } else {
        value = {std::uint8_t(content.size())};
    }
    value.insert(value.end(), content.begin(), content.end());
    storage.push_back(std::move(value));
    return storage.back().data();
}

// A record built from the input, written and read back.
inline void checkWrittenMessage(ScriptReader& script) {
    static constexpr std::uint8_t commands[] = {
        CAPI_ALERT,    CAPI_CONNECT,    CAPI_CONNECT_ACTIVE,    CAPI_DISCONNECT,    CAPI_LISTEN, CAPI_INFO,
        CAPI_FACILITY, CAPI_CONNECT_B3, CAPI_CONNECT_B3_ACTIVE, CAPI_DISCONNECT_B3, CAPI_DATA_B3};
    std::uint8_t command = script.byte();
    std::uint8_t subcommand = script.byte();
    CapiMessage record;
    initHeader(record, std::uint16_t(script.word()), command < 0xF0 ? commands[command % 11] : command,
               subcommand < 0xF0 ? std::uint8_t(CAPI_REQ + subcommand % 4) : subcommand,
               std::uint16_t(script.word()), std::uint32_t(script.word()) << 16 | script.word());
    for (auto field : kCapiWords) {
        record.*field = std::uint16_t(script.word());
    }
    for (auto field : kCapiDwords) {
        record.*field = std::uint32_t(script.word()) << 16 | script.word();
    }
    record.data = std::uintptr_t(script.word()) << 16 | script.word();
    record.bProtocol = script.byte() % 2 == 0 ? CapiCombined::Compose : CapiCombined::Default;
    record.additionalInfo = script.byte() % 2 == 0 ? CapiCombined::Compose : CapiCombined::Default;
    std::vector<Bytes> storage;
    storage.reserve(std::size(kCapiStructs));
    for (auto field : kCapiStructs) {
        record.*field = structOf(script, storage);
    }
    requireRoundTrip(record);
}

inline int fuzzCapiMessage(const std::uint8_t* data, std::size_t size) {
    ScriptReader script(data, size);
    if (script.byte() % 2 == 0) {
        checkFetchedMessage(script);
    } else {
        checkWrittenMessage(script);
    }
    return 0;
}

} // namespace tokenizer_fuzz
