#pragma once

#include "platform/ManualResetEvent.h"
#include "platform/WaitHandle.h"

#include <cstddef>
#include <memory>

namespace platform {

// The one wait of the event loop: sockets for reading and writing, wait handles and the loop's
// interrupt event at once, with a time-out. Fill it, wait, then ask what happened.
class WaitSet {
public:
    WaitSet();
    ~WaitSet();
    WaitSet(const WaitSet&) = delete;
    WaitSet& operator=(const WaitSet&) = delete;

    // Forgets every socket and handle and the results of the last wait.
    void clear();
    // A socket that is added twice is watched for both interests.
    void addSocket(int socket, bool forRead, bool forWrite);
    // Handles are numbered in the order they are added, from 0.
    void addHandle(WaitHandle handle);

    // Waits until something is ready, the interrupt is set or the time-out (milliseconds; negative:
    // none) passes. Answers the number of sockets found ready; a failed wait counts as nothing ready.
    int wait(const ManualResetEvent& interrupt, int timeoutMillis);

    // Results of the last wait. A socket that failed or whose peer hung up counts as readable, so
    // that its owner finds out on the next read.
    bool isReadable(int socket) const;
    bool isWritable(int socket) const;
    bool isSignalled(std::size_t handleIndex) const;
    bool wasInterrupted() const;

private:
    struct State;
    std::unique_ptr<State> _state;
};

} // namespace platform
