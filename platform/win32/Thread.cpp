/*
 * Runs an entry function on a Windows thread and joins it; the stored handle alone marks the
 * object as started, so it can start again after a join.
 */
#include "platform/Thread.h"

#include <process.h>
#include <windows.h>

namespace platform {

struct Thread::State {
    HANDLE thread = nullptr;
};

namespace {

struct Start {
    Thread::Entry entry;
    void* argument;
};

// _beginthreadex rather than CreateThread: the thread uses the C runtime.
unsigned __stdcall runEntry(void* start) {
    Start* given = static_cast<Start*>(start);
    Start copy = *given;
    delete given;
    copy.entry(copy.argument);
    return 0;
}

} // namespace

Thread::Thread() : _state(std::make_unique<State>()) {}

Thread::~Thread() {
    join();
}

bool Thread::start(Entry entry, void* argument) {
    if (_state->thread != nullptr || entry == nullptr) {
        return false;
    }
    // The new thread deletes this block in runEntry; it is deleted here only when no thread came
    // up.
    auto* start = new Start{entry, argument};
    std::uintptr_t handle = _beginthreadex(nullptr, 0, runEntry, start, 0, nullptr);
    if (handle == 0) {
        delete start;
        return false;
    }
    _state->thread = reinterpret_cast<HANDLE>(handle);
    return true;
}

void Thread::join() {
    if (_state->thread != nullptr) {
        WaitForSingleObject(_state->thread, INFINITE);
        CloseHandle(_state->thread);
        _state->thread = nullptr;
    }
}

// Stays true after the entry has returned, until join clears the handle.
bool Thread::isStarted() const {
    return _state->thread != nullptr;
}

} // namespace platform
