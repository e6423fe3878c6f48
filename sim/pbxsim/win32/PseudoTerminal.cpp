/*
 * Carries the pseudo-terminal's reads, writes and settings queries as messages over one socket to
 * ptyhost. Incoming bytes all pass through receive, which cuts them into messages and sorts them:
 * line data into _arrived, anything else into _answer. The constructor waits there for the port
 * name, request sends a message and waits there for its answer, and read and readCount empty
 * _arrived. As _answer holds a single answer and nothing is locked, calls on one object must not
 * overlap.
 */
#include "sim/pbxsim/PseudoTerminal.h"
#include "sim/pbxsim/PseudoTerminalRelay.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>
#include <winsock2.h>
#include <ws2tcpip.h>

// The Windows side of the pair: ptyhost (scripts/wine-run starts it) holds the pseudo-terminal
// and relays its master over a loopback connection.

namespace {

// How long an answer of ptyhost, or silence on the line in readCount, may take.
constexpr int kAnswerLimitMs = 10000;

// Descriptors are kept as int, with -1 for none, and turned back into Winsock's unsigned handle
// type here.
SOCKET socketOf(int descriptor) {
    return static_cast<SOCKET>(descriptor);
}

bool sendAll(int connection, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        int sent = send(socketOf(connection), reinterpret_cast<const char*>(bytes.data() + done),
                        static_cast<int>(bytes.size() - done), 0);
        // send may take only part of the bytes; the loop goes on from done until the rest is out.
        if (sent <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

int connectToHost(std::string* error) {
    const char* port = std::getenv(ptyrelay::kPortVariable);
    if (port == nullptr) {
        *error = std::string(ptyrelay::kPortVariable) +
                 " is not set: run the program through scripts/wine-run with TELELINK_PTYHOST_PROGRAM naming "
                 "the ptyhost of the default build";
        return -1;
    }
    SOCKET connection = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u_short>(std::atoi(port)));
    if (connection == INVALID_SOCKET ||
        connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        *error = "cannot reach ptyhost on port " + std::string(port) + " (error " +
                 std::to_string(WSAGetLastError()) + ")";
        // Closed only after the text is built, since closesocket may replace the code that
        // WSAGetLastError gives.
        if (connection != INVALID_SOCKET) {
            closesocket(connection);
        }
        return -1;
    }
    BOOL on = TRUE;
    // Requests are small and wait for an answer, so they should not be held back to be joined with
    // later bytes.
    setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    return static_cast<int>(connection);
}

} // namespace

PseudoTerminal::PseudoTerminal() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    int connection = connectToHost(&_error);
    if (connection >= 0) {
        // Set before the first receive, which reads from _slave. _master follows only when a port
        // was named, so after a refusal isOpen is false and the destructor still closes the
        // socket.
        _slave = connection;
        // The first message names the port, or says why there is none.
        auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerLimitMs);
        // receive also succeeds on part of a message, hence the loop.
        while (_answer.empty() && std::chrono::steady_clock::now() < giveUp && receive(kAnswerLimitMs)) {
        }
        std::string text(_answer.begin() + (_answer.empty() ? 0 : 1), _answer.end());
        if (!_answer.empty() && _answer[0] == ptyrelay::kPort) {
            _slavePath = text;
            _master = connection;
        } else {
            _error = _answer.empty() ? "ptyhost gave no port" : text;
        }
        _answer.clear();
    }
    if (_master < 0) {
        _error = "cannot create a pseudo-terminal: " + _error;
    }
}

PseudoTerminal::~PseudoTerminal() {
    if (_slave >= 0) {
        closesocket(socketOf(_slave));
    }
    WSACleanup();
}

