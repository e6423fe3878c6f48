#include "platform/WaitSet.h"

#include <poll.h>
#include <vector>

namespace platform {

// One poll() over everything: the interrupt event, the handles and the sockets. POSIX needs neither
// a second thread for the sockets nor a limit on the descriptors.
struct WaitSet::State {
    std::vector<pollfd> entries;          // entries[0] is the interrupt event
    std::vector<std::size_t> handleEntry; // handle index -> index into entries
    std::vector<int> sockets;             // the descriptors waited on
    // descriptor -> index into entries, 0 for none; kept between waits so that a wait does not
    // allocate.
    std::vector<std::size_t> socketEntry;

    const pollfd* socket(int descriptor) const {
        if (descriptor < 0 || std::size_t(descriptor) >= socketEntry.size() || socketEntry[descriptor] == 0) {
            return nullptr;
        }
        return &entries[socketEntry[descriptor]];
    }
};

namespace {

constexpr short kFailed = POLLERR | POLLHUP | POLLNVAL;

bool reports(const pollfd* entry, short interest) {
    return entry != nullptr && (entry->events & interest) != 0 &&
           (entry->revents & (interest | kFailed)) != 0;
}

} // namespace

WaitSet::WaitSet() : _state(std::make_unique<State>()) {
    clear();
}

WaitSet::~WaitSet() = default;

void WaitSet::clear() {
    _state->entries.assign(1, pollfd{-1, POLLIN, 0});
    _state->handleEntry.clear();
    for (int socket : _state->sockets) {
        _state->socketEntry[socket] = 0;
    }
    _state->sockets.clear();
}

void WaitSet::addHandle(WaitHandle handle) {
    _state->handleEntry.push_back(_state->entries.size());
    _state->entries.push_back(pollfd{static_cast<int>(handle), POLLIN, 0});
}

void WaitSet::addSocket(int socket, bool forRead, bool forWrite) {
    if (socket < 0) {
        return;
    }
    short events = static_cast<short>((forRead ? POLLIN : 0) | (forWrite ? POLLOUT : 0));
    State& state = *_state;
    if (std::size_t(socket) >= state.socketEntry.size()) {
        state.socketEntry.resize(std::size_t(socket) + 1, 0);
    }
    std::size_t& entry = state.socketEntry[socket];
    if (entry == 0) {
        entry = state.entries.size();
        state.entries.push_back(pollfd{socket, events, 0});
        state.sockets.push_back(socket);
    } else {
        state.entries[entry].events |= events;
    }
}

int WaitSet::wait(const ManualResetEvent& interrupt, int timeoutMillis) {
    auto& entries = _state->entries;
    entries[0].fd = static_cast<int>(interrupt.waitHandle());
    for (auto& entry : entries) {
        entry.revents = 0;
    }
    if (poll(entries.data(), entries.size(), timeoutMillis < 0 ? -1 : timeoutMillis) <= 0) {
        // A time-out, a failure or a signal that cut the wait short: nothing is ready.
        return 0;
    }
    int ready = 0;
    for (int socket : _state->sockets) {
        ready += isReadable(socket) || isWritable(socket) ? 1 : 0;
    }
    return ready;
}

bool WaitSet::isReadable(int socket) const {
    return reports(_state->socket(socket), POLLIN);
}

bool WaitSet::isWritable(int socket) const {
    return reports(_state->socket(socket), POLLOUT);
}

bool WaitSet::isSignalled(std::size_t handleIndex) const {
    return handleIndex < _state->handleEntry.size() &&
           _state->entries[_state->handleEntry[handleIndex]].revents != 0;
}

bool WaitSet::wasInterrupted() const {
    return _state->entries[0].revents != 0;
}

} // namespace platform
