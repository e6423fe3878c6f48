/*
 * Plays the far station of a BSC link. poll() reads bytes from the line, the tokenizer cuts them
 * into tokens, and handle() records each known one and reacts with an acknowledgement, a repeat or
 * the next frame. Data frames to send pass through writeDataFrame(), which either writes them at
 * once or queues them for stop-and-wait, where one frame is outstanding until its acknowledgement
 * arrives. Output is gathered in one buffer while the hold flag is set and leaves in a single
 * write. An outstanding frame and an unanswered idle ENQ exclude each other, so one deadline
 * serves both; it is checked only inside poll(), which must therefore be called repeatedly.
 */
#include "sim/pbxsim/PbxSim.h"

#include "dravel/A6BSCTokenizer.h"
#include "dravel/BSCTokenizer.h"
#include "foundation/FData.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr std::size_t kFragmentDataLength = 247;
// The length field of a message is one byte, so 255 is the most that an unfragmented message can
// declare.
constexpr std::size_t kWholeDataLimit = 255;
constexpr std::uint8_t kSystemApplication = 0x26;

PbxSim::Bytes bytesOf(FData* data) {
    if (data == nullptr || data->length() == 0) {
        return {};
    }
    return PbxSim::Bytes(data->bytes(), data->bytes() + data->length());
}

FData* dataOf(const PbxSim::Bytes& bytes) {
    FData* data = new FData(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    data->autorelease();
    return data;
}

std::string hexOf(const PbxSim::Bytes& bytes) {
    std::string text;
    // Two hex digits, a space and the terminating zero fill the four characters exactly.
    char pair[4];
    for (std::uint8_t byte : bytes) {
        std::snprintf(pair, sizeof pair, "%02x ", byte);
        text += pair;
    }
    if (!text.empty()) {
        text.pop_back();
    }
    return text;
}

} // namespace

// The last acknowledgement starts as ACK1 while the next one due is ACK0. An ENQ that arrives
// before any frame thus gets ACK1, which cannot be mistaken for the acknowledgement of a first
// frame.
PbxSim::PbxSim(Variant variant) : _variant(variant) {
    _tokenizer.reset(variant == Variant::A6 ? new A6BSCTokenizer() : new BSCTokenizer());
    _lastAck = bytesOf(_tokenizer->ack1Frame());
}

PbxSim::~PbxSim() = default;

PbxSim::Variant PbxSim::variantForLinkedPbx(const std::string& linkedPbx) {
    return linkedPbx == "hicom150" ? Variant::Hicom150 : Variant::A6;
}

const char* PbxSim::tokenName(Token token) {
    switch (token) {
    case Token::Ack0:
        return "ACK0";
    case Token::Ack1:
        return "ACK1";
    case Token::Enq:
        return "ENQ";
    case Token::Nak:
        return "NAK";
    case Token::Frame:
        return "FRAME";
    case Token::BadFrame:
        return "BAD FRAME";
    }
    return "?";
}

void PbxSim::setStopAndWait(bool on, int ackTimeoutMs) {
    _stopAndWait = on;
    _ackTimeoutMs = ackTimeoutMs;
}

