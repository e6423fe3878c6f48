#include "platform/WaitSet.h"

#include "platform/posix/WatchedDescriptors.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

// What a descriptor's close must reach: each wait set's registrations.
class Registrations {
public:
    virtual void forget(int fd) = 0;

protected:
    ~Registrations() = default;
};

} // namespace

// One wait over everything: the interrupt event, the handles and the sockets. POSIX needs neither
// a second thread for the sockets nor a limit on the descriptors.
//
// The loop asks for nearly the same descriptors at every wait, so they stay registered with the
// kernel (epoll) from one wait to the next: a wait only tells the kernel what changed, and costs
// the same however many descriptors are idle. poll() stands in when no epoll instance can be made.
struct WaitSet::State final : Registrations {
    std::vector<pollfd> entries;          // entries[0] is the interrupt event
    std::vector<std::size_t> handleEntry; // handle index -> index into entries
    std::vector<int> sockets;             // the descriptors waited on
    // descriptor -> index into entries, 0 for none; kept between waits so that a wait does not
    // allocate.
    std::vector<std::size_t> socketEntry;

    // What the kernel knows of one descriptor number, and what the current wait wants of it. A
    // slot belongs to a wait when it carries the wait's number, so nothing is reset between waits.
    struct Slot {
        std::uint32_t registered = 0; // the events the kernel watches, while inKernel
        std::uint32_t wanted = 0;
        std::uint32_t wantedBy = 0; // the number of the wait that wants it
        std::uint32_t foundBy = 0;  // the number of the wait that found revents
        short revents = 0;          // poll's form of what that wait found
        bool inKernel = false;
        std::size_t entry = 0; // the entry with this descriptor, while only one has it
    };

    int epoll = epoll_create1(EPOLL_CLOEXEC);
    std::uint32_t waitNumber = 0;
    std::vector<Slot> slots;    // by descriptor
    std::vector<int> kernelFds; // the descriptors with inKernel set
    std::vector<int> waitFds;   // the descriptors of the current wait
    std::vector<epoll_event> ready;
    // The ready sockets of the last wait, -1 when they are to be counted from the entries.
    int readySockets = -1;
    // Set when the kernel's set may differ from the slots' view: a descriptor forgotten, a
    // registration failed.
    // Atomic, so that a wait whose entries are unchanged may look at it without the lock.
    std::atomic<bool> registrationsStale{true};
    // Set when the entries were filled anew since the last wait; until then the kernel's set is
    // still theirs.
    bool entriesChanged = true;
    // Set when a descriptor is in more than one entry: what the kernel found is then spread over
    // every entry, not only over the one its slot names.
    bool sharedDescriptors = true;

    const pollfd* socket(int descriptor) const {
        if (descriptor < 0 || std::size_t(descriptor) >= socketEntry.size() || socketEntry[descriptor] == 0) {
            return nullptr;
        }
        return &entries[socketEntry[descriptor]];
    }

    int wait(int timeoutMillis);
    int waitWithPoll(int timeoutMillis);
    int waitWithEpoll(int timeoutMillis);
    // Tells the kernel what changed since the last wait; answers whether a descriptor could not be
    // registered (it is then reported as failed at once, as poll() reports a closed descriptor).
    bool updateRegistrations();
    bool wantsWhatIsRegistered();
    // Puts what the kernel found into the entries; answers the number of ready sockets, or -1
    // when they are still to be counted.
    int takeReady(int count, bool failed);
    int takeReadyByEntry(int count);
    void numberNextWait();
    bool registerWanted(int fd, Slot& slot);
    void forget(int fd) override;
};

namespace {

constexpr short kFailed = POLLERR | POLLHUP | POLLNVAL;

bool reports(const pollfd* entry, short interest) {
    return entry != nullptr && (entry->events & interest) != 0 &&
           (entry->revents & (interest | kFailed)) != 0;
}

std::uint32_t epollEvents(short pollEvents) {
    return ((pollEvents & POLLIN) != 0 ? EPOLLIN : 0u) | ((pollEvents & POLLOUT) != 0 ? EPOLLOUT : 0u);
}

short pollEvents(std::uint32_t epollEvents) {
    return static_cast<short>(
        ((epollEvents & EPOLLIN) != 0 ? POLLIN : 0) | ((epollEvents & EPOLLOUT) != 0 ? POLLOUT : 0) |
        ((epollEvents & EPOLLERR) != 0 ? POLLERR : 0) | ((epollEvents & EPOLLHUP) != 0 ? POLLHUP : 0));
}

// Every wait set of the process, for descriptors closed on any thread; the same lock guards each
// set's registrations.
std::mutex gWaitSetsLock;
std::vector<Registrations*>& waitSets() {
    static std::vector<Registrations*> sets;
    return sets;
}

} // namespace

