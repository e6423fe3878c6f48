#include "platform/ManualResetEvent.h"
#include "platform/posix/WatchedDescriptors.h"

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform {

ManualResetEvent::ManualResetEvent() : _handle(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

ManualResetEvent::~ManualResetEvent() {
    if (isValid()) {
        forgetWatchedDescriptor(static_cast<int>(_handle));
        close(static_cast<int>(_handle));
    }
}

bool ManualResetEvent::set() {
    // write() is async-signal-safe, so a signal handler may set the event.
    std::uint64_t one = 1;
    ssize_t written;
    do {
        written = write(static_cast<int>(_handle), &one, sizeof one);
    } while (written < 0 && errno == EINTR);
    return written == sizeof one;
}

bool ManualResetEvent::reset() {
    // Reading an eventfd takes its counter back to zero; EAGAIN means it was not set.
    std::uint64_t count = 0;
    ssize_t got;
    do {
        got = read(static_cast<int>(_handle), &count, sizeof count);
    } while (got < 0 && errno == EINTR);
    return got == sizeof count || (got < 0 && errno == EAGAIN);
}

bool ManualResetEvent::isSet() const {
    return waitUntilSet(0);
}

bool ManualResetEvent::waitUntilSet(int timeoutMillis) const {
    return waitUntilSignalled(_handle, timeoutMillis);
}

} // namespace platform
