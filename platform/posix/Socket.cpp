/*
 * Wraps the POSIX calls for IPv4 stream sockets. A listener goes through createStreamSocket,
 * bindToAddress, listenOn and acceptConnection; a client goes through createStreamSocket and
 * connectTo, with resolveIPv4 first when it has a host name. Ports are passed in host byte order
 * and addresses as dotted text. Calls such as bindToAddress report failure by their return value
 * and leave the reason in errno, so lastSocketError must be read before another call overwrites
 * it.
 */
#include "platform/Socket.h"
#include "platform/posix/WatchedDescriptors.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {

namespace {

// The address must already be in network byte order, as inet_pton leaves it; only the port is
// swapped here.
sockaddr_in ipv4Address(in_addr_t address, std::uint16_t port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_addr.s_addr = address;
    result.sin_port = htons(port);
    return result;
}

// Answers -1 when the option cannot be read, with the reason in errno.
int socketOption(int socket, int option) {
    int value = 0;
    socklen_t length = sizeof value;
    return getsockopt(socket, SOL_SOCKET, option, &value, &length) == 0 ? value : -1;
}

} // namespace

int createStreamSocket() {
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

bool bindToAnyAddress(int socket, std::uint16_t port) {
    return bindToAddress(socket, nullptr, port);
}

bool bindToAddress(int socket, const char* dottedAddress, std::uint16_t port) {
    // A null dottedAddress leaves this value in place, so the socket listens on every interface.
    in_addr parsed{htonl(INADDR_ANY)};
    if (dottedAddress != nullptr && inet_pton(AF_INET, dottedAddress, &parsed) != 1) {
        // inet_pton answers 0 for malformed text without setting errno, so the reason is set here.
        errno = EINVAL;
        return false;
    }
    // Without this Linux refuses the port while old connections linger in TIME_WAIT, which Windows
    // allows; a second listener on the same port is still refused.
    int on = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = ipv4Address(parsed.s_addr, port);
    return bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

bool listenOn(int socket, int backlog) {
    return listen(socket, backlog) == 0;
}

// Tells which port the kernel chose after a bind to port 0. The answer 0 means failure.
std::uint16_t boundPort(int socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

// The peer is filled in only on success and may be null when the caller does not need it.
int acceptConnection(int socket, SocketPeer* peer) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    int accepted;
    // A signal that arrives before a connection does is no failure, so the accept starts again.
    do {
        accepted = accept4(socket, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    } while (accepted < 0 && errno == EINTR);
    if (accepted >= 0 && peer != nullptr) {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
        peer->address = text;
        peer->port = ntohs(address.sin_port);
    }
    return accepted;
}

// On a non-blocking socket -1 with EINPROGRESS means the connection is under way: socketWouldBlock
// accepts that error, and pendingSocketError gives the outcome once the socket is writable.
int connectTo(int socket, const char* dottedAddress, std::uint16_t port) {
    in_addr parsed{};
    if (inet_pton(AF_INET, dottedAddress, &parsed) != 1) {
        errno = EINVAL;
        return -1;
    }
    sockaddr_in address = ipv4Address(parsed.s_addr, port);
    return connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

bool setNonBlocking(int socket) {
    // The present flags are read first, because F_SETFL replaces the whole set.
    int flags = fcntl(socket, F_GETFL);
    return flags >= 0 && fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
}

int receiveBufferSize(int socket) {
    return socketOption(socket, SO_RCVBUF);
}

// Linux doubles the value for its own bookkeeping, so 65536 set here reads back as 131072 if the
// system limit allows it.
bool setReceiveBufferSize(int socket, int bytes) {
    return setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

bool setSendBufferSize(int socket, int bytes) {
    return setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
}

int sendBufferSize(int socket) {
    return socketOption(socket, SO_SNDBUF);
}

// Takes the first address found and blocks while the name is looked up. On failure dottedAddress
// is left untouched.
bool resolveIPv4(const char* hostName, std::string* dottedAddress) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(hostName, nullptr, &hints, &found) != 0 || found == nullptr) {
        return false;
    }
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    bool converted = inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr;
    // The address points into this list, so the list is freed only after the conversion to text.
    freeaddrinfo(found);
    if (converted) {
        *dottedAddress = text;
    }
    return converted;
}

// 0 means the peer closed its side, or that size was 0; -1 means an error, which includes having
// nothing to read on a non-blocking socket.
long receiveFrom(int socket, void* buffer, std::size_t size) {
    return recv(socket, buffer, size, 0);
}

// The bytes stay queued, so the next receiveFrom gets them again.
long peekAt(int socket, void* buffer, std::size_t size) {
    return recv(socket, buffer, size, MSG_PEEK);
}

long sendTo(int socket, const void* data, std::size_t size) {
    // A peer that has gone is an error to report, not a SIGPIPE that ends the process.
    return send(socket, data, size, MSG_NOSIGNAL);
}

bool closeSocket(int socket) {
    // Must come before the close: afterwards another thread could be given the same number, and
    // its new registration would be removed instead.
    forgetWatchedDescriptor(socket);
    return close(socket) == 0;
}

int lastSocketError() {
    return errno;
}

// Reading SO_ERROR also clears it, so a second call answers 0 unless a new error came up.
int pendingSocketError(int socket) {
    return socketOption(socket, SO_ERROR);
}

std::string socketErrorText(int error) {
    return std::strerror(error);
}

bool socketWouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS;
}

// True when the listener itself still works and the caller can go on accepting. Running out of
// descriptors (EMFILE) is not among these, since it would fail the next accept too.
bool acceptFailedForThatConnection(int error) {
    // Linux passes the connection's own network errors on to accept.
    return error == ECONNABORTED || error == EPROTO || error == ENETDOWN || error == ENOPROTOOPT ||
           error == EHOSTDOWN || error == ENONET || error == EHOSTUNREACH || error == ENETUNREACH ||
           error == EPERM || error == EINTR;
}

} // namespace platform
