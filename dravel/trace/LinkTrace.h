#pragma once

#include "dravel/BSCTokenizer.h"
#include "dravel/CSTA3Layer5Coder.h"
#include "dravel/TCPTokenizer.h"
#include "dravel/trace/TraceEvent.h"
#include "foundation/FRef.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Turns the log files of dravel and kolmar, and dravel's record file, into trace events. The bytes
// of the serial log go through dravel's own BSC tokenizers (one for each direction) and the PBX's
// payloads through its layer-5 coder, so a frame is judged exactly as dravel judged it; what those
// classes write to the link log while judging becomes the faults of the event.
class LinkTrace {
public:
    // linkedPbx: the link variant as dravel's "linkedPbx" ("hicom150" or another value); empty:
    // told by the setup frame, else hicom150.
    explicit LinkTrace(std::string linkedPbx);
    ~LinkTrace();
    LinkTrace(const LinkTrace&) = delete;
    LinkTrace& operator=(const LinkTrace&) = delete;

    // A log file's text: dravel's SerialTokenizer.log, TCPTokenizer.log, Link.log or kolmar's
    // Link.log (debugLevel 4 or more). serialLogRead: a serial log is among the files, so the
    // frame faults of dravel's Link.log are not told a second time.
    void readLog(const std::string& text, bool serialLogRead);
    // The text of a record file ("D <hex>", "U <hex>" lines).
    void readRecord(const std::string& text);

    // The events in the order read.
    const TraceEvents& events() const { return _events; }
    // "dravel", or "kolmar" once one of its lines was read.
    const std::string& linkName() const { return _linkName; }

    // Whether the text holds the frames of dravel's serial log.
    static bool isSerialLog(const std::string& text);
    // Whether the text holds what the CSTA client sent (dravel's TCPTokenizer.log).
    static bool isClientLog(const std::string& text);
    // Whether the text is a record file: its first line starts with "D " or "U ".
    static bool isRecord(const std::string& text);

private:
    struct Entry;
    struct Sender;

    void readEntry(const Entry& entry, bool serialLogRead);
    bool readFrameEntry(const Entry& entry);
    bool readKolmarEntry(const Entry& entry);
    void readLinkLogEntry(const Entry& entry, bool serialLogRead);

    void takeSerialBytes(bool fromLink, FData* bytes, std::int64_t time);
    void takeClientBytes(FData* bytes, std::int64_t time);
    // Moves the faults of bytes that the tokenizer dropped out of faults.
    static std::vector<std::string> takeDroppedBytes(std::vector<std::string>& faults);
    void takeToken(bool fromLink, int token, TraceEvent& event);
    void takeDataFrame(bool fromLink, FData* payload, TraceEvent& event);
    void takeAcknowledgement(bool fromLink, bool ack1, TraceEvent& event);
    void takeDamagedFrame(TraceEvent& event);
    // The PBX's payload (null: its setup frame) through the layer-5 coder, as dravel's TCP link
    // takes it; a message complete for the client waits in _messageToClient.
    void takeFromPbx(FData* payload, std::optional<std::int64_t> time, TraceEvent& event);
    // Adds the message for the client after the frame that completed it.
    void addMessageToClient();
    void startSession();
    void chooseVariant(FData* bytes);
    // The faults of the lines dravel's classes wrote while judging, added to the event.
    void takeJudgement(TraceEvent& event);
    TraceEvent& add(std::optional<std::int64_t> time, Lane from, Lane to, std::string kind);

    std::string _linkedPbx;
    std::string _linkName = "dravel";
    TraceEvents _events;
    FRef<BSCTokenizer> _fromLinkTokenizer;
    FRef<BSCTokenizer> _fromPbxTokenizer;
    FRef<TCPTokenizer> _clientTokenizer;
    std::unique_ptr<CSTA3Layer5Coder> _coder;
    std::optional<TraceEvent> _messageToClient;
    std::unique_ptr<Sender> _link; // dravel as the sender of frames
    std::unique_ptr<Sender> _pbx;  // the PBX as the sender of frames
};
