#include "platform/WaitSet.h"

#include "platform/win32/Winsock.h"

#include <atomic>
#include <vector>
#include <winsock2.h>

// Windows cannot wait for sockets and event handles in one call: select runs on a thread of its
// own and reports through an event, and the loop's thread waits with WaitForMultipleObjects on
// that event, the interrupt event and the handles. A select that is no longer needed is ended by
// a datagram to the cancel socket, a loopback UDP socket in its read set that lives as long as the
// set. The datagram waits in the socket until taken, so it also ends a select that the thread has
// not entered yet. (Closing a socket to end the select would not: the thread could then select on
// the socket's number after another thread had been given it for a new socket.)

namespace platform {

namespace {

// Two slots of WaitForMultipleObjects are the interrupt and the select's report.
constexpr std::size_t kMaxHandles = MAXIMUM_WAIT_OBJECTS - 2;

HANDLE nativeHandle(WaitHandle handle) {
    return reinterpret_cast<HANDLE>(handle);
}

bool isSignalledNow(HANDLE handle) {
    return WaitForSingleObject(handle, 0) == WAIT_OBJECT_0;
}

struct Interest {
    SOCKET socket;
    bool forRead;
    bool forWrite;
};

} // namespace

struct WaitSet::State {
    std::vector<Interest> sockets;
    std::vector<HANDLE> handles;
    std::vector<bool> signalled;
    bool interrupted = false;

    // Handed to the select thread through performSelect; touched again only after selectReturned.
    fd_set readSet{};
    fd_set writeSet{};
    fd_set exceptSet{};
    timeval timeout{};
    bool withTimeout = false;
    int result = 0;

    HANDLE performSelect = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE selectReturned = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SOCKET cancelSocket = INVALID_SOCKET;
    sockaddr_in cancelAddress{};
    std::atomic<bool> running{true};
    HANDLE thread = nullptr;

    State() {
        win32::startWinsock();
        openCancelSocket();
        thread = CreateThread(nullptr, 0, &State::selectThread, this, 0, nullptr);
    }

    ~State() {
        if (thread != nullptr) {
            running = false;
            SetEvent(performSelect);
            WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
        }
        if (cancelSocket != INVALID_SOCKET) {
            closesocket(cancelSocket);
        }
        CloseHandle(performSelect);
        CloseHandle(selectReturned);
    }

    static DWORD WINAPI selectThread(void* context) {
        auto* state = static_cast<State*>(context);
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
        for (;;) {
            WaitForSingleObject(state->performSelect, INFINITE);
            ResetEvent(state->performSelect);
            if (!state->running) {
                return 0;
            }
            int got = select(0, &state->readSet, &state->writeSet, &state->exceptSet,
                             state->withTimeout ? &state->timeout : nullptr);
            state->result = got == SOCKET_ERROR ? 0 : got;
            SetEvent(state->selectReturned);
        }
    }

    // Bound to an ephemeral loopback port and non-blocking, so that draining it never waits. A
    // socket that cannot be made leaves the select uncancellable; a wait then lets it run out.
    void openCancelSocket() {
        cancelSocket = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        if (cancelSocket == INVALID_SOCKET) {
            return;
        }
        cancelAddress.sin_family = AF_INET;
        cancelAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof cancelAddress;
        u_long nonBlocking = 1;
        if (bind(cancelSocket, reinterpret_cast<const sockaddr*>(&cancelAddress), sizeof cancelAddress) !=
                0 ||
            getsockname(cancelSocket, reinterpret_cast<sockaddr*>(&cancelAddress), &length) != 0 ||
            ioctlsocket(cancelSocket, FIONBIO, &nonBlocking) != 0) {
            closesocket(cancelSocket);
            cancelSocket = INVALID_SOCKET;
        }
    }

    void prepareSelect() {
        if (cancelSocket != INVALID_SOCKET) {
            FD_SET(cancelSocket, &readSet);
        }
    }

    void cancelSelectAndWaitForCompletion() {
        if (cancelSocket != INVALID_SOCKET) {
            const char wake = 0;
            sendto(cancelSocket, &wake, 1, 0, reinterpret_cast<const sockaddr*>(&cancelAddress),
                   sizeof cancelAddress);
        }
        // The sets belong to the select thread until it reports back.
        WaitForSingleObject(selectReturned, INFINITE);
        drainCancelSocket();
        result = 0;
    }

