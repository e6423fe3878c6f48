#pragma once

// The CSTA server's end of Dravel's LAN link: a TCP client on loopback that takes what arrives
// without waiting, so that a test can keep other parties going meanwhile.

#include "platform/Socket.h"

#include <cstdint>
#include <set>
#include <vector>

namespace e2e {

// A port nobody listens on right now: the system's choice for a socket that is closed again. The
// system may choose a port it chose a moment ago, before the program that was given it has taken
// it: a port already handed out in this process is never handed out again.
inline int freePort() {
    static std::set<int> handedOut;
    for (int attempt = 0; attempt < 64; ++attempt) {
        int probe = platform::createStreamSocket();
        int port = -1;
        if (probe != platform::kNoSocket && platform::bindToAddress(probe, "127.0.0.1", 0)) {
            port = platform::boundPort(probe);
        }
        platform::closeSocket(probe);
        if (port <= 0 || handedOut.insert(port).second) {
            return port;
        }
    }
    return -1;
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
        _fd = platform::createStreamSocket();
        if (receiveBuffer > 0) {
            platform::setReceiveBufferSize(_fd, receiveBuffer);
        }
        return connectOpened(port, dottedAddress);
    }

    // Connects from a source address of this host (127.0.0.2, 127.0.0.3, ... on loopback).
    bool connectFromSource(const char* source, int port, const char* dottedAddress = "127.0.0.1") {
        _fd = platform::createStreamSocket();
        return platform::bindToAddress(_fd, source, 0) && connectOpened(port, dottedAddress);
    }

    bool send(const std::vector<std::uint8_t>& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            long sent = platform::sendTo(_fd, bytes.data() + done, bytes.size() - done);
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
            long got = platform::receiveFrom(_fd, chunk, sizeof chunk);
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
        if (_fd != platform::kNoSocket) {
            platform::closeSocket(_fd);
            _fd = platform::kNoSocket;
        }
    }

    int fd() const { return _fd; }
    // The client's own port, as dravel sees it.
    int localPort() const {
        std::uint16_t port = platform::boundPort(_fd);
        return port != 0 ? port : -1;
    }
    const std::vector<std::uint8_t>& received() const { return _received; }
    void clearReceived() { _received.clear(); }
    bool closedByPeer() const { return _closedByPeer; }

private:
    bool connectOpened(int port, const char* dottedAddress) {
        if (platform::connectTo(_fd, dottedAddress, static_cast<std::uint16_t>(port)) != 0) {
            return false;
        }
        return platform::setNonBlocking(_fd);
    }

    int _fd = platform::kNoSocket;
    std::vector<std::uint8_t> _received;
    bool _closedByPeer = false;
};

} // namespace e2e
