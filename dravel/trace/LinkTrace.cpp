#include "dravel/trace/LinkTrace.h"

#include "dravel/A6BSCTokenizer.h"
#include "dravel/TCPLink.h"
#include "dravel/trace/LogTime.h"
#include "dravel/trace/TraceJudgement.h"
#include "foundation/FString.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>

// The link procedure as seen from one side that sends frames: which acknowledgement its frame
// waits for, and why a frame that goes out again is repeated.
struct LinkTrace::Sender {
    bool expectAck1 = false;
    FRef<FData> outstanding;  // the frame sent last and not yet acknowledged
    std::string repeatReason; // why that frame would go out again
    bool nakReceived = false; // the other side asked for the frame again
    FRef<FData> damaged;      // the payload of its last frame with a bad checksum, as received
};

namespace {

// Lines of the link programs that carry bytes.
constexpr const char* kSentToPbx = "RouterApplication::send_V24Message sending to V24:";
constexpr const char* kReceivedFromPbx = "BSCTokenizer::appendData: R: ";
constexpr const char* kReceivedFromClient = "TCPTokenizer:::appendData R: ";
constexpr const char* kKolmarFromClient = "Controller::enqueue2isdn: enq: ";
constexpr const char* kKolmarToPbx = "Controller::send2isdn: send: ";
constexpr const char* kKolmarToClient = "Controller::send2tcp: send: ";
constexpr const char* kKolmarFromPbx = "MainDataAvailable: ***** incoming data";
constexpr const char* kKolmarNotSent = "MainDataConf: ***** fatal: datablock";
constexpr const char* kKolmarAccepted = "Controller::processEvent: Connection accepted.";
constexpr const char* kKolmarClosed = "Controller::processEvent: Connection terminated.";

// The bytes of a hex text such as "<10 02 26 >" or "<10022680 02>", autoreleased.
FData* bytesOfHex(const std::string& text) {
    std::string digits;
    for (char c : text) {
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) {
            digits += c;
        }
    }
    if (digits.size() % 2 == 1) {
        digits.pop_back();
    }
    return FData::stringToData(FString::stringWithCString(digits.c_str()));
}

// The hex text of a line after its marker, up to '>' (or the end of the line).
std::string hexAfter(const std::string& text, const std::string& marker) {
    return textAfter(text, marker, '>');
}

std::string spacedHex(const std::uint8_t* bytes, std::uint32_t length) {
    std::string text;
    char digits[4];
    for (std::uint32_t i = 0; i < length; ++i) {
        std::snprintf(digits, sizeof digits, i == 0 ? "%02x" : " %02x", unsigned(bytes[i]));
        text += digits;
    }
    return text;
}

std::string spacedHex(FData* data) {
    return data == nullptr ? std::string() : spacedHex(data->bytes(), data->length());
}

// The layer-5 form of a payload or LAN message by its header.
std::string layer5Form(FData* payload) {
    const std::uint8_t* bytes = payload->bytes();
    std::uint32_t length = payload->length();
    if (length < CSTA3Layer5Coder::HEADER_LENGTH || bytes[0] != CSTA3Layer5Coder::SYSTEM_APPLICATION ||
        bytes[2] != std::uint8_t(length - CSTA3Layer5Coder::HEADER_LENGTH)) {
        // A LAN layer-5 message of more than 255 bytes carries the high part of its length.
        bool longWhole =
            length > 0xff + CSTA3Layer5Coder::HEADER_LENGTH && bytes[0] == 0x26 && (bytes[1] & 0x80);
        return longWhole ? "whole" : "raw";
    }
    if ((bytes[1] & CSTA3Layer5Coder::WHOLE_MESSAGE) != 0) {
        return "whole";
    }
    return "fragment " + std::to_string(bytes[1]) + (bytes[1] == 0 ? " (last)" : "");
}

