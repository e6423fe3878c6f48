/*
 * Runs one pthread at a time for each object. start hands the entry over in a heap record, which
 * the new thread copies and frees before calling it. join clears the started flag, after which the
 * object can be started again.
 */
#include "platform/Thread.h"

#include <pthread.h>

namespace platform {

struct Thread::State {
    pthread_t thread{};
    bool started = false;
};

namespace {

struct Start {
    Thread::Entry entry;
    void* argument;
};

void* runEntry(void* start) {
    Start* given = static_cast<Start*>(start);
    Start copy = *given;
    delete given;
    copy.entry(copy.argument);
    return nullptr;
}

} // namespace

Thread::Thread() : _state(std::make_unique<State>()) {}

Thread::~Thread() {
    join();
}

bool Thread::start(Entry entry, void* argument) {
    if (_state->started || entry == nullptr) {
        return false;
    }
    auto* start = new Start{entry, argument};
    if (pthread_create(&_state->thread, nullptr, runEntry, start) != 0) {
        // No thread came into being to free the record, so it is freed here.
        delete start;
        return false;
    }
    _state->started = true;
    return true;
}

void Thread::join() {
    if (_state->started) {
        pthread_join(_state->thread, nullptr);
        _state->started = false;
    }
}

bool Thread::isStarted() const {
    // Stays true after the entry has returned, until join is called.
    return _state->started;
}

} // namespace platform
