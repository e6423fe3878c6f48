#include "dravel/CSTA3Layer5Coder.h"

#include "app/FMetrics.h"
#include "dravel/TCPTokenizer.h"
#include "dravel/TokenizerSupport.h"
#include "foundation/FLog.h"
#include "foundation/FString.h"

#include <cstring>

namespace {

constexpr int kTraceLevel = 9;

bool tracing() {
    return gLog != nullptr && gLog->isEnabledAtLevel(kTraceLevel);
}

bool isPlainWholeMessage(FData* payload) {
    std::uint32_t length = payload == nullptr ? 0 : payload->length();
    if (length < CSTA3Layer5Coder::HEADER_LENGTH) {
        return false;
    }
    const std::uint8_t* bytes = payload->bytes();
    return bytes[0] == CSTA3Layer5Coder::SYSTEM_APPLICATION && bytes[1] == CSTA3Layer5Coder::WHOLE_MESSAGE &&
           bytes[2] == length - CSTA3Layer5Coder::HEADER_LENGTH;
}

} // namespace

std::uint32_t CSTA3Layer5Coder::inV24(FData* payload) {
    if (tracing()) {
        gLog->logAtLevel(kTraceLevel, "CSTA3Layer5Coder::inV24 Data: \n%s\n",
                         payload == nullptr ? "<null>" : payload->description()->cString());
    }
    // A complete message has to be fetched with outLan and the coder then replaced, as outLan does
    // not clear _data.
    if (_data && _fragment == 0) {
        logAssertion("(ASSERTION FAILED) CSTA3Layer5Coder::inV24 Reinitialisation not allowed\n");
        return 0;
    }
    std::uint32_t length = payload == nullptr ? 0 : payload->length();
    if (length < HEADER_LENGTH) {
        logAssertion("(ASSERTION FAILED) CSTA3Layer5Coder::inV24 Data too short\n");
        return 0;
    }
    const std::uint8_t* bytes = payload->bytes();
    if (bytes[0] != SYSTEM_APPLICATION) {
        logAssertion("(ASSERTION FAILED) CSTA3Layer5Coder::inV24 Wrong system application: %x\n",
                     unsigned(bytes[0]));
        return 0;
    }
    // The third byte counts the data after the header: a payload of 250 bytes must claim 247.
    if (bytes[2] != length - HEADER_LENGTH) {
        logAssertion("(ASSERTION FAILED) CSTA3Layer5Coder::inV24 Length not right. Claim: %d, Actual: %d\n",
                     int(bytes[2]), int(length - HEADER_LENGTH));
        return 0;
    }
    if ((bytes[1] & WHOLE_MESSAGE) != 0) {
        return takeWhole(bytes, length);
    }
    return takeFragment(bytes, length);
}

FData* CSTA3Layer5Coder::outLan() {
    if (!hasCompleteMessage()) {
        return nullptr;
    }
    FRef<FMutableData> message(new FMutableData(_data->bytes(), _data->length()));
    writeLanHeader(message->mutableBytes(), dataLength());
    return message.autorelease();
}

FData* CSTA3Layer5Coder::takeLan() {
    if (!hasCompleteMessage()) {
        return nullptr;
    }
    // The data were joined behind room for the header: it goes there, with no second buffer.
    writeLanHeader(_data->mutableBytes(), dataLength());
    _fragmentsTaken = 0;
    return _data.autorelease();
}

bool CSTA3Layer5Coder::hasCompleteMessage() const {
    if (!_data || _fragment != 0) {
        logAssertion("CSTA3Layer5Coder::outLan Not Initialised\n.");
        return false;
    }
    return true;
}

void CSTA3Layer5Coder::startData(std::uint32_t capacity) {
    // takeLan hands out the data themselves: they are refilled once the reader is done with them.
    _data = FRef<FMutableData>::retain(emptiedForReuse(_lanMessage, capacity));
    _data->setLength(HEADER_LENGTH);
}

void CSTA3Layer5Coder::writeLanHeader(std::uint8_t* header, std::uint32_t length) {
    header[0] = SYSTEM_APPLICATION;
    header[1] = std::uint8_t(WHOLE_MESSAGE | (length >> 8));
    header[2] = std::uint8_t(length);
}

FData* CSTA3Layer5Coder::rawLanMessage(FData* payload) {
    std::uint32_t length = payload == nullptr ? 0 : payload->length();
    if (length > RAW_PAYLOAD_LIMIT) {
        // A wrong length byte would make the CSTA server lose its place in the stream.
        logAssertion(
            "(ASSERTION FAILED) Quennet::send_TCPMessage V24 payload of %u bytes does not fit a raw LAN "
            "message, dropping it\n",
            length);
        return nullptr;
    }
    FMutableData* message = emptiedForReuse(_rawMessage, RAW_PAYLOAD_LIMIT + 2);
    message->appendByte(TCPTokenizer::RAW_MESSAGE);
    message->appendByte(std::uint8_t(length));
    message->appendData(payload);
    return FRef<FMutableData>::retain(message).autorelease();
}