// The word after a label: up to the next blank.
std::string wordAfter(const std::string& text, const std::string& label) {
    return textAfter(text, label, ' ');
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// dravel reads at most this many bytes from the serial line at once: a line of its serial log
// holds no more, and the tokenizer's work for a read is bounded by it.
constexpr std::uint32_t kLongestSerialRead = 4096;
// A longer line is not dravel's, and any cut of it is as good as another: small reads keep the
// tokenizer's work small (its line about a bad checksum holds all it has buffered).
constexpr std::uint32_t kForeignRead = 256;

// Gives take the bytes of a log line as the reads dravel made (longestRead bytes at most), each
// as an autoreleased FData: a longer line is cut into reads of kForeignRead bytes.
template <class Take> void forEachRead(FData* bytes, std::uint32_t longestRead, Take take) {
    FRef<FData> line = FRef<FData>::retain(bytes);
    std::uint32_t readSize = line->length() <= longestRead ? longestRead : kForeignRead;
    for (std::uint32_t fed = 0; fed < line->length(); fed += readSize) {
        std::uint32_t length = std::min(readSize, line->length() - fed);
        take(FRef<FData>(new FData(line->bytes() + fed, length)).get());
        FAutoreleasePool::currentPool()->drain();
    }
}

// The payload of a damaged frame from the tokenizer's line: the frame as extracted has the A6
// length byte at its front and DLE ETX and the checksum at its end, as the tokenizer cuts a good one.
FRef<FData> damagedPayload(const std::vector<std::string>& lines, bool a6) {
    for (const std::string& line : lines) {
        if (line.find("Wrong checksum") == std::string::npos) {
            continue;
        }
        FData* extracted = bytesOfHex(textAfter(line, "Message extracted: ", '\n'));
        std::uint32_t front = a6 ? 1 : 0;
        std::uint32_t back = a6 ? 4 : 3;
        if (extracted->length() < front + back) {
            return {};
        }
        return FRef<FData>(new FData(extracted->bytes() + front, extracted->length() - front - back));
    }
    return {};
}

} // namespace

LinkTrace::LinkTrace(std::string linkedPbx, TraceTable& table, bool serialLogRead)
    : _linkedPbx(std::move(linkedPbx)), _table(table), _serialLogRead(serialLogRead),
      _link(std::make_unique<Sender>()), _pbx(std::make_unique<Sender>()) {}

LinkTrace::~LinkTrace() = default;

bool LinkTrace::isSerialLogLine(const std::string& line) {
    return line.find(kSentToPbx) != std::string::npos || line.find(kReceivedFromPbx) != std::string::npos;
}

bool LinkTrace::isClientLogLine(const std::string& line) {
    return line.find(kReceivedFromClient) != std::string::npos;
}

bool LinkTrace::isRecordLine(const std::string& line) {
    return startsWith(line, "D ") || startsWith(line, "U ");
}

void LinkTrace::readLogLine(const std::string& line) {
    std::optional<LineStamp> stamp = lineStamp(line);
    if (!stamp) {
        if (_entry) {
            _entry->text += '\n';
            _entry->text += line;
        }
        return;
    }
    endOfLog();
    _entry = Entry{stamp->time, line.substr(stamp->prefixLength)};
}

void LinkTrace::endOfLog() {
    if (_entry) {
        readEntry(*_entry);
        _entry.reset();
        FAutoreleasePool::currentPool()->drain();
    }
}

void LinkTrace::readRecordLine(const std::string& line) {
    bool down = startsWith(line, "D ");
    if (!down && !startsWith(line, "U ")) {
        return;
    }
    FData* message = bytesOfHex(line.substr(2));
    // "D": from the client on its way to the PBX; "U": a payload of the PBX.
    TraceEvent event =
        newEvent(std::nullopt, down ? Lane::client : Lane::pbx, down ? Lane::pbx : Lane::link, "message");
    event.layer5 = layer5Form(message);
    event.bytes = spacedHex(message);
    if (!down) {
        // What the client got for it: the PBX's fragments are joined into one message.
        takeFromPbx(message, std::nullopt, event);
    }
    _table.add(std::move(event));
    addMessageToClient();
    FAutoreleasePool::currentPool()->drain();
}

void LinkTrace::readEntry(const Entry& entry) {
    if (readFrameEntry(entry) || readKolmarEntry(entry)) {
        return;
    }
    readLinkLogEntry(entry);
}

bool LinkTrace::readFrameEntry(const Entry& entry) {
    if (startsWith(entry.text, kSentToPbx)) {
        takeSerialBytes(true, bytesOfHex(hexAfter(entry.text, "\n<")), entry.time);
    } else if (startsWith(entry.text, kReceivedFromPbx)) {
        takeSerialBytes(false, bytesOfHex(hexAfter(entry.text, kReceivedFromPbx)), entry.time);
    } else if (startsWith(entry.text, kReceivedFromClient)) {
        takeClientBytes(bytesOfHex(hexAfter(entry.text, kReceivedFromClient)), entry.time);
    } else {
        return false;
    }
    return true;
}

