// ptyhost: pseudo-terminals for Windows programs under Wine, which cannot open one themselves.
// Every connection on its loopback port gets a pair: the slave is linked as a free COM port of the
// prefix (dosdevices/comN), the master is relayed over the connection (see PseudoTerminalRelay.h).
// Closing the connection drops the pair and the link.
//
// Usage: ptyhost DOSDEVICES
// Prints the port it listens on as a line of its own, then serves until SIGTERM or SIGINT.

#include "sim/pbxsim/PseudoTerminal.h"
#include "sim/pbxsim/PseudoTerminalRelay.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// COM numbers handed out; Wine's own ports and the fixed ones of other tests lie below.
constexpr int kFirstPort = 20;
constexpr int kLastPort = 99;

volatile std::sig_atomic_t gStop = 0;

void requestStop(int) {
    gStop = 1;
}

struct Connection {
    int socket = -1;
    std::unique_ptr<PseudoTerminal> line;
    std::string link;
    std::vector<std::uint8_t> input;
    bool masterDone = false;
};

bool sendAll(int socket, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t sent = send(socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

bool sendText(int socket, ptyrelay::Type type, const std::string& text) {
    return sendAll(socket,
                   ptyrelay::message(type, reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Links the first free comN to the slave; the link's creation is what claims the number, so
// hosts of suites running side by side in one prefix never share one. Returns the port name.
std::string linkFreePort(const std::string& dosdevices, const std::string& slave, std::string* link,
                         std::string* error) {
    for (int number = kFirstPort; number <= kLastPort; ++number) {
        std::string path = dosdevices + "/com" + std::to_string(number);
        if (symlink(slave.c_str(), path.c_str()) == 0) {
            *link = path;
            return "COM" + std::to_string(number);
        }
        if (errno != EEXIST) {
            *error = "cannot link " + path + ": " + std::strerror(errno);
            return {};
        }
    }
    *error = "no free COM port in " + dosdevices + " (com" + std::to_string(kFirstPort) + " to com" +
             std::to_string(kLastPort) + " are taken: remove stale links)";
    return {};
}

void drop(Connection& connection) {
    if (!connection.link.empty()) {
        unlink(connection.link.c_str());
    }
    close(connection.socket);
    connection.line.reset();
}

// A new connection: its pair and its port, or the reason why not.
bool openPair(Connection& connection, const std::string& dosdevices) {
    int on = 1;
    setsockopt(connection.socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    connection.line = std::make_unique<PseudoTerminal>();
    std::string error = connection.line->error();
    std::string port;
    if (connection.line->isOpen()) {
        port = linkFreePort(dosdevices, connection.line->slavePath(), &connection.link, &error);
    }
    if (port.empty()) {
        std::fprintf(stderr, "ptyhost: %s\n", error.c_str());
        sendText(connection.socket, ptyrelay::kFailed, error);
        return false;
    }
    return sendText(connection.socket, ptyrelay::kPort, port);
}

std::vector<std::uint8_t> settingsMessage(const PseudoTerminal::LineSettings& line) {
    std::vector<std::uint8_t> body;
    ptyrelay::appendNumber(&body, line.baudRate);
    body.push_back(static_cast<std::uint8_t>(line.dataBits));
    body.push_back(static_cast<std::uint8_t>(line.parity));
    body.push_back(static_cast<std::uint8_t>(line.stopBits));
    body.push_back(line.raw ? 1 : 0);
    return ptyrelay::message(ptyrelay::kSettingsAre, body.data(), body.size());
}

// Carries out the peer's requests that have arrived in full; false when the connection failed.
bool serveRequests(Connection& connection) {
    ptyrelay::Type type{};
    std::vector<std::uint8_t> body;
    while (ptyrelay::takeMessage(&connection.input, &type, &body)) {
        std::vector<std::uint8_t> answer;
        switch (type) {
        case ptyrelay::kWrite: {
            std::uint8_t ok = connection.line->write(body) ? 1 : 0;
            answer = ptyrelay::message(ptyrelay::kWritten, &ok, 1);
            break;
        }
        case ptyrelay::kSettings:
            answer = settingsMessage(connection.line->lineSettings());
            break;
        case ptyrelay::kHangUp:
            connection.line->closeMaster();
            answer = ptyrelay::message(ptyrelay::kHungUp);
            break;
        default:
            std::fprintf(stderr, "ptyhost: unknown request %d, connection closed\n", static_cast<int>(type));
            return false;
        }
        if (!sendAll(connection.socket, answer)) {
            return false;
        }
    }
    return true;
}

bool receive(Connection& connection) {
    std::uint8_t chunk[65536];
    ssize_t got = recv(connection.socket, chunk, sizeof chunk, 0);
    if (got <= 0) {
        return got < 0 && errno == EINTR;
    }
    connection.input.insert(connection.input.end(), chunk, chunk + got);
    return serveRequests(connection);
}

// What the program wrote to the line goes to the peer.
bool relayLine(Connection& connection, short events) {
    std::vector<std::uint8_t> bytes = connection.line->read(0);
    if (bytes.empty()) {
        connection.masterDone = (events & (POLLHUP | POLLERR)) != 0;
        return true;
    }
    return sendAll(connection.socket, ptyrelay::message(ptyrelay::kData, bytes.data(), bytes.size()));
}

int listenOnLoopback() {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 16) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::fprintf(stderr, "ptyhost: cannot listen on the loopback interface: %s\n", std::strerror(errno));
        return -1;
    }
    std::printf("%u\n", static_cast<unsigned>(ntohs(address.sin_port)));
    std::fflush(stdout);
    return listener;
}

void serve(int listener, const std::string& dosdevices) {
    std::list<Connection> connections;
    while (gStop == 0) {
        std::vector<pollfd> watches{{listener, POLLIN, 0}};
        for (const Connection& connection : connections) {
            watches.push_back({connection.socket, POLLIN, 0});
            bool master = connection.line->isOpen() && !connection.masterDone;
            watches.push_back({master ? connection.line->masterDescriptor() : -1, POLLIN, 0});
        }
        if (poll(watches.data(), watches.size(), -1) < 0) {
            continue; // a signal: looked at by the loop's condition
        }
        std::size_t index = 1;
        for (auto it = connections.begin(); it != connections.end(); index += 2) {
            bool alive = ((watches[index].revents == 0) || receive(*it)) &&
                         (watches[index + 1].revents == 0 || relayLine(*it, watches[index + 1].revents));
            if (alive) {
                ++it;
            } else {
                drop(*it);
                it = connections.erase(it);
            }
        }
        if ((watches[0].revents & POLLIN) != 0) {
            Connection connection;
            connection.socket = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection.socket >= 0 && openPair(connection, dosdevices)) {
                connections.push_back(std::move(connection));
            } else if (connection.socket >= 0) {
                drop(connection);
            }
        }
    }
    for (Connection& connection : connections) {
        drop(connection);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: ptyhost DOSDEVICES   (the dosdevices folder of the Wine prefix)\n");
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    int listener = listenOnLoopback();
    if (listener < 0) {
        return 1;
    }
    serve(listener, argv[1]);
    close(listener);
    return 0;
}
