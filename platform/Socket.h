#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Sockets are plain descriptors in the framework; kNoSocket marks "none".
inline constexpr int kNoSocket = -1;

// The far end of an accepted connection.
struct SocketPeer {
    std::string address; // dotted IPv4 text
    std::uint16_t port = 0;
};

// An IPv4 stream socket, or kNoSocket (see lastSocketError).
int createStreamSocket();

// Binds to every local address and the port (0: the system picks one).
bool bindToAnyAddress(int socket, std::uint16_t port);

// Binds to one local dotted IPv4 address (null: every address) and the port; false for text that
// is no such address.
bool bindToAddress(int socket, const char* dottedAddress, std::uint16_t port);

bool listenOn(int socket, int backlog);

// The port the socket is bound to, 0 when unknown.
std::uint16_t boundPort(int socket);

// The accepted descriptor, or kNoSocket; fills peer when given.
int acceptConnection(int socket, SocketPeer* peer);

// Starts a connection to a dotted IPv4 address. 0 when connected; -1 otherwise, where
// socketWouldBlock(lastSocketError()) means the connection is still under way.
int connectTo(int socket, const char* dottedAddress, std::uint16_t port);

bool setNonBlocking(int socket);

// The socket's receive and send buffer sizes (SO_RCVBUF, SO_SNDBUF), -1 on failure.
int receiveBufferSize(int socket);
int sendBufferSize(int socket);

// Set the buffer sizes (a receive buffer before the connection is made, to take effect).
bool setReceiveBufferSize(int socket, int bytes);
bool setSendBufferSize(int socket, int bytes);

// The first IPv4 address of a host name as dotted text; false when the name does not resolve.
bool resolveIPv4(const char* hostName, std::string* dottedAddress);

// The system calls' results: a byte count, 0 at the end of the stream, -1 on error.
long receiveFrom(int socket, void* buffer, std::size_t size);
long peekAt(int socket, void* buffer, std::size_t size);
long sendTo(int socket, const void* data, std::size_t size);

bool closeSocket(int socket);

// The error number of the last failed socket call on this thread.
int lastSocketError();

// The error a background connect ended with (SO_ERROR), 0 when none; -1 when it cannot be read,
// with lastSocketError telling why.
int pendingSocketError(int socket);

// The system's text for a socket error number.
std::string socketErrorText(int error);

// Whether an error number only says "not yet": nothing to read, no room to write, connect pending.
bool socketWouldBlock(int error);

// Whether an accept failed for that one connection only (it was reset while queued), so the next
// accept may well succeed; any other failure says the system has no room (descriptors, memory).
bool acceptFailedForThatConnection(int error);

} // namespace platform