void forgetWatchedDescriptor(int descriptor) {
    std::lock_guard<std::mutex> hold(gWaitSetsLock);
    for (Registrations* set : waitSets()) {
        set->forget(descriptor);
    }
}

void WaitSet::State::forget(int fd) {
    if (fd < 0 || std::size_t(fd) >= slots.size() || !slots[fd].inKernel) {
        return;
    }
    // Taken out before the close: a duplicate of the descriptor elsewhere would keep it registered.
    epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
    slots[fd].inKernel = false;
    registrationsStale = true;
    kernelFds.erase(std::find(kernelFds.begin(), kernelFds.end(), fd));
}

bool WaitSet::State::registerWanted(int fd, Slot& slot) {
    epoll_event event{};
    event.events = slot.wanted;
    event.data.fd = fd;
    int operation = slot.inKernel ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (epoll_ctl(epoll, operation, fd, &event) != 0) {
        // The kernel's view differs from ours (the descriptor was closed elsewhere, or added by
        // another name): the other operation settles it.
        operation = operation == EPOLL_CTL_ADD ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
        if ((errno != EEXIST && errno != ENOENT) || epoll_ctl(epoll, operation, fd, &event) != 0) {
            slot.inKernel = false;
            return false;
        }
    }
    slot.inKernel = true;
    slot.registered = slot.wanted;
    return true;
}

void WaitSet::State::numberNextWait() {
    if (++waitNumber == 0) {
        // Wrapped: no slot may seem to belong to a wait it was not part of.
        for (Slot& slot : slots) {
            slot.wantedBy = 0;
            slot.foundBy = 0;
        }
        waitNumber = 1;
    }
}

bool WaitSet::State::updateRegistrations() {
    numberNextWait();
    waitFds.clear();
    sharedDescriptors = false;
    for (std::size_t index = 0; index < entries.size(); ++index) {
        const pollfd& entry = entries[index];
        if (entry.fd < 0) {
            continue;
        }
        if (std::size_t(entry.fd) >= slots.size()) {
            slots.resize(std::size_t(entry.fd) + 1);
        }
        Slot& slot = slots[entry.fd];
        if (slot.wantedBy != waitNumber) {
            slot.wantedBy = waitNumber;
            slot.wanted = 0;
            slot.entry = index;
            waitFds.push_back(entry.fd);
        } else {
            sharedDescriptors = true;
        }
        slot.wanted |= epollEvents(entry.events);
    }
    bool changed = false;
    std::size_t kept = 0;
    for (int fd : waitFds) {
        kept += slots[fd].inKernel ? 1 : 0;
    }
    // Descriptors this wait does not want leave the kernel's set, or they would wake it. When
    // every registered one is wanted again there is none.
    for (std::size_t i = 0; kept != kernelFds.size() && i < kernelFds.size(); ++i) {
        Slot& slot = slots[kernelFds[i]];
        if (slot.wantedBy != waitNumber) {
            epoll_ctl(epoll, EPOLL_CTL_DEL, kernelFds[i], nullptr);
            slot.inKernel = false;
            changed = true;
        }
    }
    bool failed = false;
    for (int fd : waitFds) {
        Slot& slot = slots[fd];
        if (slot.inKernel && slot.registered == slot.wanted) {
            continue;
        }
        changed = true;
        if (!registerWanted(fd, slot)) {
            slot.revents = POLLNVAL;
            slot.foundBy = waitNumber;
            failed = true;
        }
    }
    if (changed) {
        kernelFds.clear();
        for (int fd : waitFds) {
            if (slots[fd].inKernel) {
                kernelFds.push_back(fd);
            }
        }
    }
    return failed;
}

bool WaitSet::State::wantsWhatIsRegistered() {
    if (registrationsStale) {
        return false;
    }
    // The same descriptors, each once, with the same events, in any order: the loop's watchers
    // come back in another order as they leave and return.
    numberNextWait();
    std::size_t wanted = 0;
    for (std::size_t index = 0; index < entries.size(); ++index) {
        const pollfd& entry = entries[index];
        if (entry.fd < 0) {
            continue;
        }
        if (std::size_t(entry.fd) >= slots.size()) {
            return false;
        }
        Slot& slot = slots[entry.fd];
        if (!slot.inKernel || slot.wantedBy == waitNumber || slot.registered != epollEvents(entry.events)) {
            return false;
        }
        slot.wantedBy = waitNumber;
        slot.entry = index;
        ++wanted;
    }
    // Each descriptor once, as seen above.
    sharedDescriptors = false;
    return wanted == kernelFds.size();
}