int PbxSim::millisUntilTimeout() const {
    if (!_outstanding && !_enqAnswerDue) {
        return -1;
    }
    // Rounded up: a wait that ends before the deadline would find nothing due.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(_deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

int PbxSim::poll(int timeoutMs) {
    int untilTimeout = millisUntilTimeout();
    // A negative timeoutMs means waiting without limit, so any running deadline shortens it. With
    // timeoutMs 500 and 200 ms left, the read waits 200.
    if (untilTimeout >= 0 && (timeoutMs < 0 || untilTimeout < timeoutMs)) {
        timeoutMs = untilTimeout;
    }
    Bytes bytes = _line.read(timeoutMs);
    if (bytes.empty()) {
        checkTimeout();
        return 0;
    }
    _tokenizer->appendData(dataOf(bytes));
    int handled = 0;
    // From here on, frames sent by the callbacks are held too, so they join the same write as the
    // acknowledgement.
    _holdingWrites = true;
    for (int type = _tokenizer->getNextToken(); type != BSCTokenizer::TT_PENDING;
         type = _tokenizer->getNextToken()) {
        handle(type);
        ++handled;
    }
    // Must come before checkTimeout(): it ends the hold, and an ENQ written while holding would
    // stay in the buffer.
    writeHeldFrames();
    checkTimeout();
    return handled;
}

void PbxSim::checkTimeout() {
    if ((!_outstanding && !_enqAnswerDue) || std::chrono::steady_clock::now() < _deadline) {
        return;
    }
    // Nobody answered an ENQ sent while idle. It is given up without a repeat or a count, because
    // it would otherwise block the waiting frames for good.
    if (_enqAnswerDue) {
        _enqAnswerDue = false;
        sendNextWaiting();
        return;
    }
    // The frame itself is not repeated here; the link's answer to the ENQ decides that. The
    // deadline starts again, so ENQ recurs at each time-out while the frame stays outstanding.
    ++_timeoutCount;
    writeFrame(bytesOf(_tokenizer->enqFrame()), "ENQ after time-out");
    startTimeout();
}

void PbxSim::startTimeout() {
    _deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(_ackTimeoutMs);
}

void PbxSim::takeAcknowledgement(bool ack1) {
    // Either acknowledgement settles an idle ENQ, and the expected one does not change, since no
    // frame was confirmed.
    if (_enqAnswerDue) {
        _enqAnswerDue = false;
        sendNextWaiting();
        return;
    }
    if (!_outstanding) {
        return; // the answer to an ENQ of ours while nothing waited, or noise
    }
    // Tested after the outstanding check, so a stray acknowledgement does not use up the fault.
    // The frame stays outstanding, and the time-out's ENQ makes the link repeat its answer.
    if (_acknowledgementsToLose > 0) {
        --_acknowledgementsToLose;
        trace("   (acknowledgement lost)");
        return;
    }
    // The other acknowledgement is the link's previous one, so the frame did not get through. If
    // ACK0 is expected and ACK1 comes, the frame goes again; if ACK0 comes, it is done and ACK1 is
    // expected next.
    if (ack1 != _expectAck1) {
        transmitOutstanding(false);
        return;
    }
    _expectAck1 = !_expectAck1;
    _outstanding = false;
    ++_acknowledgedCount;
    sendNextWaiting();
}

void PbxSim::sendNextWaiting() {
    if (_outstanding || _enqAnswerDue || _waiting.empty()) {
        return;
    }
    _outstandingFrame = _waiting.front();
    _waiting.pop_front();
    _outstanding = true;
    // The damage is decided once, when the frame leaves the queue. Repeats pass false and go out
    // intact.
    bool damaged = _framesToDamage > 0;
    _framesToDamage -= damaged ? 1 : 0;
    transmitOutstanding(damaged);
}

void PbxSim::transmitOutstanding(bool damaged) {
    _lastFrame = _outstandingFrame;
    // Only this copy is spoilt; the stored frame must stay good for the repeats.
    Bytes frame = _outstandingFrame;
    if (damaged) {
        frame.back() ^= 0xff;
    }
    writeFrame(frame, damaged ? "frame with a bad checksum" : "frame");
    startTimeout();
}

void PbxSim::handle(int tokenType) {
    switch (tokenType) {
    case BSCTokenizer::TT_ACK0:
    case BSCTokenizer::TT_ACK1:
        _received.push_back({tokenType == BSCTokenizer::TT_ACK1 ? Token::Ack1 : Token::Ack0, {}});
        // Traced before the reaction, so the acknowledgement shows ahead of the frame it releases.
        trace(std::string("<- ") + tokenName(_received.back().token));
        if (_stopAndWait) {
            takeAcknowledgement(tokenType == BSCTokenizer::TT_ACK1);
        }
        return;
    case BSCTokenizer::TT_ENQ:
        _received.push_back({Token::Enq, {}});
        if (!_silent) {
            // Repeating does not advance the alternation, so the next data frame still gets the
            // acknowledgement that was due.
            writeFrame(_lastAck, "last acknowledgement again");
        }
        break;
    case BSCTokenizer::TT_NAK:
        _received.push_back({Token::Nak, {}});
        // In stop-and-wait a NAK with nothing outstanding is only recorded. Free-running, the last
        // data frame goes again.
        if (!_silent && _outstanding) {
            transmitOutstanding(false);
        } else if (!_silent && !_stopAndWait && !_lastFrame.empty()) {
            writeFrame(_lastFrame, "refused frame again");
        }
        break;
    case BSCTokenizer::TT_NAKMESSAGE:
        _received.push_back({Token::BadFrame, {}});
        if (!_silent) {
            writeFrame(bytesOf(_tokenizer->nakFrame()), "NAK");
        }
        break;
    case BSCTokenizer::TT_MESSAGE:
        handleFrame(bytesOf(_tokenizer->tokenMessage()));
        return;
    default:
        // Leaves before the trace below, which names the newest record; nothing was recorded for
        // this token.
        return;
    }
    trace(std::string("<- ") + tokenName(_received.back().token));
}

void PbxSim::handleFrame(const Bytes& payload) {
    _received.push_back({Token::Frame, payload});
    trace("<- FRAME " + hexOf(payload));
    // Silence returns before a fault is taken, so pending answers wait until the PBX speaks again.
    if (_silent) {
        return;
    }
    if (payload.empty()) {
        // A link that starts anew counts its acknowledgements from ACK0 again, both ways.
        _nextAckIsAck1 = false;
        _expectAck1 = false;
    }
    Answer answer = Answer::Normal;
    // One fault is used up per frame, including a frame with an empty payload.
    if (!_faults.empty()) {
        answer = _faults.front();
        _faults.erase(_faults.begin());
    }
    switch (answer) {
    case Answer::Normal:
        acknowledge();
        if (_receiver && !payload.empty()) {
            _receiver(payload);
        }
        break;
    case Answer::Lose:
    case Answer::Late:
        // The alternation moves on as if the acknowledgement had been sent, so a later ENQ from
        // the link fetches it. The receiver gets the payload, but the answerer is not asked.
        takeNextAcknowledgement();
        if (answer == Answer::Late) {
            _heldAck = _lastAck;
        }
        trace(answer == Answer::Late ? "   (acknowledgement held back)" : "   (acknowledgement lost)");
        if (_receiver && !payload.empty()) {
            _receiver(payload);
        }
        return;
    // Neither the alternation nor the last acknowledgement changes, and the receiver is not
    // called. If ACK0 is due, ACK1 goes out, and the repeated frame can still get its ACK0.
    case Answer::Wrong:
        writeFrame(bytesOf(_nextAckIsAck1 ? _tokenizer->ack0Frame() : _tokenizer->ack1Frame()),
                   "wrong acknowledgement");
        return;
    case Answer::Nak:
        writeFrame(bytesOf(_tokenizer->nakFrame()), "NAK");
        return;
    }
    // Only a normally answered frame gets here, so the acknowledgement always precedes the answer.
    if (_answerer && !payload.empty()) {
        Bytes answerData = _answerer(payload);
        if (!answerData.empty()) {
            sendLayer5(answerData);
        }
    }
    if (payload.empty() && _outstanding) {
        // The link started anew and may have lost the frame: it goes again.
        transmitOutstanding(false);
    }
}

void PbxSim::takeNextAcknowledgement() {
    _lastAck = bytesOf(_nextAckIsAck1 ? _tokenizer->ack1Frame() : _tokenizer->ack0Frame());
    _nextAckIsAck1 = !_nextAckIsAck1;
}

void PbxSim::acknowledge() {
    takeNextAcknowledgement();
    // The label relies on the ACK1 sequence ending in the character '1'.
    writeFrame(_lastAck, _lastAck.back() == '1' ? "ACK1" : "ACK0");
}

PbxSim::Bytes PbxSim::frameOf(const Bytes& payload) {
    return bytesOf(_tokenizer->frameMessage(dataOf(payload)));
}

void PbxSim::sendPayload(const Bytes& payload) {
    writeDataFrame(frameOf(payload));
}

void PbxSim::sendLayer5(const Bytes& data) {
    if (data.size() > kWholeDataLimit) {
        sendFragments(data);
        return;
    }
    Bytes message = {kSystemApplication, 0x80, static_cast<std::uint8_t>(data.size())};
    message.insert(message.end(), data.begin(), data.end());
    sendPayload(message);
}

// The count is rounded up, and at least one fragment results even for empty data. For 600 bytes it
// is (600 + 246) / 247 = 3: fragments of 247, 247 and 106 bytes with indexes 2, 1 and 0.
std::vector<PbxSim::Bytes> PbxSim::fragmentsOf(const Bytes& data) {
    std::size_t count =
        std::max<std::size_t>(1, (data.size() + kFragmentDataLength - 1) / kFragmentDataLength);
    std::vector<Bytes> fragments;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t begin = i * kFragmentDataLength;
        std::size_t end = std::min(data.size(), begin + kFragmentDataLength);
        Bytes fragment = {kSystemApplication, static_cast<std::uint8_t>(count - 1 - i),
                          static_cast<std::uint8_t>(end - begin)};
        fragment.insert(fragment.end(), data.begin() + static_cast<std::ptrdiff_t>(begin),
                        data.begin() + static_cast<std::ptrdiff_t>(end));
        fragments.push_back(fragment);
    }
    return fragments;
}

