/*
 * Polls one descriptor for input; a time-out, an error or an interrupting signal answers false.
 */
#include "platform/WaitHandle.h"

#include <poll.h>

namespace platform {

bool waitUntilSignalled(WaitHandle handle, int timeoutMillis) {
    pollfd entry{static_cast<int>(handle), POLLIN, 0};
    return poll(&entry, 1, timeoutMillis < 0 ? -1 : timeoutMillis) == 1 && (entry.revents & POLLIN) != 0;
}

} // namespace platform