bool LinkTrace::readKolmarEntry(const Entry& entry) {
    // What a line tells beyond its direction.
    enum Detail { nothing, bytes, countedBytes, size, refusal };
    struct KolmarLine {
        const char* marker;
        Lane from;
        Lane to;
        const char* kind;
        Detail detail;
    };
    // kolmar puts the message's length in two bytes before it on the way to the client.
    static const KolmarLine kLines[] = {
        {kKolmarFromClient, Lane::client, Lane::link, "message", bytes},
        {kKolmarToPbx, Lane::link, Lane::pbx, "data block", bytes},
        {kKolmarFromPbx, Lane::pbx, Lane::link, "data block", size},
        {kKolmarToClient, Lane::link, Lane::client, "message", countedBytes},
        {kKolmarAccepted, Lane::client, Lane::link, "connect", nothing},
        {kKolmarClosed, Lane::client, Lane::link, "close", nothing},
        {kKolmarNotSent, Lane::link, Lane::pbx, "data block", refusal},
    };
    for (const KolmarLine& known : kLines) {
        if (!startsWith(entry.text, known.marker)) {
            continue;
        }
        _linkName = "kolmar";
        TraceEvent event = newEvent(entry.time, known.from, known.to, known.kind);
        if (known.detail == bytes || known.detail == countedBytes) {
            FData* data = bytesOfHex(hexAfter(entry.text, "<"));
            std::uint32_t skip = known.detail == countedBytes && data->length() >= 2 ? 2 : 0;
            FRef<FData> message(new FData(data->bytes() + skip, data->length() - skip));
            event.layer5 = layer5Form(message.get());
            event.bytes = spacedHex(message.get());
        } else if (known.detail == size) {
            event.layer5 = "size " + wordAfter(entry.text, "size ");
        } else if (known.detail == refusal) {
            event.faults.push_back("data block not sent, CAPI error " + wordAfter(entry.text, "error: ") +
                                   "; it is not repeated");
        }
        _table.add(std::move(event));
        return true;
    }
    return false;
}

void LinkTrace::readLinkLogEntry(const Entry& entry) {
    // The serial log shows these frames itself; the link log tells them once more.
    static const char* const kFrameFaults[] = {"Wrong checksum", "unfinished frame of",
                                               "incomplete message from the PBX dropped"};
    if (_serialLogRead) {
        for (const char* marker : kFrameFaults) {
            if (entry.text.find(marker) != std::string::npos) {
                return;
            }
        }
    }
    std::string fault = faultOfLinkLogLine(entry.text);
    if (!fault.empty()) {
        TraceEvent event = newEvent(entry.time, Lane::link, Lane::link, "");
        event.faults.push_back(fault);
        _table.add(std::move(event));
    }
}

void LinkTrace::chooseVariant(FData* bytes) {
    if (_fromLinkTokenizer) {
        return;
    }
    _a6 = !_linkedPbx.empty() && _linkedPbx != "hicom150";
    if (_linkedPbx.empty()) {
        // Only the A6 setup frame has two checksum bytes after its DLE ETX.
        static const std::uint8_t kA6Setup[] = {0x10, 0x02, 0x10, 0x03, 0x46, 0x00};
        _a6 =
            bytes->length() >= sizeof kA6Setup && std::memcmp(bytes->bytes(), kA6Setup, sizeof kA6Setup) == 0;
    }
    _fromLinkTokenizer.reset(_a6 ? new A6BSCTokenizer() : new BSCTokenizer());
    _fromPbxTokenizer.reset(_a6 ? new A6BSCTokenizer() : new BSCTokenizer());
}

void LinkTrace::takeSerialBytes(bool fromLink, FData* bytes, std::int64_t time) {
    chooseVariant(bytes);
    BSCTokenizer* tokenizer = fromLink ? _fromLinkTokenizer.get() : _fromPbxTokenizer.get();
    forEachRead(bytes, kLongestSerialRead, [&](FData* read) {
        tokenizer->appendData(read);
        cutSerialTokens(fromLink, time);
    });
}

