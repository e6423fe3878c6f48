/*
 * Converts between CapiMessage records and CAPI 2.0 message bytes, with one table of parameter
 * layouts driving both directions. Encoding reserves the header, appends the address and the
 * parameters, and fills the header in last, when the length is known. Decoding reads the header,
 * then walks the same parameter list through a bounded Reader. Combined structs recurse into the
 * same functions with a list of their parts. Decoded struct fields point into the message bytes,
 * so the message must stay in place as long as the record is used.
 */
#include "kolmar/CapiMessage.h"

#include <cstring>
#include <initializer_list>

namespace {

constexpr std::size_t kHeaderLength = 8;
constexpr std::size_t kAddressEnd = 12;
constexpr std::size_t kMaxMessageLength = 0xFFFF;
constexpr std::size_t kLongStructThreshold = 254;

// Selects how a parameter is coded and which member pointer of Param is valid. Data and the two
// combined kinds use none of them, because their record fields are named directly in the put and
// read functions.
enum class Kind {
    Word,
    Dword,
    Data, // Data, followed by Data64 where addresses are 64 bits wide
    Struct,
    OptionalStruct, // newer revisions only: read when present, written only when set
    BProtocol,
    AdditionalInfo,
};

struct Param {
    Kind kind;
    std::uint16_t CapiMessage::*word = nullptr;
    std::uint32_t CapiMessage::*dword = nullptr;
    CapiStruct CapiMessage::*structure = nullptr;
};

constexpr Param word(std::uint16_t CapiMessage::*field) {
    return {Kind::Word, field, nullptr, nullptr};
}
constexpr Param dword(std::uint32_t CapiMessage::*field) {
    return {Kind::Dword, nullptr, field, nullptr};
}
constexpr Param structure(CapiStruct CapiMessage::*field) {
    return {Kind::Struct, nullptr, nullptr, field};
}
constexpr Param optionalStructure(CapiStruct CapiMessage::*field) {
    return {Kind::OptionalStruct, nullptr, nullptr, field};
}
constexpr Param kData{Kind::Data};
constexpr Param kBProtocol{Kind::BProtocol};
constexpr Param kAdditionalInfo{Kind::AdditionalInfo};

using M = CapiMessage;
using Params = std::initializer_list<Param>;

// List order is byte order in the message. The optional part has to stay last: the reader takes it
// as present whenever bytes remain, so a parameter placed behind it would be mistaken for it.
const Params kBProtocolParts = {word(&M::b1Protocol),
                                word(&M::b2Protocol),
                                word(&M::b3Protocol),
                                structure(&M::b1Configuration),
                                structure(&M::b2Configuration),
                                structure(&M::b3Configuration),
                                optionalStructure(&M::globalConfiguration)};
const Params kAdditionalInfoParts = {structure(&M::bChannelInformation), structure(&M::keypadFacility),
                                     structure(&M::userUserData), structure(&M::facilityDataArray),
                                     optionalStructure(&M::sendingComplete)};

// Params is an initializer_list, which refers to its array and does not own it. Copying a shared
// list such as kInfoOnly into a row copies only that reference, so the shared lists need static
// storage like the table itself.
struct Layout {
    std::uint8_t command;
    std::uint8_t subcommand;
    Params params;
};

const Params kInfoOnly = {word(&M::info)};
const Params kNone = {};
const Params kNcpiOnly = {structure(&M::ncpi)};

// Each row lists the parameters that follow the 12 bytes of header and address, in message order.
// A new message type needs only a row here, plus a record field for any new parameter; a changed
// order changes both the encoder and the decoder.
const Layout kLayouts[] = {
    {CAPI_ALERT, CAPI_REQ, {kAdditionalInfo}},
    {CAPI_ALERT, CAPI_CONF, kInfoOnly},
    {CAPI_CONNECT,
     CAPI_REQ,
     {word(&M::cipValue), structure(&M::calledPartyNumber), structure(&M::callingPartyNumber),
      structure(&M::calledPartySubaddress), structure(&M::callingPartySubaddress), kBProtocol,
      structure(&M::bc), structure(&M::llc), structure(&M::hlc), kAdditionalInfo}},
    {CAPI_CONNECT, CAPI_CONF, kInfoOnly},
    {CAPI_CONNECT,
     CAPI_IND,
     {word(&M::cipValue), structure(&M::calledPartyNumber), structure(&M::callingPartyNumber),
      structure(&M::calledPartySubaddress), structure(&M::callingPartySubaddress), structure(&M::bc),
      structure(&M::llc), structure(&M::hlc), kAdditionalInfo,
      optionalStructure(&M::secondCallingPartyNumber)}},
    {CAPI_CONNECT,
     CAPI_RESP,
     {word(&M::reject), kBProtocol, structure(&M::connectedNumber), structure(&M::connectedSubaddress),
      structure(&M::llc), kAdditionalInfo}},
    {CAPI_CONNECT_ACTIVE,
     CAPI_IND,
     {structure(&M::connectedNumber), structure(&M::connectedSubaddress), structure(&M::llc)}},
    {CAPI_CONNECT_ACTIVE, CAPI_RESP, kNone},
    {CAPI_CONNECT_B3, CAPI_REQ, kNcpiOnly},
    {CAPI_CONNECT_B3, CAPI_CONF, kInfoOnly},
    {CAPI_CONNECT_B3, CAPI_IND, kNcpiOnly},
    {CAPI_CONNECT_B3, CAPI_RESP, {word(&M::reject), structure(&M::ncpi)}},
    {CAPI_CONNECT_B3_ACTIVE, CAPI_IND, kNcpiOnly},
    {CAPI_CONNECT_B3_ACTIVE, CAPI_RESP, kNone},
    {CAPI_DATA_B3, CAPI_REQ, {kData, word(&M::dataLength), word(&M::dataHandle), word(&M::flags)}},
    {CAPI_DATA_B3, CAPI_CONF, {word(&M::dataHandle), word(&M::info)}},
    {CAPI_DATA_B3, CAPI_IND, {kData, word(&M::dataLength), word(&M::dataHandle), word(&M::flags)}},
    {CAPI_DATA_B3, CAPI_RESP, {word(&M::dataHandle)}},
    {CAPI_DISCONNECT_B3, CAPI_REQ, kNcpiOnly},
    {CAPI_DISCONNECT_B3, CAPI_CONF, kInfoOnly},
    {CAPI_DISCONNECT_B3, CAPI_IND, {word(&M::reasonB3), structure(&M::ncpi)}},
    {CAPI_DISCONNECT_B3, CAPI_RESP, kNone},
    {CAPI_DISCONNECT, CAPI_REQ, {kAdditionalInfo}},
    {CAPI_DISCONNECT, CAPI_CONF, kInfoOnly},
    {CAPI_DISCONNECT, CAPI_IND, {word(&M::reason)}},
    {CAPI_DISCONNECT, CAPI_RESP, kNone},
    {CAPI_INFO, CAPI_REQ, {structure(&M::calledPartyNumber), kAdditionalInfo}},
    {CAPI_INFO, CAPI_CONF, kInfoOnly},
    {CAPI_INFO, CAPI_IND, {word(&M::infoNumber), structure(&M::infoElement)}},
    {CAPI_INFO, CAPI_RESP, kNone},
    {CAPI_LISTEN,
     CAPI_REQ,
     {dword(&M::infoMask), dword(&M::cipMask), dword(&M::cipMask2), structure(&M::callingPartyNumber),
      structure(&M::callingPartySubaddress)}},
    {CAPI_LISTEN, CAPI_CONF, kInfoOnly},
    {CAPI_FACILITY, CAPI_REQ, {word(&M::facilitySelector), structure(&M::facilityRequestParameter)}},
    {CAPI_FACILITY,
     CAPI_CONF,
     {word(&M::info), word(&M::facilitySelector), structure(&M::facilityConfirmationParameter)}},
    {CAPI_FACILITY, CAPI_IND, {word(&M::facilitySelector), structure(&M::facilityIndicationParameter)}},
    {CAPI_FACILITY, CAPI_RESP, {word(&M::facilitySelector), structure(&M::facilityResponseParameter)}},
};

// Parameters after the address; none for a message CAPI 2.0 does not define.
const Params& paramsOf(std::uint8_t command, std::uint8_t subcommand) {
    // An unknown pair is not an error: it encodes to the bare 12 bytes, and it decodes
    // successfully with its parameters left unread.
    for (const Layout& layout : kLayouts) {
        if (layout.command == command && layout.subcommand == subcommand) {
            return layout.params;
        }
    }
    return kNone;
}

// Decides when encoding whether the data address goes into the 32-bit Data field or into the
// trailing Data64 field.
constexpr bool kWideAddresses = sizeof(std::uintptr_t) > 4;

// ---- writing

void putLittleEndian(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    // Lowest byte first, whatever the host's byte order: 0x1104 in two bytes becomes 04 11.
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// Copies a struct verbatim, its length field included. Null still takes one byte, an empty struct,
// because a required parameter left out would shift those behind it.
void putStruct(std::vector<std::uint8_t>& out, CapiStruct value) {
    if (value == nullptr) {
        out.push_back(0);
        return;
    }
    out.insert(out.end(), value, value + capiStructSize(value));
}

void putParams(const CapiMessage& record, const Params& params, std::vector<std::uint8_t>& out);

// Writes a combined struct whose length is known only after its parts: a one-byte length is
// reserved, the parts are appended, and the length is then patched. A composed B protocol with
// zero words and null structs has 6 + 3 bytes of content, so its length byte is 9.
void putCombined(const CapiMessage& record, CapiCombined marker, const Params& parts,
                 std::vector<std::uint8_t>& out) {
    if (marker == CapiCombined::Default) {
        out.push_back(0);
        return;
    }
    std::size_t lengthAt = out.size();
    out.push_back(0);
    putParams(record, parts, out);
    std::size_t content = out.size() - lengthAt - 1;
    // 254 is the largest one-byte length, since 0xFF announces the long form. Content of 255 bytes
    // is therefore written as FF FF 00, and 300 bytes as FF 2C 01.
    if (content <= kLongStructThreshold) {
        out[lengthAt] = static_cast<std::uint8_t>(content);
        return;
    }
    const std::uint8_t longForm[] = {0xFF, static_cast<std::uint8_t>(content),
                                     static_cast<std::uint8_t>(content >> 8)};
    out[lengthAt] = longForm[0];
    // Moves the content up by two bytes to make room for the 16-bit length. The place is kept as
    // an index because appending may have reallocated the vector.
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(lengthAt) + 1, longForm + 1, longForm + 3);
}

void putParams(const CapiMessage& record, const Params& params, std::vector<std::uint8_t>& out) {
    bool hasData = false;
    for (const Param& param : params) {
        hasData = hasData || param.kind == Kind::Data;
        switch (param.kind) {
        case Kind::Word:
            putLittleEndian(out, record.*param.word, 2);
            break;
        case Kind::Dword:
            putLittleEndian(out, record.*param.dword, 4);
            break;
        case Kind::Data:
            // With 64-bit addresses this field is zero but still present, so that the length,
            // handle and flags keep their offsets.
            putLittleEndian(out, kWideAddresses ? 0 : record.data, 4);
            break;
        case Kind::Struct:
            putStruct(out, record.*param.structure);
            break;
        case Kind::OptionalStruct:
            // An unset optional struct leaves no byte at all, unlike a required one, which leaves
            // a zero.
            if (record.*param.structure != nullptr) {
                putStruct(out, record.*param.structure);
            }
            break;
        case Kind::BProtocol:
            putCombined(record, record.bProtocol, kBProtocolParts, out);
            break;
        case Kind::AdditionalInfo:
            putCombined(record, record.additionalInfo, kAdditionalInfoParts, out);
            break;
        }
    }
    // Where addresses are 64 bits wide the block's address follows as Data64, after Flags.
    if (hasData && kWideAddresses) {
        // A DATA_B3 request is thus 22 bytes long with 32-bit addresses and 30 with 64-bit ones.
        putLittleEndian(out, record.data, 8);
    }
}

// ---- reading, bounded by the stated length of the message and of each combined struct

struct Reader {
    // Position and end are offsets from the start of the message, and position must not pass end;
    // the subtraction in has() would wrap around otherwise.
    const std::uint8_t* bytes;
    std::size_t position;
    std::size_t end;

