/*
 * Listens on a loopback port and turns the bytes of one accepted connection into whole text lines.
 * The socket is read only when expect runs, directly or through command and sync: bytes gather in
 * _pending, and finished lines move to _lines, which grows until the next accept. Two indexes
 * share _lines: the next search starts at _cursor, counting at _mark. countSinceMark reads nothing
 * itself, so call sync before it.
 */
#include "tests/wine/TapiSimPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

TapiSimPeer::TapiSimPeer() {
    _listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port is still 0 here, so the kernel picks a free one and getsockname reads it back. If a
    // step fails, _port stays 0.
    if (bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        listen(_listener, 4) == 0 &&
        getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        _port = ntohs(address.sin_port);
}

TapiSimPeer::~TapiSimPeer() {
    if (_connection >= 0)
        close(_connection);
    if (_listener >= 0)
        close(_listener);
}

bool TapiSimPeer::accept(int timeoutSeconds) {
    pollfd readable = {_listener, POLLIN, 0};
    if (poll(&readable, 1, timeoutSeconds * 1000) <= 0)
        return false;
    // Reached only when a new client waits: after a time-out the earlier connection and its lines
    // are still there.
    if (_connection >= 0)
        close(_connection);
    _connection = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
    _pending.clear();
    _lines.clear();
    _cursor = _mark = 0;
    return _connection >= 0;
}

bool TapiSimPeer::readLine(int timeoutMilliseconds) {
    for (;;) {
        // One recv may bring several lines or part of one: from "a\nb", "a" goes to _lines and "b"
        // waits for its end.
        const size_t end = _pending.find('\n');
        if (end != std::string::npos) {
            _lines.push_back(_pending.substr(0, end));
            _pending.erase(0, end + 1);
            return true;
        }
        pollfd readable = {_connection, POLLIN, 0};
        if (_connection < 0 || poll(&readable, 1, timeoutMilliseconds) <= 0)
            return false;
        char buffer[4096];
        const ssize_t received = recv(_connection, buffer, sizeof buffer, 0);
        if (received <= 0)
            return false;
        _pending.append(buffer, static_cast<size_t>(received));
    }
}

std::string TapiSimPeer::expect(const std::string& text, int timeoutSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    for (;;) {
        // Lines passed over are not searched again, and the one found is used up too, so expect
        // calls must follow the order of the reports.
        for (; _cursor < _lines.size(); ++_cursor) {
            if (_lines[_cursor].find(text) != std::string::npos)
                return _lines[_cursor++];
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readLine(static_cast<int>(left.count())))
            return "";
    }
}

void TapiSimPeer::send(const std::string& command) {
    const std::string line = command + "\n";
    // MSG_NOSIGNAL: if the program has already ended, send fails instead of ending the test with
    // SIGPIPE.
    if (_connection >= 0)
        ::send(_connection, line.data(), line.size(), MSG_NOSIGNAL);
}

std::string TapiSimPeer::command(const std::string& text) {
    send(text);
    // The answer names the command's first word: "a 1" waits for "done a". Without a blank, substr
    // takes the whole text.
    return expect("done " + text.substr(0, text.find(' ')));
}

std::vector<std::string> TapiSimPeer::sync() {
    send("ping");
    expect("pong");
    // The search for "pong" moved _cursor past the reports before it, so a later expect does not
    // find them. The pong line is part of the result.
    return {_lines.begin() + static_cast<long>(_mark), _lines.end()};
}

int TapiSimPeer::countSinceMark(const std::string& text) const {
    int count = 0;
    for (size_t i = _mark; i < _lines.size(); ++i)
        count += _lines[i].find(text) != std::string::npos;
    return count;
}

std::string TapiSimPeer::field(const std::string& line, const std::string& name) {
    const size_t start = line.find(" " + name + "=");
    if (start == std::string::npos)
        return "";
    // The 2 is for the blank and the "=". In "call id=7 x=1", "id" gives start 4 and value 8, and
    // the next blank at 9 ends the field. For the last field, substr stops at the line's end.
    const size_t value = start + name.size() + 2;
    return line.substr(value, line.find(' ', value) - value);
}