void PbxSim::sendFragments(const Bytes& data) {
    for (const Bytes& fragment : fragmentsOf(data)) {
        sendPayload(fragment);
    }
}

bool PbxSim::sendFragmentSequence(const Bytes& data, const std::vector<int>& indexes) {
    std::vector<Bytes> fragments = fragmentsOf(data);
    int highest = static_cast<int>(fragments.size()) - 1;
    // All indexes are checked before anything is sent, so a refused call leaves the line
    // untouched. Repeated indexes are allowed and send the fragment again.
    for (int index : indexes) {
        if (index < 0 || index > highest) {
            return false;
        }
    }
    for (int index : indexes) {
        // Fragments are stored highest index first, so the index is turned round: of three, index
        // 2 is at position 0.
        sendPayload(fragments[static_cast<std::size_t>(highest - index)]);
    }
    return true;
}

void PbxSim::sendSetupFrame() {
    writeDataFrame(bytesOf(_tokenizer->emptyFrame()));
}

void PbxSim::sendBadChecksum(const Bytes& payload) {
    Bytes frame = frameOf(payload);
    // A NAK asks for this frame again, sent right.
    _lastFrame = frame;
    frame.back() ^= 0xff;
    // Bypasses the stop-and-wait queue: the frame goes out at once and never becomes the
    // outstanding one.
    writeFrame(frame, "frame with a bad checksum");
}

