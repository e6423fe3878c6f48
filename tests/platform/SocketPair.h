#pragma once

// A connected pair of stream sockets, as a wait sees a TCP connection: write to b to make a
// readable. Both ends are closed with the object.

#include <sys/socket.h>
#include <unistd.h>

struct SocketPair {
    int a = -1;
    int b = -1;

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
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    bool makeReadable() const { return write(b, "x", 1) == 1; }
};
