#pragma once

#include "dravel/BSCTokenizer.h"
#include "dravel/CSTA3Layer5Coder.h"
#include "dravel/TCPTokenizer.h"
#include "dravel/trace/TraceEvent.h"
#include "dravel/trace/TraceJudgement.h"
#include "dravel/trace/TraceTable.h"
#include "foundation/FRef.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Turns the log files of dravel and kolmar, and dravel's record file, into trace events. The bytes
// of the serial log go through dravel's own BSC tokenizers (one for each direction) and the PBX's
// payloads through its layer-5 coder, so a frame is judged exactly as dravel judged it; what those
// classes write to the link log while judging becomes the faults of the event. Files are read a
// line at a time and every event goes straight to the table, so the cost is linear in the input.
class LinkTrace {
public:
    // linkedPbx: the link variant as dravel's "linkedPbx" ("hicom150" or another value); empty:
    // told by the setup frame, else hicom150. serialLogRead: a serial log is among the files, so
    // the frame faults of dravel's Link.log are not told a second time.
    LinkTrace(std::string linkedPbx, TraceTable& table, bool serialLogRead);
    ~LinkTrace();
    LinkTrace(const LinkTrace&) = delete;
    LinkTrace& operator=(const LinkTrace&) = delete;

    // The next line (without its newline) of a log file: dravel's SerialTokenizer.log,
    // TCPTokenizer.log, Link.log or kolmar's Link.log (debugLevel 4 or more). A line with a time
    // stamp starts an entry, lines without continue it.
    void readLogLine(const std::string& line);
    // The log has no more lines for now: its last entry is complete.
    void endOfLog();
    // The next line of a record file ("D <hex>", "U <hex>").
    void readRecordLine(const std::string& line);

    // "dravel", or "kolmar" once one of its lines was read.
    const std::string& linkName() const { return _linkName; }

    // Whether the line holds frames of dravel's serial log.
    static bool isSerialLogLine(const std::string& line);
    // Whether the line holds what the CSTA client sent (dravel's TCPTokenizer.log).
    static bool isClientLogLine(const std::string& line);
    // Whether the first line of a file shows a record file: it starts with "D " or "U ".
    static bool isRecordLine(const std::string& line);

private:
    // One line of a log with its continuation lines (a hex dump on the next line, for instance).
    struct Entry {
        std::int64_t time = 0;
        std::string text;
    };
    struct Sender;

    void readEntry(const Entry& entry);
    bool readFrameEntry(const Entry& entry);
    bool readKolmarEntry(const Entry& entry);
    void readLinkLogEntry(const Entry& entry);

    void takeSerialBytes(bool fromLink, FData* bytes, std::int64_t time);
    // Cuts the tokens of the bytes appended last.
    void cutSerialTokens(bool fromLink, std::int64_t time);
    void takeClientBytes(FData* bytes, std::int64_t time);
    // Moves the faults of bytes that the tokenizer dropped out of faults.
    static std::vector<std::string> takeDroppedBytes(std::vector<std::string>& faults);
    void takeToken(bool fromLink, int token, TraceEvent& event);
    void takeDataFrame(bool fromLink, FData* payload, TraceEvent& event);
    void takeAcknowledgement(bool fromLink, bool ack1, TraceEvent& event);
    void takeDamagedFrame(bool fromLink, const std::vector<std::string>& lines, TraceEvent& event);
    // The PBX's payload (null: its setup frame) through the layer-5 coder, as dravel's TCP link
    // takes it; a message complete for the client waits in _messageToClient.
    void takeFromPbx(FData* payload, std::optional<std::int64_t> time, TraceEvent& event);
    // Adds the message for the client after the frame that completed it.
    void addMessageToClient();
    void startSession();
    void chooseVariant(FData* bytes);
    // The faults of the lines dravel's classes wrote while judging, added to the event; answers
    // those lines.
    std::vector<std::string> takeJudgement(TraceEvent& event);
    static TraceEvent newEvent(std::optional<std::int64_t> time, Lane from, Lane to, std::string kind);

    TraceJudgement _judgement;
    std::string _linkedPbx;
    TraceTable& _table;
    bool _serialLogRead;
    std::string _linkName = "dravel";
    bool _a6 = false;
    std::optional<Entry> _entry; // the entry read so far
    FRef<BSCTokenizer> _fromLinkTokenizer;
    FRef<BSCTokenizer> _fromPbxTokenizer;
    FRef<TCPTokenizer> _clientTokenizer;
    std::unique_ptr<CSTA3Layer5Coder> _coder;
    std::optional<TraceEvent> _messageToClient;
    std::unique_ptr<Sender> _link; // dravel as the sender of frames
    std::unique_ptr<Sender> _pbx;  // the PBX as the sender of frames
};