void LinkTrace::cutSerialTokens(bool fromLink, std::int64_t time) {
    BSCTokenizer* tokenizer = fromLink ? _fromLinkTokenizer.get() : _fromPbxTokenizer.get();
    for (;;) {
        int token = tokenizer->getNextToken();
        TraceEvent event =
            newEvent(time, fromLink ? Lane::link : Lane::pbx, fromLink ? Lane::pbx : Lane::link, "");
        std::vector<std::string> lines = takeJudgement(event);
        // Bytes dropped before the token are an event of their own, before it.
        TraceEvent dropped = event;
        dropped.faults = takeDroppedBytes(event.faults);
        if (!dropped.faults.empty()) {
            _table.add(std::move(dropped));
        }
        if (token == BSCTokenizer::TT_PENDING) {
            return;
        }
        if (token == BSCTokenizer::TT_NAKMESSAGE) {
            takeDamagedFrame(fromLink, lines, event);
        } else {
            takeToken(fromLink, token, event);
        }
        _table.add(std::move(event));
        addMessageToClient();
    }
}

std::vector<std::string> LinkTrace::takeDroppedBytes(std::vector<std::string>& faults) {
    auto isDrop = [](const std::string& fault) { return isDroppedBytesFault(fault); };
    std::vector<std::string> dropped;
    std::copy_if(faults.begin(), faults.end(), std::back_inserter(dropped), isDrop);
    faults.erase(std::remove_if(faults.begin(), faults.end(), isDrop), faults.end());
    return dropped;
}

void LinkTrace::takeToken(bool fromLink, int token, TraceEvent& event) {
    switch (token) {
    case BSCTokenizer::TT_ACK0:
    case BSCTokenizer::TT_ACK1:
        takeAcknowledgement(fromLink, token == BSCTokenizer::TT_ACK1, event);
        break;
    case BSCTokenizer::TT_ENQ:
        event.kind = "ENQ";
        event.faults.push_back(fromLink ? "time-out: no acknowledgement from the PBX, enquiry sent"
                                        : "time-out at the PBX: it asks for the acknowledgement again");
        break;
    case BSCTokenizer::TT_NAK: {
        event.kind = "NAK";
        Sender& asked = fromLink ? *_pbx : *_link;
        asked.repeatReason = "after NAK";
        asked.nakReceived = true;
        if (!fromLink) {
            event.faults.push_back("the PBX received a damaged frame");
        }
        break;
    }
    default:
        takeDataFrame(fromLink, (fromLink ? _fromLinkTokenizer : _fromPbxTokenizer)->tokenMessage(), event);
        break;
    }
}
void LinkTrace::takeAcknowledgement(bool fromLink, bool ack1, TraceEvent& event) {
    event.kind = ack1 ? "ACK1" : "ACK0";
    // An acknowledgement answers the frames of the other side.
    Sender& sender = fromLink ? *_pbx : *_link;
    if (!sender.outstanding) {
        if (!fromLink) {
            event.faults.push_back("acknowledgement while no frame waits for one (ignored)");
        }
        return;
    }
    if (ack1 != sender.expectAck1) {
        event.faults.push_back(std::string("wrong acknowledgement: ") +
                               (sender.expectAck1 ? "ACK1" : "ACK0") + " expected");
        sender.repeatReason = "after a wrong acknowledgement";
        return;
    }
    sender.outstanding.reset();
    sender.expectAck1 = !ack1;
    sender.repeatReason.clear();
}

void LinkTrace::takeDamagedFrame(bool fromLink, const std::vector<std::string>& lines, TraceEvent& event) {
    event.kind = "data";
    (fromLink ? *_link : *_pbx).damaged = damagedPayload(lines, _a6);
    // The tokenizer's line gives the checksums; without it the fault is still told.
    for (const std::string& fault : event.faults) {
        if (startsWith(fault, "bad checksum")) {
            return;
        }
    }
    event.faults.push_back("bad checksum");
}