void PbxSim::sendAck0() {
    writeFrame(bytesOf(_tokenizer->ack0Frame()), "ACK0");
}

void PbxSim::sendAck1() {
    writeFrame(bytesOf(_tokenizer->ack1Frame()), "ACK1");
}

PbxSim::Bytes PbxSim::enqFrame() {
    return bytesOf(_tokenizer->enqFrame());
}

void PbxSim::sendEnq() {
    writeFrame(enqFrame(), "ENQ");
    // With a frame outstanding, its own deadline keeps running and the answer to this ENQ counts
    // for that frame.
    if (_stopAndWait && !_outstanding) {
        // Its answer must not be taken for the acknowledgement of a frame sent after it.
        _enqAnswerDue = true;
        startTimeout();
    }
}

void PbxSim::sendNak() {
    writeFrame(bytesOf(_tokenizer->nakFrame()), "NAK");
}

void PbxSim::sendRaw(const Bytes& bytes) {
    writeFrame(bytes, "raw bytes");
}

void PbxSim::sendNoise(const Bytes& bytes) {
    Bytes noise = {BSCTokenizer::DLE, BSCTokenizer::STX};
    noise.insert(noise.end(), bytes.begin(), bytes.end());
    writeFrame(noise, "line noise opening a frame");
}

void PbxSim::answerNext(Answer answer, int count) {
    // New faults queue behind those still pending. A negative count adds none; converted
    // unclamped, it would become a huge size.
    _faults.insert(_faults.end(), static_cast<std::size_t>(std::max(count, 0)), answer);
}

void PbxSim::writeDataFrame(const Bytes& frame) {
    // An acknowledgement held back follows the frame in the same write.
    bool together = !_heldAck.empty() && !_holdingWrites;
    _holdingWrites = _holdingWrites || together;
    if (_stopAndWait) {
        _waiting.push_back(frame);
        sendNextWaiting();
    } else {
        _lastFrame = frame;
        writeFrame(frame, "frame");
    }
    if (!_heldAck.empty()) {
        writeFrame(_heldAck, "acknowledgement held back");
        _heldAck.clear();
    }
    if (together) {
        writeHeldFrames();
    }
}

void PbxSim::writeFrame(const Bytes& frame, const char* what) {
    // Traced when the frame is handed over, which for held frames is before they reach the line.
    trace(std::string("-> ") + what + ": " + hexOf(frame));
    if (_holdingWrites) {
        _heldWrites.insert(_heldWrites.end(), frame.begin(), frame.end());
        return;
    }
    _line.write(frame);
}

void PbxSim::writeHeldFrames() {
    _holdingWrites = false;
    if (!_heldWrites.empty()) {
        _line.write(_heldWrites);
        _heldWrites.clear();
    }
}

void PbxSim::trace(const std::string& text) {
    if (_tracer) {
        _tracer(text);
    }
}

std::vector<PbxSim::Token> PbxSim::tokens() const {
    std::vector<Token> result;
    for (const Received& item : _received) {
        result.push_back(item.token);
    }
    return result;
}

// Frames with an empty payload appear as empty entries, and a frame the link repeated after a
// refusal appears once per arrival.
std::vector<PbxSim::Bytes> PbxSim::payloads() const {
    std::vector<Bytes> result;
    for (const Received& item : _received) {
        if (item.token == Token::Frame) {
            result.push_back(item.payload);
        }
    }
    return result;
}