bool PseudoTerminal::receive(int timeoutMs) const {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socketOf(_slave), &readable);
    // 1500 ms becomes 1 s and 500000 µs. For a negative time-out select gets a null pointer and
    // this value is unused.
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    if (select(0, &readable, nullptr, nullptr, timeoutMs < 0 ? nullptr : &limit) != 1) {
        return false;
    }
    char chunk[65536];
    int got = recv(socketOf(_slave), chunk, sizeof chunk, 0);
    if (got <= 0) {
        return false;
    }
    _input.insert(_input.end(), chunk, chunk + got);
    ptyrelay::Type type{};
    std::vector<std::uint8_t> body;
    // An incomplete message stays in _input: with a 3-byte body it needs 5 + 3 = 8 bytes, so 7 are
    // kept for the next call.
    while (ptyrelay::takeMessage(&_input, &type, &body)) {
        if (type == ptyrelay::kData) {
            _arrived.insert(_arrived.end(), body.begin(), body.end());
        } else {
            // The type byte goes in first so that an answer without a body, such as kHungUp, still
            // makes _answer non-empty, which is what request waits for.
            _answer.assign(1, type);
            _answer.insert(_answer.end(), body.begin(), body.end());
        }
    }
    return true;
}

bool PseudoTerminal::request(const std::vector<std::uint8_t>& message, std::uint8_t answerType,
                             std::vector<std::uint8_t>* answer) const {
    _answer.clear();
    if (_slave < 0 || !sendAll(_slave, message)) {
        return false;
    }
    while (_answer.empty()) {
        // The limit starts anew with each receive, so line data coming in between extends the
        // wait.
        if (!receive(kAnswerLimitMs)) {
            return false;
        }
    }
    if (_answer[0] != answerType) {
        return false;
    }
    answer->assign(_answer.begin() + 1, _answer.end());
    _answer.clear();
    return true;
}

void PseudoTerminal::closeMaster() {
    if (_master >= 0) {
        std::vector<std::uint8_t> answer;
        request(ptyrelay::message(ptyrelay::kHangUp), ptyrelay::kHungUp, &answer);
        // Done whatever the request gave. The connection stays open until the destructor, so
        // lineSettings can still ask.
        _master = -1;
        _arrived.clear();
    }
}

std::vector<std::uint8_t> PseudoTerminal::readCount(std::size_t count) {
    while (_master >= 0 && _arrived.size() < count && receive(kAnswerLimitMs)) {
    }
    // Surplus bytes wait for the next call: with 6 arrived and count 4, 2 remain.
    std::size_t taken = std::min(count, _arrived.size());
    std::vector<std::uint8_t> got(_arrived.begin(), _arrived.begin() + static_cast<std::ptrdiff_t>(taken));
    _arrived.erase(_arrived.begin(), _arrived.begin() + static_cast<std::ptrdiff_t>(taken));
    return got;
}

std::vector<std::uint8_t> PseudoTerminal::read(int timeoutMs) {
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (_master >= 0 && _arrived.empty()) {
        // Worked out again each pass, as receive may return early without line data: of 100 ms, 70
        // are left after 30.
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - std::chrono::steady_clock::now());
        int waitMs = timeoutMs < 0 ? -1 : std::max(0, static_cast<int>(left.count()));
        // With no time left one look is still taken, so read(0) returns bytes already waiting in
        // the socket.
        if (!receive(waitMs) || waitMs == 0) {
            break;
        }
    }
    return std::exchange(_arrived, {});
}

bool PseudoTerminal::write(const std::vector<std::uint8_t>& bytes) {
    if (_master < 0 || (_interrupt != nullptr && *_interrupt != 0)) {
        return false;
    }
    std::vector<std::uint8_t> answer;
    return request(ptyrelay::message(ptyrelay::kWrite, bytes.data(), bytes.size()), ptyrelay::kWritten,
                   &answer) &&
           answer.size() == 1 && answer[0] == 1;
}

PseudoTerminal::LineSettings PseudoTerminal::lineSettings() const {
    LineSettings line;
    std::vector<std::uint8_t> answer;
    // Eight bytes are four of baud rate and four single ones. On failure the defaults go back,
    // with baud rate 0.
    if (!request(ptyrelay::message(ptyrelay::kSettings), ptyrelay::kSettingsAre, &answer) ||
        answer.size() != 8) {
        return line;
    }
    // 9600 arrives as 80 25 00 00.
    line.baudRate = ptyrelay::numberAt(answer.data());
    line.dataBits = answer[4];
    line.parity = static_cast<char>(answer[5]);
    line.stopBits = answer[6];
    line.raw = answer[7] != 0;
    return line;
}
