#pragma once

#include "foundation/FRef.h"
#include "sim/pbxsim/PseudoTerminal.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

class BSCTokenizer;

// A PBX at the far end of a V.24 line, behind a pseudo-terminal. It speaks either link variant
// (Hicom 150 E with the 8-bit sum, or the A6 form with length byte and 16-bit checksum), answers
// data frames with ACK0 and ACK1 alternately, answers ENQ with its last acknowledgement, repeats the
// frame refused with NAK, records everything the link sent and injects faults on demand.
//
// Free-running (the default), its frames go out at once, whatever the link answers. In
// stop-and-wait mode it sends like a real BSC station: one frame outstanding until the link's
// right acknowledgement (ACK0 first, then alternately); a wrong one or NAK repeats it, no answer
// within the acknowledgement time-out asks with ENQ; the others wait in order.
//
// Everything runs on the caller's thread: poll() reads what the link wrote and reacts to it, the
// send operations write at once. Nothing happens between calls. What poll() sends in answer (an
// acknowledgement and the answer to the frame, say) goes out in one write, back to back as a PBX
// answering at once puts it on the line.
class PbxSim {
public:
    using Bytes = std::vector<std::uint8_t>;

    enum class Variant { Hicom150, A6 };

    // What the link sent, token by token.
    enum class Token { Ack0, Ack1, Enq, Nak, Frame, BadFrame };
    struct Received {
        Token token;
        Bytes payload; // the frame's payload for Frame, else empty
    };

    // How the next data frames from the link are answered.
    enum class Answer {
        Normal,
        Lose,  // the acknowledgement is sent in the PBX's mind but lost on the line
        Wrong, // the other acknowledgement than the one due
        Nak,   // as if the frame had arrived damaged
        Late,  // the acknowledgement is held back and goes out right after the PBX's next frame, in
               // the same write (a PBX that did not restart, sending its setup frame first)
    };

    explicit PbxSim(Variant variant);
    ~PbxSim();
    PbxSim(const PbxSim&) = delete;
    PbxSim& operator=(const PbxSim&) = delete;

    // The variant that dravel's "linkedPbx" value selects ("hicom150" and nothing else is Hicom150).
    static Variant variantForLinkedPbx(const std::string& linkedPbx);
    static const char* tokenName(Token token);

    Variant variant() const { return _variant; }
    bool isOpen() const { return _line.isOpen(); }
    const std::string& error() const { return _line.error(); }
    // The path to configure as the link's "serialDevice".
    const std::string& devicePath() const { return _line.slavePath(); }
    int descriptor() const { return _line.masterDescriptor(); }
    PseudoTerminal::LineSettings lineSettings() const { return _line.lineSettings(); }

    // Waits up to timeoutMs for bytes from the link (in stop-and-wait mode no longer than the
    // outstanding frame's time-out), then handles every complete token that has arrived and sends
    // ENQ when the time-out has passed. Returns the number of tokens handled.
    int poll(int timeoutMs);

    // Stop-and-wait mode, with the time-out after which an unacknowledged frame is chased with ENQ.
    void setStopAndWait(bool on, int ackTimeoutMs = 1000);
    bool isStopAndWait() const { return _stopAndWait; }
    // Stop-and-wait: no frame outstanding and none waiting.
    bool isIdle() const { return !_outstanding && !_enqAnswerDue && _waiting.empty(); }
    // Stop-and-wait: milliseconds until the outstanding frame's time-out (0 when it has passed);
    // -1 without one.
    int millisUntilTimeout() const;
    // Frames the link has acknowledged (stop-and-wait), and ENQs sent after a time-out.
    std::uint64_t acknowledgedCount() const { return _acknowledgedCount; }
    std::uint64_t timeoutCount() const { return _timeoutCount; }
    // Stop-and-wait faults: the next data frame's first transmission goes out with a spoilt
    // checksum; the link's next acknowledgement is lost on the line.
    void damageNextFrame() { ++_framesToDamage; }
    void loseNextAcknowledgement() { ++_acknowledgementsToLose; }

