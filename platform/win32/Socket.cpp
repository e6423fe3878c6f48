#include "platform/Socket.h"

#include "platform/SystemError.h"
#include "platform/win32/Winsock.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace platform {

bool win32::startWinsock() {
    // The static initializer runs once, even when threads arrive together, and its result is kept:
    // a failed start is not tried again.
    static const bool started = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

namespace {

using win32::startWinsock;

SOCKET native(int socket) {
    return static_cast<SOCKET>(socket);
}

// Socket numbers are small handle values; the framework keeps them in an int.
int framework(SOCKET socket) {
    // INVALID_SOCKET is mapped explicitly, so callers compare with kNoSocket alone.
    return socket == INVALID_SOCKET ? kNoSocket : static_cast<int>(socket);
}

// The address must already be in network byte order, while the port is in host order and swapped
// here: 8080 (0x1F90) is stored as the bytes 1F 90.
sockaddr_in ipv4Address(ULONG address, std::uint16_t port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_addr.s_addr = address;
    result.sin_port = htons(port);
    return result;
}

int socketOption(int socket, int option) {
    int value = 0;
    int length = sizeof value;
    // Returns -1 when the query itself fails, so callers must tell that apart from an option's
    // value.
    return getsockopt(native(socket), SOL_SOCKET, option, reinterpret_cast<char*>(&value), &length) == 0
               ? value
               : -1;
}

} // namespace

int createStreamSocket() {
    if (!startWinsock()) {
        return kNoSocket;
    }
    SOCKET created = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (created != INVALID_SOCKET) {
        // Child processes must not inherit the socket, or their copy would keep the connection or
        // port open after this process closes it.
        SetHandleInformation(reinterpret_cast<HANDLE>(created), HANDLE_FLAG_INHERIT, 0);
    }
    return framework(created);
}

bool bindToAnyAddress(int socket, std::uint16_t port) {
    return bindToAddress(socket, nullptr, port);
}

bool bindToAddress(int socket, const char* dottedAddress, std::uint16_t port) {
    in_addr parsed{};
    // Stays in force when dottedAddress is null, which is how bindToAnyAddress listens on all
    // interfaces.
    parsed.s_addr = htonl(INADDR_ANY);
    if (dottedAddress != nullptr && inet_pton(AF_INET, dottedAddress, &parsed) != 1) {
        WSASetLastError(WSAEINVAL);
        return false;
    }
    // Windows lets a second listener share the port with SO_REUSEADDR; keep the port ours alone.
    BOOL on = TRUE;
    // Has to come before bind, since the option has no effect on an address that is already bound.
    setsockopt(native(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
               sizeof on);
    sockaddr_in address = ipv4Address(parsed.s_addr, port);
    return bind(native(socket), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

bool listenOn(int socket, int backlog) {
    return listen(native(socket), backlog) == 0;
}

// After binding to port 0 this tells which port the system chose; 0 means the query failed.
std::uint16_t boundPort(int socket) {
    sockaddr_in address{};
    int length = sizeof address;
    if (getsockname(native(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

int acceptConnection(int socket, SocketPeer* peer) {
    sockaddr_in address{};
    int length = sizeof address;
    SOCKET accepted = accept(native(socket), reinterpret_cast<sockaddr*>(&address), &length);
    if (accepted != INVALID_SOCKET) {
        // An accepted socket is a handle of its own, so inheritance is switched off here too.
        SetHandleInformation(reinterpret_cast<HANDLE>(accepted), HANDLE_FLAG_INHERIT, 0);
        if (peer != nullptr) {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
            peer->address = text;
            peer->port = ntohs(address.sin_port);
        }
    }
    return framework(accepted);
}

int connectTo(int socket, const char* dottedAddress, std::uint16_t port) {
    in_addr parsed{};
    if (inet_pton(AF_INET, dottedAddress, &parsed) != 1) {
        WSASetLastError(WSAEINVAL);
        return -1;
    }
    sockaddr_in address = ipv4Address(parsed.s_addr, port);
    // On a non-blocking socket -1 usually means the connection is still being made:
    // lastSocketError then gives WSAEWOULDBLOCK, which socketWouldBlock recognizes, and
    // pendingSocketError tells the outcome once the socket is ready.
    return connect(native(socket), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : -1;
}

bool setNonBlocking(int socket) {
    u_long on = 1;
    return ioctlsocket(native(socket), FIONBIO, &on) == 0;
}

int receiveBufferSize(int socket) {
    return socketOption(socket, SO_RCVBUF);
}

namespace {

bool setBufferSize(int socket, int option, int bytes) {
    return setsockopt(native(socket), SOL_SOCKET, option, reinterpret_cast<const char*>(&bytes),
                      sizeof bytes) == 0;
}

} // namespace

bool setReceiveBufferSize(int socket, int bytes) {
    return setBufferSize(socket, SO_RCVBUF, bytes);
}

bool setSendBufferSize(int socket, int bytes) {
    return setBufferSize(socket, SO_SNDBUF, bytes);
}

int sendBufferSize(int socket) {
    return socketOption(socket, SO_SNDBUF);
}

bool resolveIPv4(const char* hostName, std::string* dottedAddress) {
    if (!startWinsock()) {
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // The hints limit the results to IPv4, which makes the cast to sockaddr_in below valid; only
    // the first result is used.
    if (getaddrinfo(hostName, nullptr, &hints, &found) != 0 || found == nullptr) {
        return false;
    }
    char text[INET_ADDRSTRLEN] = {};
    auto* address = reinterpret_cast<sockaddr_in*>(found->ai_addr);
    bool converted = inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr;
    // The address points into this list, so it is freed only after the conversion to text.
    freeaddrinfo(found);
    if (converted) {
        *dottedAddress = text;
    }
    return converted;
}

long receiveFrom(int socket, void* buffer, std::size_t size) {
    // 0 means the peer closed its sending side (or size was 0), -1 an error, which includes having
    // no data yet on a non-blocking socket.
    return recv(native(socket), static_cast<char*>(buffer), static_cast<int>(size), 0);
}

long peekAt(int socket, void* buffer, std::size_t size) {
    // The bytes stay queued, so the next receiveFrom returns them again.
    return recv(native(socket), static_cast<char*>(buffer), static_cast<int>(size), MSG_PEEK);
}

long sendTo(int socket, const void* data, std::size_t size) {
    // May accept fewer bytes than asked on a non-blocking socket; the caller sends the rest.
    return send(native(socket), static_cast<const char*>(data), static_cast<int>(size), 0);
}

bool closeSocket(int socket) {
    return closesocket(native(socket)) == 0;
}

int lastSocketError() {
    return WSAGetLastError();
}

int pendingSocketError(int socket) {
    // Reading SO_ERROR also clears it, so a pending error is reported once; 0 means there is none.
    return socketOption(socket, SO_ERROR);
}

std::string socketErrorText(int error) {
    return systemErrorDescription(error);
}

bool socketWouldBlock(int error) {
    return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS || error == WSAEALREADY;
}

bool acceptFailedForThatConnection(int error) {
    return error == WSAECONNRESET || error == WSAECONNABORTED || error == WSAEINTR;
}

} // namespace platform
