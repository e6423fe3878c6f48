// capisim's libcapi20.so.3: the capi20_* entries of the Linux CAPI library, reaching the simulated
// controller in the capisim program over a local socket. A program finds it through LD_LIBRARY_PATH
// (or Kolmar's capiLibrary) where it would find the real one.
//
// Without a running capisim, capi20_isinstalled answers 0x1009 (CAPI not installed), as the real
// library does without a driver.
//
// capi20_fileno gives a descriptor that is readable exactly while a message can be fetched, as the
// real library's /dev/capi20 descriptor is: an epoll set of the socket to capisim and an event that
// is set while fetched messages wait in the queue. A capisim that went away leaves the set, so that
// the descriptor does not stay readable for a connection that delivers nothing.

#include "sim/capisim/CapiSimCost.h"
#include "sim/capisim/CapiSimWire.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

using capisim::Bytes;

namespace {

constexpr unsigned kNotInstalled = 0x1009;
constexpr unsigned kIllegalApplication = 0x1101;
constexpr unsigned kIllegalCommand = 0x1102;
constexpr unsigned kQueueEmpty = 0x1104;
constexpr unsigned kDataB3 = 0x86;
constexpr unsigned kReq = 0x80;
constexpr unsigned kInd = 0x82;
constexpr unsigned kResp = 0x83;
constexpr std::size_t kLongDataForm = 30;

struct Link {
    std::mutex lock;
    int fd = -1;
    bool gone = false;
    unsigned applId = 0;
    std::deque<Bytes> queue;               // messages waiting to be fetched, data blocks already split off
    Bytes current;                         // the message last fetched
    std::map<std::uint16_t, Bytes> blocks; // DATA_B3_IND data by handle, until its DATA_B3_RESP
    // Set while the queue holds messages, so that a waiter also ends its wait for messages another
    // call took off the socket.
    int queued = -1;
    // Readable while the socket or `queued` is: what capi20_fileno gives and every wait polls.
    int ready = -1;
};

void watchReadable(int set, int fd) {
    epoll_event interest{};
    interest.events = EPOLLIN;
    interest.data.fd = fd;
    ::epoll_ctl(set, EPOLL_CTL_ADD, fd, &interest);
}

Link& link() {
    static Link* instance = [] {
        Link* created = new Link; // lives as long as the process, like the real library's state
        created->queued = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        created->ready = ::epoll_create1(EPOLL_CLOEXEC);
        if (created->ready >= 0 && created->queued >= 0) {
            watchReadable(created->ready, created->queued);
        }
        return created;
    }();
    return *instance;
}

void setQueued(const Link& l, bool waiting) {
    std::uint64_t count = 1;
    if (waiting ? ::write(l.queued, &count, sizeof count) < 0 : ::read(l.queued, &count, sizeof count) < 0) {
        // Set already, or not set: nothing changes.
    }
}

// The connection delivers nothing more: it stops making the descriptor readable.
void markGone(Link& l) {
    l.gone = true;
    ::epoll_ctl(l.ready, EPOLL_CTL_DEL, l.fd, nullptr);
}

capisim::CostMeter* costMeter() {
    static capisim::CostMeter* meter = [] {
        const char* path = std::getenv(capisim::kCostFileVariable);
        return path != nullptr && path[0] != '\0' ? capisim::mapCostMeter(path) : nullptr;
    }();
    return meter;
}

std::uint64_t threadNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

// Adds the processor time of the calling thread between its creation and its end to the cost
// meter, while the meter is on.
class Metered {
public:
    Metered() : _meter(costMeter()) {
        if (_meter != nullptr && _meter->on.load() == 0) {
            _meter = nullptr;
        }
        _start = _meter != nullptr ? threadNanoseconds() : 0;
    }
    ~Metered() {
        if (_meter != nullptr) {
            _meter->nanoseconds += threadNanoseconds() - _start;
            ++_meter->calls;
        }
    }
    Metered(const Metered&) = delete;
    Metered& operator=(const Metered&) = delete;

private:
    capisim::CostMeter* _meter;
    std::uint64_t _start;
};

// A capisim that went away (and may be back) leaves nothing behind: the next request connects anew.
void forgetLocked(Link& l) {
    if (l.fd >= 0) {
        ::close(l.fd);
    }
    l.fd = -1;
    l.gone = false;
    l.applId = 0;
    l.queue.clear();
    setQueued(l, false);
    l.blocks.clear();
}

bool connectLocked(Link& l) {
    if (l.fd >= 0) {
        return true;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = capisim::socketPath();
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    l.fd = fd;
    watchReadable(l.ready, fd);
    return true;
}

// A DATA_B3_IND's block is kept here and its address put into the message.
void takeMessage(Link& l, const Bytes& payload) {
    std::size_t length = capisim::getU16(payload.data());
    // A message is handed over exactly as long as it says it is.
    Bytes message(payload.begin(),
                  payload.begin() + static_cast<std::ptrdiff_t>(std::min(length, payload.size())));
    message.resize(length);
    if (message.size() >= 22 && message[4] == kDataB3 && message[5] == kInd) {
        Bytes& block = l.blocks[capisim::getU16(&message[18])];
        if (payload.size() > message.size()) {
            block.assign(payload.begin() + static_cast<std::ptrdiff_t>(message.size()), payload.end());
        }
        auto address = reinterpret_cast<std::uintptr_t>(block.data());
        if (sizeof address > 4 && message.size() >= kLongDataForm) {
            std::memset(&message[12], 0, 4);
            std::memcpy(&message[22], &address, 8);
        } else {
            std::memcpy(&message[12], &address, 4);
        }
    }
    l.queue.push_back(std::move(message));
    setQueued(l, true);
}

// Reads one frame into the queue; false when the program is gone.
bool readOneLocked(Link& l) {
    char kind = 0;
    Bytes payload;
    if (!capisim::readFrame(l.fd, kind, payload)) {
        markGone(l);
        return false;
    }
    if (kind == capisim::kMessage && payload.size() >= 8) {
        takeMessage(l, payload);
    }
    return true;
}

bool readable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeoutMs) > 0;
}