    // Sending. Each writes one or more frames at once.
    void sendPayload(const Bytes& payload);
    // A layer-5 message "26 80 n data"; data longer than 255 bytes goes as fragments.
    void sendLayer5(const Bytes& data);
    // Fragments of 247 data bytes with falling indexes, the last one (index 0) with the rest.
    void sendFragments(const Bytes& data);
    // The fragments of sendFragments (as payloads), highest index first.
    static std::vector<Bytes> fragmentsOf(const Bytes& data);
    // Only the fragments of data with these indexes, in this order (a sequence cut short, or out of
    // order); false, sending nothing, when an index is not one of data's fragments.
    bool sendFragmentSequence(const Bytes& data, const std::vector<int>& indexes);
    // The frame with an empty payload that starts a link (the A6 "setup message").
    void sendSetupFrame();
    // The frame of payload with its checksum spoilt.
    void sendBadChecksum(const Bytes& payload);
    void sendAck0();
    void sendAck1();
    void sendEnq();
    void sendNak();
    // Any bytes at all, as they are (garbage on the line).
    void sendRaw(const Bytes& bytes);
    // Line noise that looks like the start of a frame: DLE STX, then the bytes, and no end.
    void sendNoise(const Bytes& bytes);
    // The bytes of a data frame and of ENQ, for sending several tokens in one write with sendRaw.
    Bytes frameOf(const Bytes& payload);
    Bytes enqFrame();
    // Hangs the line up: the link's device fails.
    void hangUp() { _line.closeMaster(); }

    // Faults: the next `count` data frames from the link are answered so.
    void answerNext(Answer answer, int count = 1);
    // Answers of answerNext not yet used.
    std::size_t pendingAnswers() const { return _faults.size(); }
    // While silent the PBX reads and records but answers nothing.
    void setSilent(bool silent) { _silent = silent; }

    // Answer mode: each good non-empty payload from the link is answered with the layer-5 message
    // that the function returns (nothing when it returns an empty vector).
    void setAnswerer(std::function<Bytes(const Bytes&)> answerer) { _answerer = std::move(answerer); }
    // Called with the payload of every data frame from the link that the PBX accepts.
    void setReceiver(std::function<void(const Bytes&)> receiver) { _receiver = std::move(receiver); }
    // Called for every token handled and every frame written, for people watching.
    void setTracer(std::function<void(const std::string&)> tracer) { _tracer = std::move(tracer); }

    // Everything received, oldest first.
    const std::vector<Received>& received() const { return _received; }
    // The tokens alone.
    std::vector<Token> tokens() const;
    // The payloads of the good data frames.
    std::vector<Bytes> payloads() const;
    void clearReceived() { _received.clear(); }

    // A write that waits for the link to read gives up once the flag is set (a signal arrived).
    void setInterruptFlag(const volatile std::sig_atomic_t* flag) { _line.setInterruptFlag(flag); }

private:
    void handle(int tokenType);
    // Stop-and-wait: an acknowledgement from the link for the outstanding frame.
    void takeAcknowledgement(bool ack1);
    // Stop-and-wait: sends the next waiting frame when none is outstanding.
    void sendNextWaiting();
    // Stop-and-wait: (re)sends the outstanding frame and starts its time-out.
    void transmitOutstanding(bool damaged);
    void checkTimeout();
    void startTimeout();
    void handleFrame(const Bytes& payload);
    // The acknowledgement due now becomes the last one sent.
    void takeNextAcknowledgement();
    void acknowledge();
    void writeFrame(const Bytes& frame, const char* what);
    void writeHeldFrames();
    void writeDataFrame(const Bytes& frame);
    void trace(const std::string& text);

    PseudoTerminal _line;
    Variant _variant;
    FRef<BSCTokenizer> _tokenizer;
    bool _nextAckIsAck1 = false;
    Bytes _lastAck;
    Bytes _lastFrame;
    // The acknowledgement of a frame answered Late, until the PBX's next frame.
    Bytes _heldAck;
    bool _silent = false;
    std::vector<Answer> _faults;
    std::function<Bytes(const Bytes&)> _answerer;
    std::function<void(const std::string&)> _tracer;
    std::function<void(const Bytes&)> _receiver;
    std::vector<Received> _received;
    // While poll() reacts to what it read, the frames it sends wait here.
    bool _holdingWrites = false;
    Bytes _heldWrites;

    bool _stopAndWait = false;
    int _ackTimeoutMs = 1000;
    std::deque<Bytes> _waiting;
    // The outstanding frame, good form; none when _outstanding is false.
    bool _outstanding = false;
    Bytes _outstandingFrame;
    bool _expectAck1 = false;
    // Stop-and-wait: an ENQ of ours went out while idle; the answer is still to come.
    bool _enqAnswerDue = false;
    std::chrono::steady_clock::time_point _deadline;
    std::uint64_t _acknowledgedCount = 0;
    std::uint64_t _timeoutCount = 0;
    int _framesToDamage = 0;
    int _acknowledgementsToLose = 0;
};