    bool has(std::size_t count) const { return count <= end - position; }
    // Does no bounds check of its own, so callers must establish has(count) first.
    std::uint64_t take(int count) {
        std::uint64_t value = 0;
        for (int i = 0; i < count; ++i) {
            value |= std::uint64_t{bytes[position + i]} << (8 * i);
        }
        position += count;
        return value;
    }
    // The size of the struct at the reading position, or 0 when it does not fit.
    std::size_t structSize() const {
        // Zero can stand for "does not fit" because even an empty struct takes one byte. The
        // length bytes are themselves checked before they are read. FF 2C 01 gives 3 + 300 = 303,
        // accepted only if that many bytes remain.
        if (!has(1)) {
            return 0;
        }
        if (bytes[position] != 0xFF) {
            return has(1 + std::size_t{bytes[position]}) ? 1 + std::size_t{bytes[position]} : 0;
        }
        if (!has(3)) {
            return 0;
        }
        std::size_t size = 3 + (std::size_t{bytes[position + 1]} | std::size_t{bytes[position + 2]} << 8);
        return has(size) ? size : 0;
    }
};

bool readParams(Reader& reader, const Params& params, CapiMessage& record);

// Reads a combined struct through an inner reader that ends where the struct ends, so its parts
// cannot run into the parameters behind it.
bool readCombined(Reader& reader, CapiCombined& marker, const Params& parts, CapiMessage& record) {
    std::size_t size = reader.structSize();
    if (size == 0) {
        return false;
    }
    // Only a single zero byte means Default. The long form of an empty struct, FF 00 00, counts as
    // composed and then fails at its first required part.
    if (reader.bytes[reader.position] == 0) {
        marker = CapiCombined::Default;
        reader.position += 1;
        return true;
    }
    marker = CapiCombined::Compose;
    std::size_t lengthBytes = reader.bytes[reader.position] == 0xFF ? 3 : 1;
    Reader inner{reader.bytes, reader.position + lengthBytes, reader.position + size};
    // The outer reader skips the whole struct by its stated size, so extra bytes behind the known
    // parts are passed over and the next parameter is still found.
    reader.position += size;
    return readParams(inner, parts, record);
}

// Checks the room for one parameter, then stores it and moves the reader on. False means that it
// does not fit.
bool readParam(Reader& reader, const Param& param, CapiMessage& record) {
    switch (param.kind) {
    case Kind::Word:
        if (!reader.has(2)) {
            return false;
        }
        record.*param.word = static_cast<std::uint16_t>(reader.take(2));
        return true;
    case Kind::Dword:
        if (!reader.has(4)) {
            return false;
        }
        record.*param.dword = static_cast<std::uint32_t>(reader.take(4));
        return true;
    case Kind::Data:
        if (!reader.has(4)) {
            return false;
        }
        record.data = static_cast<std::uintptr_t>(reader.take(4));
        return true;
    case Kind::OptionalStruct:
        // The end of the enclosing message or struct means the optional part is absent, and its
        // field stays null. Once a byte is there, it must be a complete struct like a required
        // one.
        if (!reader.has(1)) {
            return true;
        }
        [[fallthrough]];
    case Kind::Struct: {
        std::size_t size = reader.structSize();
        if (size == 0) {
            return false;
        }
        // Stores a pointer to the length field inside the message; nothing is copied.
        record.*param.structure = reader.bytes + reader.position;
        reader.position += size;
        return true;
    }
    case Kind::BProtocol:
        return readCombined(reader, record.bProtocol, kBProtocolParts, record);
    case Kind::AdditionalInfo:
        return readCombined(reader, record.additionalInfo, kAdditionalInfoParts, record);
    }
    return false;
}

bool readParams(Reader& reader, const Params& params, CapiMessage& record) {
    bool hasData = false;
    for (const Param& param : params) {
        hasData = hasData || param.kind == Kind::Data;
        if (!readParam(reader, param, record)) {
            return false;
        }
    }
    // Data64 follows Flags when the message is long enough to hold it.
    if (hasData && reader.has(8)) {
        // Replaces the 32-bit value read earlier. In a 30-byte DATA_B3 indication the listed
        // parameters end at 22, which leaves exactly these 8 bytes; a 22-byte one keeps the 32-bit
        // value.
        std::uint64_t data64 = reader.take(8);
        record.data = static_cast<std::uintptr_t>(data64);
    }
    return true;
}

} // namespace