void drainLocked(Link& l) {
    while (!l.gone && readable(l.fd, 0) && readOneLocked(l)) {
    }
}

bool exchangeLocked(Link& l, char kind, const Bytes& payload, Bytes& answer) {
    if (!capisim::writeFrame(l.fd, kind, payload)) {
        markGone(l);
        return false;
    }
    for (;;) {
        char got = 0;
        Bytes frame;
        if (!capisim::readFrame(l.fd, got, frame)) {
            markGone(l);
            return false;
        }
        if (got == kind) {
            answer = std::move(frame);
            return true;
        }
        if (got == capisim::kMessage && frame.size() >= 8) {
            takeMessage(l, frame);
        }
    }
}

// One request and its answer; messages that arrive in between are queued. A connection found dead
// is replaced once.
bool requestLocked(Link& l, char kind, const Bytes& payload, Bytes& answer) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (l.gone) {
            forgetLocked(l);
        }
        if (!connectLocked(l)) {
            return false;
        }
        if (exchangeLocked(l, kind, payload, answer)) {
            return true;
        }
    }
    return false;
}

bool knownMessage(const unsigned char* message) {
    static const unsigned char commands[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x08, 0x41, 0x80,
                                             0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0xFF};
    return std::memchr(commands, message[4], sizeof commands) != nullptr && message[5] >= kReq &&
           message[5] <= kResp;
}

} // namespace

