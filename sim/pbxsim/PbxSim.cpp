#include "sim/pbxsim/PbxSim.h"

#include "dravel/A6BSCTokenizer.h"
#include "dravel/BSCTokenizer.h"
#include "foundation/FData.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr std::size_t kFragmentDataLength = 247;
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

int PbxSim::poll(int timeoutMs) {
    Bytes bytes = _line.read(timeoutMs);
    if (bytes.empty()) {
        return 0;
    }
    _tokenizer->appendData(dataOf(bytes));
    int handled = 0;
    for (int type = _tokenizer->getNextToken(); type != BSCTokenizer::TT_PENDING;
         type = _tokenizer->getNextToken()) {
        handle(type);
        ++handled;
    }
    return handled;
}

void PbxSim::handle(int tokenType) {
    switch (tokenType) {
    case BSCTokenizer::TT_ACK0:
        _received.push_back({Token::Ack0, {}});
        break;
    case BSCTokenizer::TT_ACK1:
        _received.push_back({Token::Ack1, {}});
        break;
    case BSCTokenizer::TT_ENQ:
        _received.push_back({Token::Enq, {}});
        if (!_silent) {
            writeFrame(_lastAck, "last acknowledgement again");
        }
        break;
    case BSCTokenizer::TT_NAK:
        _received.push_back({Token::Nak, {}});
        if (!_silent && !_lastFrame.empty()) {
            writeFrame(_lastFrame, "last frame again");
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
        return;
    }
    trace(std::string("<- ") + tokenName(_received.back().token));
}

void PbxSim::handleFrame(const Bytes& payload) {
    _received.push_back({Token::Frame, payload});
    trace("<- FRAME " + hexOf(payload));
    if (_silent) {
        return;
    }
    if (payload.empty()) {
        // A link that starts anew counts its acknowledgements from ACK0 again.
        _nextAckIsAck1 = false;
    }
    Answer answer = Answer::Normal;
    if (!_faults.empty()) {
        answer = _faults.front();
        _faults.erase(_faults.begin());
    }
    switch (answer) {
    case Answer::Normal:
        acknowledge();
        break;
    case Answer::Lose:
        takeNextAcknowledgement();
        trace("   (acknowledgement lost)");
        return;
    case Answer::Wrong:
        writeFrame(bytesOf(_nextAckIsAck1 ? _tokenizer->ack0Frame() : _tokenizer->ack1Frame()),
                   "wrong acknowledgement");
        return;
    case Answer::Nak:
        writeFrame(bytesOf(_tokenizer->nakFrame()), "NAK");
        return;
    }
    if (_answerer && !payload.empty()) {
        Bytes answerData = _answerer(payload);
        if (!answerData.empty()) {
            sendLayer5(answerData);
        }
    }
}

void PbxSim::takeNextAcknowledgement() {
    _lastAck = bytesOf(_nextAckIsAck1 ? _tokenizer->ack1Frame() : _tokenizer->ack0Frame());
    _nextAckIsAck1 = !_nextAckIsAck1;
}

void PbxSim::acknowledge() {
    takeNextAcknowledgement();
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

void PbxSim::sendFragments(const Bytes& data) {
    std::size_t count =
        std::max<std::size_t>(1, (data.size() + kFragmentDataLength - 1) / kFragmentDataLength);
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t begin = i * kFragmentDataLength;
        std::size_t end = std::min(data.size(), begin + kFragmentDataLength);
        Bytes fragment = {kSystemApplication, static_cast<std::uint8_t>(count - 1 - i),
                          static_cast<std::uint8_t>(end - begin)};
        fragment.insert(fragment.end(), data.begin() + static_cast<std::ptrdiff_t>(begin),
                        data.begin() + static_cast<std::ptrdiff_t>(end));
        sendPayload(fragment);
    }
}

void PbxSim::sendSetupFrame() {
    writeDataFrame(bytesOf(_tokenizer->emptyFrame()));
}

void PbxSim::sendBadChecksum(const Bytes& payload) {
    Bytes frame = frameOf(payload);
    frame.back() ^= 0xff;
    writeFrame(frame, "frame with a bad checksum");
}

void PbxSim::sendAck0() {
    writeFrame(bytesOf(_tokenizer->ack0Frame()), "ACK0");
}

void PbxSim::sendAck1() {
    writeFrame(bytesOf(_tokenizer->ack1Frame()), "ACK1");
}

void PbxSim::sendEnq() {
    writeFrame(bytesOf(_tokenizer->enqFrame()), "ENQ");
}

void PbxSim::sendNak() {
    writeFrame(bytesOf(_tokenizer->nakFrame()), "NAK");
}

void PbxSim::sendRaw(const Bytes& bytes) {
    writeFrame(bytes, "raw bytes");
}

void PbxSim::answerNext(Answer answer, int count) {
    _faults.insert(_faults.end(), static_cast<std::size_t>(std::max(count, 0)), answer);
}

void PbxSim::writeDataFrame(const Bytes& frame) {
    _lastFrame = frame;
    writeFrame(frame, "frame");
}

void PbxSim::writeFrame(const Bytes& frame, const char* what) {
    trace(std::string("-> ") + what + ": " + hexOf(frame));
    _line.write(frame);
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

std::vector<PbxSim::Bytes> PbxSim::payloads() const {
    std::vector<Bytes> result;
    for (const Received& item : _received) {
        if (item.token == Token::Frame) {
            result.push_back(item.payload);
        }
    }
    return result;
}