    // Takes the datagrams of cancelled selects, so that the next select waits again.
    void drainCancelSocket() {
        char datagram = 0;
        while (cancelSocket != INVALID_SOCKET && recv(cancelSocket, &datagram, 1, 0) >= 0) {
        }
    }

    void buildSets(int timeoutMillis) {
        FD_ZERO(&readSet);
        FD_ZERO(&writeSet);
        FD_ZERO(&exceptSet);
        for (const Interest& interest : sockets) {
            if (interest.forRead) {
                FD_SET(interest.socket, &readSet);
            }
            if (interest.forWrite) {
                FD_SET(interest.socket, &writeSet);
                // A connection that fails is reported here, never as writable.
                FD_SET(interest.socket, &exceptSet);
            }
        }
        prepareSelect();
        withTimeout = timeoutMillis >= 0;
        timeout.tv_sec = withTimeout ? timeoutMillis / 1000 : 0;
        timeout.tv_usec = withTimeout ? (timeoutMillis % 1000) * 1000 : 0;
        result = 0;
    }

    bool reports(SOCKET socket, fd_set* set) const {
        return result > 0 && (FD_ISSET(socket, set) || FD_ISSET(socket, const_cast<fd_set*>(&exceptSet)));
    }

    const Interest* find(int socket) const {
        for (const Interest& interest : sockets) {
            if (interest.socket == static_cast<SOCKET>(socket)) {
                return &interest;
            }
        }
        return nullptr;
    }
};

WaitSet::WaitSet() : _state(std::make_unique<State>()) {}

WaitSet::~WaitSet() = default;

void WaitSet::clear() {
    _state->sockets.clear();
    _state->handles.clear();
    _state->signalled.clear();
    _state->interrupted = false;
    _state->result = 0;
}

void WaitSet::addSocket(int socket, bool forRead, bool forWrite) {
    for (Interest& interest : _state->sockets) {
        if (interest.socket == static_cast<SOCKET>(socket)) {
            interest.forRead = interest.forRead || forRead;
            interest.forWrite = interest.forWrite || forWrite;
            return;
        }
    }
    _state->sockets.push_back({static_cast<SOCKET>(socket), forRead, forWrite});
}

void WaitSet::addHandle(WaitHandle handle) {
    _state->handles.push_back(nativeHandle(handle));
}

int WaitSet::wait(const ManualResetEvent& interrupt, int timeoutMillis) {
    State& state = *_state;
    state.buildSets(timeoutMillis);
    std::vector<HANDLE> waitFor{nativeHandle(interrupt.waitHandle()), state.selectReturned};
    std::size_t handleCount = std::min(state.handles.size(), kMaxHandles);
    waitFor.insert(waitFor.end(), state.handles.begin(), state.handles.begin() + handleCount);

    ResetEvent(state.selectReturned);
    SetEvent(state.performSelect);
    Sleep(0);
    WaitForMultipleObjects(static_cast<DWORD>(waitFor.size()), waitFor.data(), FALSE,
                           timeoutMillis < 0 ? INFINITE : static_cast<DWORD>(timeoutMillis));

    state.interrupted = isSignalledNow(waitFor[0]);
    if (!isSignalledNow(state.selectReturned)) {
        state.cancelSelectAndWaitForCompletion();
    }
    state.signalled.assign(state.handles.size(), false);
    for (std::size_t i = 0; i < handleCount; ++i) {
        state.signalled[i] = isSignalledNow(state.handles[i]);
    }
    int ready = 0;
    for (const Interest& interest : state.sockets) {
        ready +=
            isReadable(static_cast<int>(interest.socket)) || isWritable(static_cast<int>(interest.socket))
                ? 1
                : 0;
    }
    return ready;
}

bool WaitSet::isReadable(int socket) const {
    const Interest* interest = _state->find(socket);
    return interest != nullptr && interest->forRead && _state->reports(interest->socket, &_state->readSet);
}

bool WaitSet::isWritable(int socket) const {
    const Interest* interest = _state->find(socket);
    return interest != nullptr && interest->forWrite && _state->reports(interest->socket, &_state->writeSet);
}

bool WaitSet::isSignalled(std::size_t handleIndex) const {
    return handleIndex < _state->signalled.size() && _state->signalled[handleIndex];
}

bool WaitSet::wasInterrupted() const {
    return _state->interrupted;
}

} // namespace platform