// Relies on the struct's own length field without any bound, so it suits storage known to be
// complete; bytes being decoded go through Reader::structSize instead. Null counts as 1 to match
// the zero byte putStruct writes.
std::size_t capiStructSize(CapiStruct value) {
    if (value == nullptr) {
        return 1;
    }
    if (value[0] == 0xFF) {
        return 3 + (std::size_t{value[1]} | std::size_t{value[2]} << 8);
    }
    return 1 + std::size_t{value[0]};
}

void initHeader(CapiMessage& record, std::uint16_t applId, std::uint8_t command, std::uint8_t subcommand,
                std::uint16_t messageNumber, std::uint32_t adr) {
    // Drops values and struct pointers left from an earlier use of the record. It also sets both
    // combined structs back to Compose, so a caller who wants Default must choose it after this
    // call.
    record = CapiMessage{};
    record.applId = applId;
    record.command = command;
    record.subcommand = subcommand;
    record.messageNumber = messageNumber;
    record.adr = adr;
}

bool encodeCapiMessage(CapiMessage& record, std::vector<std::uint8_t>& out) {
    // Placeholder for the header, whose first field is the total length and is not known yet.
    out.assign(kHeaderLength, 0);
    putLittleEndian(out, record.adr, 4);
    putParams(record, paramsOf(record.command, record.subcommand), out);
    // The working fields are set before the size check, so after a failure they still tell how
    // long the message would have been.
    record.length = out.size();
    record.position = out.size();
    if (out.size() > kMaxMessageLength) {
        out.clear();
        return false;
    }
    // The length counts the header too. For application 1, message number 5 and address 0x101, a
    // CONNECT_ACTIVE response is 0C 00 01 00 03 83 05 00, followed by 01 01 00 00.
    const std::uint8_t header[kHeaderLength] = {static_cast<std::uint8_t>(out.size()),
                                                static_cast<std::uint8_t>(out.size() >> 8),
                                                static_cast<std::uint8_t>(record.applId),
                                                static_cast<std::uint8_t>(record.applId >> 8),
                                                record.command,
                                                record.subcommand,
                                                static_cast<std::uint8_t>(record.messageNumber),
                                                static_cast<std::uint8_t>(record.messageNumber >> 8)};
    std::memcpy(out.data(), header, kHeaderLength);
    return true;
}

