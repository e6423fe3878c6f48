// bench_relay_floor: the least a relay of dravel's link protocol has to do, written by hand in one
// poll loop with no framework: the yardstick bench_relay measures dravel against. It listens for one
// CSTA client on a loopback port and speaks the Hicom 150 link procedure on the serial device:
// every LAN message of the client goes out as one BSC data frame (DLE STX, the payload with DLE
// doubled, DLE ETX, the 8-bit sum), one frame at a time until its acknowledgement (ACK0 and ACK1 in
// turn, after the link's setup frame), with NAK answered by the frame again, ENQ by the last
// acknowledgement and the 20-second time-out by ENQ; every good frame of the PBX is acknowledged
// (ACK0 and ACK1 in turn, NAK for a bad checksum) and its layer-5 message goes to the client as it
// came (anything else as a raw message). What it leaves out is what only a product needs:
// configuration, logs, reconnection, fragments.
//
// Usage: bench_relay_floor DEVICE PORT

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kStx = 0x02;
constexpr std::uint8_t kEtx = 0x03;
constexpr std::uint8_t kEnq = 0x05;
constexpr std::uint8_t kDle = 0x10;
constexpr std::uint8_t kNak = 0x15;
constexpr std::uint8_t kAck0 = 0x30;
constexpr std::uint8_t kAck1 = 0x31;
constexpr std::uint8_t kLayer5 = 0x26;
constexpr auto kAckTimeOut = std::chrono::seconds(20);

[[noreturn]] void fail(const char* why) {
    std::fprintf(stderr, "bench_relay_floor: %s (%s)\n", why, std::strerror(errno));
    std::exit(1);
}

void writeAll(int fd, const std::uint8_t* bytes, std::size_t length) {
    while (length > 0) {
        ssize_t written = ::write(fd, bytes, length);
        if (written <= 0) {
            fail("write failed");
        }
        bytes += written;
        length -= static_cast<std::size_t>(written);
    }
}

Bytes frameOf(const Bytes& payload) {
    Bytes frame = {kDle, kStx};
    unsigned sum = kDle + kEtx;
    for (std::uint8_t byte : payload) {
        frame.push_back(byte);
        sum += byte;
        if (byte == kDle) {
            frame.push_back(kDle);
            sum += kDle;
        }
    }
    frame.insert(frame.end(), {kDle, kEtx, static_cast<std::uint8_t>(sum)});
    return frame;
}

enum class Token { pending, ack0, ack1, enq, nak, frame, badFrame, noise };

// Cuts one token from the front of the line's bytes; a frame's payload goes to `payload`.
Token cutToken(Bytes& in, Bytes& payload) {
    if (in.empty()) {
        return Token::pending;
    }
    std::size_t used = 1;
    Token token = Token::noise;
    if (in[0] == kNak) {
        token = Token::nak;
    } else if (in[0] == kDle && in.size() < 2) {
        return Token::pending;
    } else if (in[0] == kDle && in[1] != kStx) {
        used = 2;
        token = in[1] == kAck0   ? Token::ack0
                : in[1] == kAck1 ? Token::ack1
                : in[1] == kEnq  ? Token::enq
                                 : token;
    } else if (in[0] == kDle) {
        payload.clear();
        unsigned sum = 0;
        int run = 0;
        std::size_t i = 2;
        for (; i < in.size(); ++i) {
            std::uint8_t byte = in[i];
            sum += byte;
            if (byte == kEtx && run % 2 == 1) {
                payload.pop_back(); // the DLE before ETX
                break;
            }
            run = byte == kDle ? run + 1 : 0;
            if (byte != kDle || run % 2 == 1) {
                payload.push_back(byte);
            }
        }
        if (i + 1 >= in.size()) {
            return Token::pending; // no end, or no checksum yet
        }
        used = i + 2;
        token = static_cast<std::uint8_t>(sum) == in[i + 1] ? Token::frame : Token::badFrame;
    }
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(used));
    return token;
}

// One LAN message from the front of the client's bytes: a layer-5 message as it is, a raw
// message's payload alone. False while incomplete.
bool cutLanMessage(Bytes& in, Bytes& message) {
    if (in.size() < 2 || (in[0] != kLayer5 && in[0] != 0)) {
        if (!in.empty() && in[0] != kLayer5 && in[0] != 0) {
            in.clear();
        }
        return false;
    }
    bool layer5 = in[0] == kLayer5;
    if (layer5 && in.size() < 3) {
        return false;
    }
    std::size_t total = layer5 ? in[2] + 3u : in[1] + 2u;
    if (in.size() < total) {
        return false;
    }
    message.assign(in.begin() + (layer5 ? 0 : 2), in.begin() + static_cast<std::ptrdiff_t>(total));
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(total));
    return true;
}

// The PBX's payload as the client gets it.
Bytes lanMessageOf(const Bytes& payload) {
    if (payload.size() >= 3 && payload[0] == kLayer5 && payload[2] == payload.size() - 3) {
        return payload;
    }
    Bytes raw = {0, static_cast<std::uint8_t>(payload.size())};
    raw.insert(raw.end(), payload.begin(), payload.end());
    return raw;
}

