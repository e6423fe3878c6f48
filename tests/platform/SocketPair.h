#pragma once

// A connected pair of stream sockets, as a wait sees a TCP connection: write to b to make a
// readable. Both ends are closed with the object.

#ifdef _WIN32
#include "platform/Socket.h"
#else
#include <sys/socket.h>
#include <unistd.h>
#endif

struct SocketPair {
    int a = -1;
    int b = -1;

#ifdef _WIN32
    // Windows has no socketpair: a loopback TCP connection stands in.
    SocketPair() {
        int listener = platform::createStreamSocket();
        if (listener != platform::kNoSocket && platform::bindToAddress(listener, "127.0.0.1", 0) &&
            platform::listenOn(listener, 1)) {
            b = platform::createStreamSocket();
            if (b != platform::kNoSocket &&
                platform::connectTo(b, "127.0.0.1", platform::boundPort(listener)) == 0) {
                a = platform::acceptConnection(listener, nullptr);
            }
        }
        if (listener != platform::kNoSocket) {
            platform::closeSocket(listener);
        }
    }
    ~SocketPair() {
        for (int socket : {a, b}) {
            if (socket != platform::kNoSocket) {
                platform::closeSocket(socket);
            }
        }
    }

    // Returns once the byte has arrived, as it would have at once on a local socket.
    bool makeReadable() const {
        char byte = 0;
        return platform::sendTo(b, "x", 1) == 1 && platform::peekAt(a, &byte, 1) == 1;
    }
#else
    SocketPair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            a = fds[0];
            b = fds[1];
        }
    }
    ~SocketPair() {
        for (int fd : {a, b}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    bool makeReadable() const {
        return write(b, "x", 1) == 1;
    }
#endif
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
};
