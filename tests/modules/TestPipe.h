#pragma once

// A pipe as a module hands it to the loop. On Windows the loop's select thread watches sockets
// only, so a connected socket pair stands in there.

#include <gtest/gtest.h>

#include <cstring>

#ifdef _WIN32
#include "platform/Socket.h"
#include "tests/platform/SocketPair.h"
#else
#include <fcntl.h>
#include <unistd.h>
#endif

// Writes the bytes into a pipe's writing end and returns once they can be read at its reading end
// (a loopback socket may take a moment to hand them over).
inline bool sendThroughPipe(int writeEnd, int readEnd, const char* bytes) {
    auto size = std::strlen(bytes);
#ifdef _WIN32
    char first = 0;
    return platform::sendTo(writeEnd, bytes, size) == static_cast<long>(size) &&
           platform::peekAt(readEnd, &first, 1) == 1;
#else
    (void)readEnd;
    return ::write(writeEnd, bytes, size) == static_cast<ssize_t>(size);
#endif
}

// Whether the descriptor is still open.
inline bool isOpenDescriptor(int fd) {
#ifdef _WIN32
    return platform::receiveBufferSize(fd) >= 0;
#else
    return fcntl(fd, F_GETFD) != -1;
#endif
}

// A pipe of the test's own, closed with the object.
struct Pipe {
#ifdef _WIN32
    SocketPair ends;
    int readEnd = ends.a;
    int writeEnd = ends.b;

    Pipe() {
        EXPECT_NE(readEnd, platform::kNoSocket);
    }
#else
    Pipe() {
        int ends[2];
        EXPECT_EQ(::pipe(ends), 0);
        readEnd = ends[0];
        writeEnd = ends[1];
    }
    ~Pipe() {
        ::close(readEnd);
        ::close(writeEnd);
    }
    int readEnd = -1;
    int writeEnd = -1;
#endif
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    void send(const char* bytes) const {
        EXPECT_TRUE(sendThroughPipe(writeEnd, readEnd, bytes));
    }
};