class FloorRelay {
public:
    FloorRelay(int line, int listener) : _line(line), _listener(listener) {}

    [[noreturn]] void run() {
        for (;;) {
            pollfd watches[2] = {{_client >= 0 ? _client : _listener, POLLIN, 0}, {_line, POLLIN, 0}};
            if (::poll(watches, 2, timeoutMillis()) < 0 && errno != EINTR) {
                fail("poll failed");
            }
            if (_waiting && Clock::now() >= _deadline) {
                send(Bytes{kDle, kEnq}, true);
            }
            if ((watches[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                _client >= 0 ? readClient() : acceptClient();
            }
            if ((watches[1].revents & POLLIN) != 0) {
                readLine();
            }
        }
    }

private:
    int timeoutMillis() const {
        if (!_waiting) {
            return -1;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(_deadline - Clock::now()).count();
        return left > 0 ? static_cast<int>(left) + 1 : 0;
    }

    void acceptClient() {
        _client = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (_client < 0) {
            return;
        }
        // The link starts with its setup frame, as dravel's does when its client connects.
        _last = frameOf({});
        _waiting = true;
        send(_last, true);
    }

    void readClient() {
        std::uint8_t buffer[4096];
        ssize_t got = ::recv(_client, buffer, sizeof buffer, 0);
        if (got <= 0) {
            ::close(_client);
            _client = -1;
            return;
        }
        _fromClient.insert(_fromClient.end(), buffer, buffer + got);
        Bytes message;
        while (cutLanMessage(_fromClient, message)) {
            _pending.push_back(frameOf(message));
        }
        sendNextFrame();
    }

    void readLine() {
        std::uint8_t buffer[4096];
        ssize_t got = ::read(_line, buffer, sizeof buffer);
        if (got <= 0) {
            fail("the serial device failed");
        }
        _fromLine.insert(_fromLine.end(), buffer, buffer + got);
        Bytes payload;
        for (Token token = cutToken(_fromLine, payload); token != Token::pending;
             token = cutToken(_fromLine, payload)) {
            take(token, payload);
        }
    }

    void take(Token token, const Bytes& payload) {
        switch (token) {
        case Token::ack0:
        case Token::ack1:
            if (_waiting && (token == Token::ack1) == _expectAck1) {
                _waiting = false;
                _expectAck1 = !_expectAck1;
                sendNextFrame();
            } else if (_waiting) {
                send(_last, true); // the wrong acknowledgement: the frame again
            }
            break;
        case Token::nak:
            if (_waiting) {
                send(_last, true);
            }
            break;
        case Token::enq:
            send(Bytes{kDle, _lastAckWasAck0 ? kAck0 : kAck1}, false);
            break;
        case Token::frame:
            _lastAckWasAck0 = !_lastAckWasAck0;
            send(Bytes{kDle, _lastAckWasAck0 ? kAck0 : kAck1}, false);
            if (!payload.empty() && _client >= 0) {
                Bytes message = lanMessageOf(payload);
                writeAll(_client, message.data(), message.size());
            }
            break;
        case Token::badFrame:
            send(Bytes{kNak}, false);
            break;
        case Token::noise:
        case Token::pending:
            break;
        }
    }

    // Window 1: the next frame goes once the last one has been acknowledged.
    void sendNextFrame() {
        if (_waiting || _pending.empty()) {
            return;
        }
        _last = std::move(_pending.front());
        _pending.pop_front();
        _waiting = true;
        send(_last, true);
    }

    void send(const Bytes& bytes, bool restartTimer) {
        if (restartTimer) {
            _deadline = Clock::now() + kAckTimeOut;
        }
        writeAll(_line, bytes.data(), bytes.size());
    }

    const int _line;
    const int _listener;
    int _client = -1;
    Bytes _fromClient;
    Bytes _fromLine;
    std::deque<Bytes> _pending;
    Bytes _last;
    bool _waiting = false;
    bool _expectAck1 = false;
    bool _lastAckWasAck0 = false;
    Clock::time_point _deadline;
};

int openLine(const char* device) {
    int line = ::open(device, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings{};
    if (line < 0 || ::tcgetattr(line, &settings) != 0) {
        fail("cannot open the serial device");
    }
    ::cfmakeraw(&settings);
    settings.c_cflag |= CLOCAL | CREAD;
    ::cfsetspeed(&settings, B9600);
    if (::tcsetattr(line, TCSANOW, &settings) != 0) {
        fail("cannot configure the serial device");
    }
    return line;
}

int listenOn(int port) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0) {
        fail("cannot listen on the port");
    }
    return listener;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::atoi(argv[2]) <= 0) {
        std::fprintf(stderr, "Usage: %s DEVICE PORT\n", argv[0]);
        return 1;
    }
    FloorRelay(openLine(argv[1]), listenOn(std::atoi(argv[2]))).run();
}
