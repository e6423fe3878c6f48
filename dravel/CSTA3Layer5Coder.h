#pragma once

#include "foundation/FData.h"

#include "foundation/FRef.h"

#include <cstdint>
#include <memory>

class FMetric;

// Joins the layer-5 messages that the PBX sends, whole or in fragments with falling indexes
// N ... 1, 0 (all but the last carrying 247 data bytes), into one LAN layer-5 message. A plain
// object owned by the TCP link.
//
// Invariant: _data present and _fragment 0 means a complete message waits for outLan.
class CSTA3Layer5Coder {
public:
    // Layer-5 header: system application, flag/index, length.
    static constexpr std::uint8_t SYSTEM_APPLICATION = 0x26;
    static constexpr std::uint8_t WHOLE_MESSAGE = 0x80;
    static constexpr std::uint32_t HEADER_LENGTH = 3;
    static constexpr std::uint32_t FRAGMENT_LENGTH = 247;
    static constexpr std::uint32_t RAW_PAYLOAD_LIMIT = 0xff;

    // Takes one V.24 payload: 0 when it is no usable layer-5 message or fragment (the state stays
    // as it was), the payload length when a complete message is ready, the payload length + 1
    // when there is nothing to send yet: a fragment other than the last was taken, or a fragment
    // was dropped with its line (a copy of the fragment taken last, or a fragment 0 that begins
    // no sequence).
    std::uint32_t inV24(FData* payload);
    // The LAN layer-5 message of the complete data (autoreleased), or null when there is none.
    FData* outLan();
    // The same message for an owner that is done with the coder: built in place of the data,
    // which leaves the coder empty.
    FData* takeLan();
    // The raw LAN form of a payload that is no layer-5 message: 00, length, payload (autoreleased);
    // null, with its line, for a payload longer than its length byte can tell. The coder refills
    // the message it gave last when nobody holds it any more.
    FData* rawLanMessage(FData* payload);
    // Drops a fragment sequence that has not been completed, with a line that gives the bytes
    // dropped and the reason: its start is gone, and joined to later fragments it would make a
    // message the PBX never sent. Answers the data bytes dropped (0 when none was open).
    std::uint32_t dropIncompleteMessage(const char* reason);
    // Where the fragments of a dropped sequence are counted; none by default.
    void setDroppedFragments(FMetric* counter) { _droppedFragments = counter; }
    // No message being joined and none waiting: the coder takes the next payload as a new one would.
    bool isEmpty() const { return !_data; }

private:
    std::uint32_t takeWhole(const std::uint8_t* bytes, std::uint32_t length);
    std::uint32_t takeFragment(const std::uint8_t* bytes, std::uint32_t length);
    std::uint32_t dropLoneLastFragment(std::uint32_t length);
    bool isCopyOfLastFragment(const std::uint8_t* bytes, std::uint32_t length) const;
    bool hasCompleteMessage() const;
    void startData(std::uint32_t capacity);
    std::uint32_t dataLength() const { return _data->length() - HEADER_LENGTH; }
    static void writeLanHeader(std::uint8_t* header, std::uint32_t length);

    FRef<FMutableData> _data;       // room for the LAN header, then the data bytes
    FRef<FMutableData> _lanMessage; // the joined LAN message given last
    FRef<FMutableData> _rawMessage; // the raw LAN message given last
    std::int32_t _fragment = 0;     // index of the last fragment taken; 0: no sequence open
    std::uint32_t _fragmentsTaken = 0;
    FMetric* _droppedFragments = nullptr;
};

// The LAN message for one payload from the PBX, as the TCP link writes it to the CSTA server
// (autoreleased), or null when there is nothing to send yet. The coder slot holds the message
// being joined: created when empty, and kept for the next message when one is complete, so that
// it can refill the buffers it gave. A payload that is no layer-5 message goes out in the raw form
// (00, length, payload).
// A coder it creates counts the fragments it drops in droppedFragments.
FData* lanMessageFromV24(FData* payload, std::unique_ptr<CSTA3Layer5Coder>& coder,
                         FMetric* droppedFragments = nullptr);

// Drops the message being joined with its line; the coder in the slot, if any, is left empty.
void dropIncompleteLanMessage(std::unique_ptr<CSTA3Layer5Coder>& coder, const char* reason);
