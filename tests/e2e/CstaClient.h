#pragma once

// The CSTA server's end of Dravel's LAN link: a TCP client on loopback that takes what arrives
// without waiting, so that a test can keep other parties going meanwhile.

#include <arpa/inet.h>
#include <cstdint>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace e2e {

// A port nobody listens on right now: the system's choice for a socket that is closed again.
inline int freePort() {
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(probe);
    return port;
}

class CstaClient {
public:
    CstaClient() = default;
    ~CstaClient() { closeConnection(); }
    CstaClient(const CstaClient&) = delete;
    CstaClient& operator=(const CstaClient&) = delete;

    // receiveBuffer: the socket's receive buffer in bytes, for a client that stops reading (0: the
    // system's).
    bool connectTo(int port, const char* dottedAddress = "127.0.0.1", int receiveBuffer = 0) {
        _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0) {
            setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, dottedAddress, &address.sin_addr);
        if (connect(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            return false;
        }
        return fcntl(_fd, F_SETFL, O_NONBLOCK) == 0;
    }

    bool send(const std::vector<std::uint8_t>& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t sent = ::send(_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (sent < 0) {
                return false;
            }
            done += static_cast<std::size_t>(sent);
        }
        return true;
    }

    // Takes what has arrived without waiting.
    void take() {
        std::uint8_t chunk[4096];
        for (;;) {
            ssize_t got = recv(_fd, chunk, sizeof chunk, 0);
            if (got > 0) {
                _received.insert(_received.end(), chunk, chunk + got);
                continue;
            }
            if (got == 0) {
                _closedByPeer = true;
            }
            return;
        }
    }

    void closeConnection() {
        if (_fd >= 0) {
            close(_fd);
            _fd = -1;
        }
    }

    int fd() const { return _fd; }
    // The client's own port, as dravel sees it.
    int localPort() const {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        return getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 ? ntohs(address.sin_port)
                                                                                     : -1;
    }
    const std::vector<std::uint8_t>& received() const { return _received; }
    void clearReceived() { _received.clear(); }
    bool closedByPeer() const { return _closedByPeer; }

private:
    int _fd = -1;
    std::vector<std::uint8_t> _received;
    bool _closedByPeer = false;
};

} // namespace e2e
