/*
 * Catches what is written to the global link log and puts known lines into plain words. A
 * TraceJudgement swaps gLog for a log that keeps its lines; the caller lets the judging classes
 * run, fetches the lines with takeLines and gives each to faultOfLinkLogLine, which looks it up in
 * a table of markers. The destructor puts the former log back. The table depends on the exact
 * wording of the log lines, so a changed log text needs a changed marker here.
 */
#include "dravel/trace/TraceJudgement.h"

#include "foundation/FLog.h"
#include "foundation/FRef.h"

#include <cstdio>
#include <utility>

namespace {

// The link log while a judgement exists: every line is kept, none is written.
class KeepingLog : public FLog {
public:
    // Formats twice: first for the length alone, then into a string of that size. The first pass
    // uses up its argument list, so it works on a copy. If the length cannot be told, an empty
    // line is kept.
    bool logWithArguments(bool, const char* format, va_list arguments) override
        __attribute__((format(printf, 3, 0))) {
        va_list copy;
        va_copy(copy, arguments);
        int length = std::vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        std::string line(length > 0 ? std::size_t(length) : 0, '\0');
        std::vsnprintf(line.data(), line.size() + 1, format, arguments);
        lines.push_back(std::move(line));
        return true;
    }

    std::vector<std::string> lines;
};

// The link log a judgement stands in for.
FLog* gReplacedLog = nullptr;

// A value after a label in a line, up to the end of its line.
std::string after(const std::string& line, const std::string& label) {
    return textAfter(line, label, '\n');
}

std::string checksumFault(const std::string& line) {
    return "bad checksum (computed " + after(line, "Calculated:") + ", received " +
           after(line, "Transmitted: ") + ")";
}

// "unfinished frame of 5 bytes dropped, <reason>; reading on..." becomes "broken frame: 5 bytes
// dropped, <reason>". Without the "; reading on" part the rest of the line is kept whole.
std::string brokenFrameFault(const std::string& line) {
    // "... unfinished frame of 5 bytes dropped, <reason>; reading on from that DLE:"
    std::string text = after(line, "unfinished frame of ");
    return "broken frame: " + text.substr(0, text.find("; reading on"));
}

// The line quoted below becomes "dropped fragments: 494 bytes, fragment 0 never came (<reason>)".
// When the byte count or the expected fragment is not found, the rest of the line is told
// unchanged.
std::string droppedFragmentsFault(const std::string& line) {
    // "... dropped, 494 bytes of its fragments (fragment 0 was expected next): <reason>"
    std::string text = after(line, "incomplete message from the PBX dropped, ");
    std::size_t bytes = text.find(" bytes of its fragments");
    std::string expected = after(text, "(fragment ");
    std::string reason = after(text, "next): ");
    if (bytes == std::string::npos || expected.empty()) {
        return "dropped fragments: " + text;
    }
    return "dropped fragments: " + text.substr(0, bytes) + " bytes, fragment " +
           expected.substr(0, expected.find(' ')) + " never came (" + reason + ")";
}

// An entry has either a function, for faults that take values out of the line, or fixed words.
struct FaultLine {
    const char* marker;
    std::string (*fault)(const std::string& line);
    const char* words; // when fault is null
};

// The first marker found in a line wins, so a marker that contains another must stand before it:
// "NOT acknowledged after 2 enquiries\nClosing" comes ahead of the same text without "Closing".
const FaultLine kFaultLines[] = {
    {"Wrong checksum", checksumFault, nullptr},
    {"unfinished frame of", brokenFrameFault, nullptr},
    {"incomplete message from the PBX dropped", droppedFragmentsFault, nullptr},
    {"invalid token at first position", nullptr,
     "broken frame: bytes that start no frame dropped (neither DLE nor NAK)"},
    {"invalid token at second position", nullptr,
     "broken frame: bytes that start no frame dropped (DLE before an unknown byte)"},
    {"no end of frame within", nullptr, "broken frame: no DLE ETX within 4096 bytes, dropped"},
    {"Got fragment:", nullptr, "fragment out of order, passed on as a raw message"},
    {"Non-terminal fragment of len", nullptr, "fragment of a wrong length, passed on as a raw message"},
    {"NOT acknowledged after 2 enquiries\nClosing", nullptr,
     "time-out: no acknowledgement after two enquiries (60 s), links reset"},
    {"NOT acknowledged after 2 enquiries", nullptr, "wrong acknowledgement for the third time, link ended"},
    {"send_TCPMessage: no clientsocket", nullptr, "message for the client dropped: no client connected"},
    {"does not contain valid characther", nullptr, "bytes from the client that start no message dropped"},
    {"Controller::send2tcp: no client connected", nullptr,
     "data block of the PBX dropped: no client connected"},
    {"Controller::send2tcp: the client does not take the data", nullptr,
     "data block of the PBX dropped: the client does not read"},
    {"does not take the client's data fast enough", nullptr,
     "client's messages dropped: the ISDN side does not take them fast enough"},
    {"does not fit a raw LAN message", nullptr, "message of the PBX dropped: too long for a raw message"},
};

} // namespace

// There is room for one replaced log, so a second judgement must not begin before the first has
// ended; it would overwrite the pointer to the real log.
TraceJudgement::TraceJudgement() {
    gReplacedLog = gLog;
    gLog = new KeepingLog();
}

TraceJudgement::~TraceJudgement() {
    gLog->release();
    gLog = gReplacedLog;
    gReplacedLog = nullptr;
}

// Call it only while a TraceJudgement exists: the cast relies on gLog being the KeepingLog.
std::vector<std::string> TraceJudgement::takeLines() {
    KeepingLog* log = static_cast<KeepingLog*>(gLog);
    return std::exchange(log->lines, {});
}

std::string faultOfLinkLogLine(const std::string& line) {
    for (const FaultLine& known : kFaultLines) {
        if (line.find(known.marker) != std::string::npos) {
            return known.fault != nullptr ? known.fault(line) : known.words;
        }
    }
    return {};
}

// Tests the start of the text, so brokenFrameFault and the table must keep the words "broken
// frame: " for dropped bytes and use them for nothing else. A bad checksum does not count.
bool isDroppedBytesFault(const std::string& fault) {
    return fault.rfind("broken frame: ", 0) == 0;
}

std::string textAfter(const std::string& text, const std::string& label, char end) {
    std::size_t at = text.find(label);
    if (at == std::string::npos) {
        return {};
    }
    at += label.size();
    // The end character is looked for behind the label, so one before or inside the label does not
    // matter. textAfter("a=1;b=2", "a=", ';') gives "1".
    std::size_t stop = text.find(end, at);
    return text.substr(at, stop == std::string::npos ? std::string::npos : stop - at);
}
