#include "platform/Service.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// systemd's readiness protocol: one datagram with the state text to the unix socket named by
// NOTIFY_SOCKET; a leading '@' names a socket in the abstract namespace.

namespace platform {

namespace {

// The socket's address and its length; 0 when the name does not fit or is not a socket name.
socklen_t notifyAddress(const char* name, sockaddr_un& address) {
    std::size_t length = std::strlen(name);
    if ((name[0] != '/' && name[0] != '@') || length < 2 || length >= sizeof address.sun_path) {
        return 0;
    }
    address = {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name, length);
    if (name[0] == '@') {
        address.sun_path[0] = '\0';
    }
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
}

} // namespace

bool serviceManagerListens() {
    const char* name = std::getenv("NOTIFY_SOCKET");
    sockaddr_un address;
    return name != nullptr && notifyAddress(name, address) != 0;
}

bool notifyServiceManager(const char* state) {
    const char* name = std::getenv("NOTIFY_SOCKET");
    sockaddr_un address;
    socklen_t addressLength = name != nullptr ? notifyAddress(name, address) : 0;
    if (addressLength == 0) {
        return false;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    std::size_t length = std::strlen(state);
    ssize_t sent =
        sendto(fd, state, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address), addressLength);
    close(fd);
    return sent == static_cast<ssize_t>(length);
}

} // namespace platform