// The caller must provide as many readable bytes as the message states, and at least the two
// length bytes.
std::uint32_t decodeCapiMessage(const std::uint8_t* message, CapiMessage& record) {
    std::size_t length = std::size_t{message[0]} | std::size_t{message[1]} << 8;
    if (length < kAddressEnd) {
        return kCapiIllegalParameterCoding;
    }
    Reader reader{message, kHeaderLength, length};
    // Decodes into a local record and assigns it only at the end, which keeps the caller's record
    // unchanged on failure.
    CapiMessage decoded;
    decoded.applId = static_cast<std::uint16_t>(message[2] | message[3] << 8);
    decoded.command = message[4];
    decoded.subcommand = message[5];
    decoded.messageNumber = static_cast<std::uint16_t>(message[6] | message[7] << 8);
    // Needs no has() check, because the length test above guarantees the 12 bytes up to the end of
    // the address.
    decoded.adr = static_cast<std::uint32_t>(reader.take(4));
    if (!readParams(reader, paramsOf(decoded.command, decoded.subcommand), decoded)) {
        return kCapiIllegalParameterCoding;
    }
    decoded.length = length;
    // May be less than length, since trailing bytes beyond the known parameters are accepted and
    // left unread.
    decoded.position = reader.position;
    record = decoded;
    return 0;
}