std::uint32_t CSTA3Layer5Coder::dropIncompleteMessage(const char* reason) {
    if (!_data || _fragment == 0) {
        return 0;
    }
    std::uint32_t dropped = dataLength();
    logAssertion("CSTA3Layer5Coder: incomplete message from the PBX dropped, %u bytes of its fragments "
                 "(fragment %d was expected next): %s\n",
                 dropped, int(_fragment - 1), reason);
    if (_droppedFragments != nullptr) {
        _droppedFragments->add(_fragmentsTaken);
    }
    _data.reset();
    _fragment = 0;
    _fragmentsTaken = 0;
    return dropped;
}

std::uint32_t CSTA3Layer5Coder::takeWhole(const std::uint8_t* bytes, std::uint32_t length) {
    // The PBX has given up the sequence; the whole message is one of its own.
    dropIncompleteMessage("a whole message arrived while fragments were expected");
    if (tracing()) {
        gLog->logAtLevel(kTraceLevel, "CSTA3Layer5Coder::inV24 Setting data of size %d\n",
                         int(length - HEADER_LENGTH));
    }
    startData(length); // room for the LAN header too
    _data->appendBytes(bytes + HEADER_LENGTH, length - HEADER_LENGTH);
    return length;
}

std::uint32_t CSTA3Layer5Coder::takeFragment(const std::uint8_t* bytes, std::uint32_t length) {
    std::int32_t index = bytes[1];
    bool first = _fragment == 0;
    if (first && index == 0) {
        return dropLoneLastFragment(length);
    }
    if (!first && isCopyOfLastFragment(bytes, length)) {
        logAssertion("CSTA3Layer5Coder::inV24 fragment %d repeated, the copy is dropped\n", int(index));
        return length + 1;
    }
    if (!first && index != _fragment - 1) {
        logAssertion("CSTA3Layer5Coder::inV24 Got fragment: %d, expected: %d\n", int(index),
                     int(_fragment - 1));
        return 0;
    }
    bool terminal = index == 0;
    if (!terminal && bytes[2] != FRAGMENT_LENGTH) {
        logAssertion("(ASSERTION FAILED) CSTA3Layer5Coder::inV24 Non-terminal fragment of len: %d.\n",
                     int(bytes[2]));
        return 0;
    }
    if (first) {
        if (tracing()) {
            gLog->logAtLevel(kTraceLevel, "CSTA3Layer5Coder::inV24 Setting first fragment\n");
        }
        startData((std::uint32_t(index) + 1) * FRAGMENT_LENGTH + HEADER_LENGTH);
    } else if (tracing()) {
        gLog->logAtLevel(kTraceLevel, "CSTA3Layer5Coder::inV24 Appending fragment index: %d\n.", int(index));
    }
    _data->appendBytes(bytes + HEADER_LENGTH, length - HEADER_LENGTH);
    _fragment = index;
    ++_fragmentsTaken;
    return terminal ? length : length + 1;
}

std::uint32_t CSTA3Layer5Coder::dropLoneLastFragment(std::uint32_t length) {
    // The PBX fragments only what does not fit one fragment, so the fragments before this one were
    // lost; sent on alone, the tail would pass for a message the PBX never sent.
    logAssertion("CSTA3Layer5Coder::inV24 fragment 0 without the fragments before it dropped, %u bytes: "
                 "the start of its message is lost\n",
                 length - HEADER_LENGTH);
    if (_droppedFragments != nullptr) {
        _droppedFragments->add(1);
    }
    return length + 1;
}

bool CSTA3Layer5Coder::isCopyOfLastFragment(const std::uint8_t* bytes, std::uint32_t length) const {
    // Every fragment before the last carries FRAGMENT_LENGTH bytes, so the last one taken ends _data.
    return bytes[1] == _fragment && length == HEADER_LENGTH + FRAGMENT_LENGTH &&
           std::memcmp(_data->bytes() + _data->length() - FRAGMENT_LENGTH, bytes + HEADER_LENGTH,
                       FRAGMENT_LENGTH) == 0;
}

FData* lanMessageFromV24(FData* payload, std::unique_ptr<CSTA3Layer5Coder>& coder,
                         FMetric* droppedFragments) {
    // With no sequence open a whole message already has the header outLan would give it, unless
    // it carries other bits beside WHOLE_MESSAGE: it goes out as it came, with no copy.
    if ((!coder || coder->isEmpty()) && !tracing() && isPlainWholeMessage(payload)) {
        return FRef<FData>::retain(payload).autorelease();
    }
    if (!coder) {
        coder = std::make_unique<CSTA3Layer5Coder>();
        coder->setDroppedFragments(droppedFragments);
    }
    std::uint32_t length = payload == nullptr ? 0 : payload->length();
    std::uint32_t taken = coder->inV24(payload);
    if (taken == 0) {
        // A sequence in progress stays open for its expected next fragment.
        return coder->rawLanMessage(payload);
    }
    if (taken != length) {
        return nullptr; // more fragments to come
    }
    FData* message = coder->takeLan(); // leaves the coder empty for the next message
    if (message == nullptr) {
        logAssertion(
            "(ASSERTION FAILED) Quennet::send_TCPMessage CSTA3Layer5Coder did not return lan message\n");
    }
    return message;
}

void dropIncompleteLanMessage(std::unique_ptr<CSTA3Layer5Coder>& coder, const char* reason) {
    if (coder) {
        coder->dropIncompleteMessage(reason);
    }
}