extern "C" {

unsigned capi20_isinstalled(void) {
    Link& l = link();
    std::lock_guard<std::mutex> guard(l.lock);
    Bytes answer;
    if (!requestLocked(l, capisim::kInstalled, {}, answer) || answer.size() < 4) {
        return kNotInstalled;
    }
    return capisim::getU32(answer.data());
}

unsigned capi20_get_profile(unsigned controller, unsigned char* buffer) {
    Link& l = link();
    std::lock_guard<std::mutex> guard(l.lock);
    Bytes request;
    capisim::putU32(request, controller);
    Bytes answer;
    if (!requestLocked(l, capisim::kProfile, request, answer) || answer.size() < 4 + 64) {
        return kNotInstalled;
    }
    std::memcpy(buffer, answer.data() + 4, 64);
    return capisim::getU32(answer.data());
}

unsigned capi20_register(unsigned maxLogicalConnection, unsigned maxBDataBlocks, unsigned maxBDataLen,
                         unsigned* applId) {
    Link& l = link();
    std::lock_guard<std::mutex> guard(l.lock);
    Bytes request;
    capisim::putU32(request, maxLogicalConnection);
    capisim::putU32(request, maxBDataBlocks);
    capisim::putU32(request, maxBDataLen);
    Bytes answer;
    *applId = 0;
    if (!requestLocked(l, capisim::kRegister, request, answer) || answer.size() < 8) {
        return kNotInstalled;
    }
    *applId = capisim::getU32(answer.data() + 4);
    l.applId = *applId;
    return capisim::getU32(answer.data());
}

unsigned capi20_release(unsigned applId) {
    Link& l = link();
    std::lock_guard<std::mutex> guard(l.lock);
    if (applId == 0 || applId != l.applId) {
        return kIllegalApplication;
    }
    l.applId = 0;
    return 0;
}

unsigned capi20_put_message(unsigned applId, unsigned char* message) {
    Metered metered;
    Link& l = link();
    std::lock_guard<std::mutex> guard(l.lock);
    if (applId == 0 || applId != l.applId || l.gone) {
        return kIllegalApplication;
    }
    std::size_t length = capisim::getU16(message);
    if (length < 12 || !knownMessage(message)) {
        return kIllegalCommand;
    }
    Bytes payload(message, message + length);
    if (message[4] == kDataB3 && message[5] == kReq && length >= 22) {
        std::uintptr_t address = capisim::getU32(message + 12);
        if (sizeof address > 4 && length >= kLongDataForm) {
            std::memcpy(&address, message + 22, 8);
        }
        const auto* data = reinterpret_cast<const unsigned char*>(address);
        if (data != nullptr) {
            payload.insert(payload.end(), data, data + capisim::getU16(message + 16));
        }
    }
    if (message[4] == kDataB3 && message[5] == kResp && length >= 14) {
        l.blocks.erase(capisim::getU16(message + 12));
    }
    return capisim::writeFrame(l.fd, capisim::kMessage, payload) ? 0 : kIllegalApplication;
}

unsigned capi20_get_message(unsigned applId, unsigned char** buffer) {
    Metered metered;
    Link& l = link();
    std::lock_guard<std::mutex> guard(l.lock);
    if (applId == 0 || applId != l.applId) {
        return kIllegalApplication;
    }
    drainLocked(l);
    if (l.queue.empty()) {
        return l.gone ? kIllegalApplication : kQueueEmpty;
    }
    l.current = std::move(l.queue.front());
    l.queue.pop_front();
    if (l.queue.empty()) {
        setQueued(l, false);
    }
    *buffer = l.current.data();
    return 0;
}

unsigned capi20_waitformessage(unsigned applId, struct timeval* timeout) {
    Metered metered;
    Link& l = link();
    int timeoutMs =
        timeout == nullptr ? -1 : static_cast<int>(timeout->tv_sec * 1000 + timeout->tv_usec / 1000);
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(l.lock);
            if (applId == 0 || applId != l.applId) {
                return kIllegalApplication;
            }
            if (!l.queue.empty()) {
                return 0;
            }
            if (l.gone) {
                return kIllegalApplication;
            }
        }
        if (!readable(l.ready, timeoutMs)) {
            return kQueueEmpty;
        }
        std::lock_guard<std::mutex> guard(l.lock);
        drainLocked(l);
    }
}

unsigned char* capi20_get_manufacturer(unsigned, unsigned char* buffer) {
    std::strcpy(reinterpret_cast<char*>(buffer), "capisim");
    return buffer;
}

unsigned char* capi20_get_version(unsigned, unsigned char* buffer) {
    const unsigned char version[] = {2, 0, 1, 0};
    std::memcpy(buffer, version, sizeof version);
    return buffer;
}

unsigned char* capi20_get_serial_number(unsigned, unsigned char* buffer) {
    std::strcpy(reinterpret_cast<char*>(buffer), "0000001");
    return buffer;
}

int capi20_fileno(unsigned applId) {
    Link& l = link();
    std::lock_guard<std::mutex> guard(l.lock);
    return applId != 0 && applId == l.applId ? l.ready : -1;
}

} // extern "C"