void LinkTrace::takeDataFrame(bool fromLink, FData* payload, TraceEvent& event) {
    Sender& sender = fromLink ? *_link : *_pbx;
    FRef<FData> sent(payload != nullptr ? FRef<FData>::retain(payload) : FRef<FData>(new FData()));
    bool setup = sent->length() == 0;
    // dravel sends a frame again only while it waits for its acknowledgement; the PBX after a NAK,
    // and then it is the frame that arrived damaged (a frame with other bytes is a new one).
    bool repeated = fromLink
                        ? sender.outstanding && sent->isEqualToData(sender.outstanding.get())
                        : sender.nakReceived && sender.damaged && sent->isEqualToData(sender.damaged.get());
    if (setup && fromLink && !repeated) {
        startSession();
        takeJudgement(event);
    }
    if (repeated) {
        event.faults.push_back("repeated frame" +
                               (sender.repeatReason.empty() ? "" : " (" + sender.repeatReason + ")"));
    }
    event.kind = setup ? "setup frame" : std::string("data/") + (sender.expectAck1 ? "1" : "0");
    sender.nakReceived = false;
    sender.damaged.reset();
    if (fromLink) {
        sender.outstanding = sent;
    } else {
        // dravel acknowledges every data frame of the PBX, alternating from ACK0 on.
        sender.expectAck1 = !sender.expectAck1;
    }
    if (setup) {
        if (!fromLink) {
            takeFromPbx(nullptr, event.time, event);
        }
        return;
    }
    event.layer5 = layer5Form(payload);
    event.bytes = spacedHex(payload);
    if (!fromLink) {
        takeFromPbx(payload, event.time, event);
    }
}

void LinkTrace::startSession() {
    // dravel opened the line: its first frame waits for ACK0, the PBX's first frame gets ACK0.
    *_link = Sender();
    *_pbx = Sender();
    // The links were reset before: dravel dropped a message the PBX had not finished.
    dropIncompleteLanMessage(_coder, "the links were reset");
}

void LinkTrace::takeFromPbx(FData* payload, std::optional<std::int64_t> time, TraceEvent& event) {
    if (payload == nullptr) {
        // The PBX started its link anew: the fragments sent before belong to no message.
        dropIncompleteLanMessage(_coder, "the PBX sent its setup frame");
        takeJudgement(event);
        return;
    }
    FData* message = lanMessageFromV24(payload, _coder);
    takeJudgement(event);
    if (message == nullptr) {
        return;
    }
    TraceEvent toClient;
    toClient.time = time;
    toClient.from = Lane::link;
    toClient.to = Lane::client;
    toClient.kind = "message";
    toClient.layer5 = message->length() > 0 && message->bytes()[0] == CSTA3Layer5Coder::SYSTEM_APPLICATION
                          ? "whole"
                          : "raw";
    toClient.bytes = spacedHex(message);
    _messageToClient = std::move(toClient);
}

void LinkTrace::addMessageToClient() {
    if (_messageToClient) {
        _table.add(std::move(*_messageToClient));
        _messageToClient.reset();
    }
}

void LinkTrace::takeClientBytes(FData* bytes, std::int64_t time) {
    if (!_clientTokenizer) {
        _clientTokenizer.reset(new TCPTokenizer());
    }
    forEachRead(bytes, TCPLink::kReadSize, [&](FData* read) {
        _clientTokenizer->appendData(read);
        while (_clientTokenizer->getNextToken() == TCPTokenizer::TT_MESSAGE) {
            FData* message = _clientTokenizer->tokenMessage();
            TraceEvent event = newEvent(time, Lane::client, Lane::link, "message");
            event.layer5 = layer5Form(message);
            event.bytes = spacedHex(message);
            takeJudgement(event);
            _table.add(std::move(event));
        }
        TraceEvent rest = newEvent(time, Lane::client, Lane::link, "");
        takeJudgement(rest);
        if (!rest.faults.empty()) {
            _table.add(std::move(rest));
        }
    });
}

std::vector<std::string> LinkTrace::takeJudgement(TraceEvent& event) {
    std::vector<std::string> lines = TraceJudgement::takeLines();
    for (const std::string& line : lines) {
        std::string fault = faultOfLinkLogLine(line);
        if (!fault.empty()) {
            event.faults.push_back(fault);
        }
    }
    return lines;
}

TraceEvent LinkTrace::newEvent(std::optional<std::int64_t> time, Lane from, Lane to, std::string kind) {
    TraceEvent event;
    event.time = time;
    event.from = from;
    event.to = to;
    event.kind = std::move(kind);
    return event;
}