int WaitSet::State::waitWithEpoll(int timeoutMillis) {
    bool failed = false;
    if (!entriesChanged && !registrationsStale) {
        // The kernel holds what this wait wants. A descriptor forgotten from now on is taken out of
        // the kernel's set by forget itself; the next wait settles the rest.
        numberNextWait();
    } else {
        std::lock_guard<std::mutex> hold(gWaitSetsLock);
        if (!wantsWhatIsRegistered()) {
            failed = updateRegistrations();
            registrationsStale = failed;
        }
        entriesChanged = false;
    }
    // epoll_wait wants room for one event at least, even with nothing to wait on but the time.
    std::size_t room = std::max<std::size_t>(waitFds.size(), 1);
    if (ready.size() < room) {
        ready.resize(room);
    }
    // Only this thread resizes the slots; a close elsewhere changes no field read here.
    int count = epoll_wait(epoll, ready.data(), static_cast<int>(room), failed ? 0 : timeoutMillis);
    for (int i = 0; i < count; ++i) {
        Slot& slot = slots[ready[i].data.fd];
        slot.revents = pollEvents(ready[i].events);
        slot.foundBy = waitNumber;
    }
    readySockets = takeReady(count, failed);
    return failed || count > 0 ? 1 : count;
}

int WaitSet::State::takeReady(int count, bool failed) {
    if (!failed && !sharedDescriptors) {
        int found = takeReadyByEntry(count);
        if (found >= 0) {
            return found;
        }
    }
    for (pollfd& entry : entries) {
        const Slot* slot = entry.fd >= 0 ? &slots[entry.fd] : nullptr;
        entry.revents = slot != nullptr && slot->foundBy == waitNumber
                            ? static_cast<short>(slot->revents & (entry.events | kFailed))
                            : 0;
    }
    return -1;
}

int WaitSet::State::takeReadyByEntry(int count) {
    // Nearly always a few of many entries are ready: only those are looked up.
    for (pollfd& entry : entries) {
        entry.revents = 0;
    }
    int readySocketCount = 0;
    for (int i = 0; i < count; ++i) {
        int fd = ready[i].data.fd;
        std::size_t index = slots[fd].entry;
        if (index >= entries.size() || entries[index].fd != fd) {
            return -1;
        }
        pollfd& entry = entries[index];
        entry.revents = static_cast<short>(slots[fd].revents & (entry.events | kFailed));
        // Entry 0 is the interrupt, and 0 in socketEntry names no socket.
        bool isSocket = index != 0 && std::size_t(fd) < socketEntry.size() && socketEntry[fd] == index;
        readySocketCount += isSocket && (reports(&entry, POLLIN) || reports(&entry, POLLOUT)) ? 1 : 0;
    }
    return readySocketCount;
}

int WaitSet::State::waitWithPoll(int timeoutMillis) {
    readySockets = -1;
    for (auto& entry : entries) {
        entry.revents = 0;
    }
    return poll(entries.data(), entries.size(), timeoutMillis);
}

int WaitSet::State::wait(int timeoutMillis) {
    return epoll >= 0 ? waitWithEpoll(timeoutMillis) : waitWithPoll(timeoutMillis);
}

WaitSet::WaitSet() : _state(std::make_unique<State>()) {
    clear();
    std::lock_guard<std::mutex> hold(gWaitSetsLock);
    waitSets().push_back(_state.get());
}

WaitSet::~WaitSet() {
    {
        std::lock_guard<std::mutex> hold(gWaitSetsLock);
        auto& sets = waitSets();
        sets.erase(std::find(sets.begin(), sets.end(), static_cast<Registrations*>(_state.get())));
    }
    if (_state->epoll >= 0) {
        close(_state->epoll);
    }
}

void WaitSet::clear() {
    _state->entriesChanged = true;
    _state->entries.assign(1, pollfd{-1, POLLIN, 0});
    _state->handleEntry.clear();
    for (int socket : _state->sockets) {
        _state->socketEntry[socket] = 0;
    }
    _state->sockets.clear();
}

void WaitSet::addHandle(WaitHandle handle) {
    _state->entriesChanged = true;
    _state->handleEntry.push_back(_state->entries.size());
    _state->entries.push_back(pollfd{static_cast<int>(handle), POLLIN, 0});
}

void WaitSet::addSocket(int socket, bool forRead, bool forWrite) {
    if (socket < 0) {
        return;
    }
    short events = static_cast<short>((forRead ? POLLIN : 0) | (forWrite ? POLLOUT : 0));
    State& state = *_state;
    state.entriesChanged = true;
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
    int interruptFd = static_cast<int>(interrupt.waitHandle());
    if (entries[0].fd != interruptFd) {
        entries[0].fd = interruptFd;
        _state->entriesChanged = true;
    }
    if (_state->wait(timeoutMillis < 0 ? -1 : timeoutMillis) <= 0) {
        // A time-out, a failure or a signal that cut the wait short: nothing is ready.
        return 0;
    }
    if (_state->readySockets >= 0) {
        return _state->readySockets;
    }
    int ready = 0;
    for (int socket : _state->sockets) {
        const pollfd& entry = entries[_state->socketEntry[socket]];
        ready += reports(&entry, POLLIN) || reports(&entry, POLLOUT) ? 1 : 0;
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
