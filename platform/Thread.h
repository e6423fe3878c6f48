#pragma once

#include <memory>

namespace platform {

// A second thread of the program. Started once; whoever started it joins it before the objects it
// uses go away (the destructor joins a thread that is still running, so none is left behind).
class Thread {
public:
    using Entry = void (*)(void* argument);

    Thread();
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Runs entry(argument) on a new thread. False when the system refused or one is already running.
    bool start(Entry entry, void* argument);
    // Waits until the thread has returned; nothing when none was started.
    void join();
    bool isStarted() const;

private:
    struct State;
    std::unique_ptr<State> _state;
};

} // namespace platform
