#pragma once

#include "events/FEvent.h"
#include "events/FEventLoop.h"
#include "events/FLoopApplication.h"
#include "events/FNotification.h"
#include "events/FNotificationCenter.h"
#include "events/FNotificationQueue.h"
#include "events/FTimerQueue.h"
#include "foundation/FLog.h"
#include "foundation/FRef.h"
#include "foundation/FString.h"
#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace eventtest {

// Milliseconds from 1970 to 2001-01-01 00:00 UTC.
constexpr std::int64_t kEpoch2001Millis = 978307200000;

// The wall clock as the tests set it; starts at 2001-01-01 00:00:10 UTC (framework time 10.0).
inline std::int64_t gNowMillis = 0;

inline std::int64_t manualClock() {
    return gNowMillis;
}

inline void setFrameworkTime(double seconds) {
    gNowMillis = kEpoch2001Millis + static_cast<std::int64_t>(seconds * 1000 + 0.5);
}

// The timers' clock at a framework time: the manual clock drives both clocks.
inline double timerTimeAt(double frameworkSeconds) {
    return frameworkSeconds + kEpoch2001Millis / 1000.0;
}

// What happened, in order, as short texts ("timer a", "will 1400", ...).
using Journal = std::vector<std::string>;

// Writes every event it processes and every notification it receives into a journal.
class Recorder : public FObject {
public:
    Recorder(Journal* journal, std::string label) : _journal(journal), _label(std::move(label)) {}

    void processEvent(FEvent* event) override {
        _journal->push_back(_label + " event " + std::to_string(event->type()));
        if (onEvent) {
            onEvent(event);
        }
    }

    void perform(FString* selector, FObject* argument) override {
        auto* notification = static_cast<FNotification*>(argument);
        _journal->push_back(_label + "." + selector->cString() + " " + notification->name()->cString());
        if (onNotification) {
            onNotification(notification);
        }
    }

    std::function<void(FEvent*)> onEvent;
    std::function<void(FNotification*)> onNotification;

protected:
    ~Recorder() override = default;

private:
    Journal* _journal;
    std::string _label;
};

// A loop whose waits never block: wait(-1) moves the manual clock to the first queued timer, and
// every wait fires the due timers. With nothing left to wait for, the program ends, so a test
// never hangs.
class ScriptedLoop : public FEventLoop {
public:
    ScriptedLoop() = default;

    void wait(int milliseconds) override {
        waits.push_back(milliseconds);
        FTimerQueue* queue = gLoopApplication->timerQueue();
        double ahead = queue->fireDueTimers();
        if (milliseconds >= 0 || hasQueuedEvents()) {
            return;
        }
        if (queue->firstTimer() == nullptr) {
            onIdle();
            return;
        }
        // Sleep until the first timer is due, then fire it.
        gNowMillis += std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(ahead * 1000 - 1e-6)));
        queue->fireDueTimers();
    }

    void waitIndefinitely() override { wait(-1); }

    std::vector<int> waits;
    // Nothing left to do: ask the program to end; once it has been asked, end it.
    std::function<void()> onIdle = [] {
        if (gStopRequested != 0) {
            gModulesStopped = 1;
        }
        requestEventLoopStop();
    };

protected:
    ~ScriptedLoop() override = default;
};

// The smallest application the loop and the timers work with; records its hooks in the journal.
class TestApplication : public FLoopApplication {
public:
    TestApplication(Journal* journal, FEventLoop* loop)
        : _journal(journal), _loop(FRef<FEventLoop>::retain(loop)), _timers(new FTimerQueue()) {}

    void requestShutdown() override {
        _journal->push_back("requestShutdown");
        onShutdown();
    }
    void willProcessEvent(FEvent* event) override {
        _journal->push_back("will " + std::to_string(event->type()));
    }
    void didProcessEvent(FEvent* event) override {
        _journal->push_back("did " + std::to_string(event->type()));
    }
    FTimerQueue* timerQueue() override { return _timers.get(); }
    FEventLoop* eventLoop() override { return _loop.get(); }

    // As the module handler does once every module has stopped.
    std::function<void()> onShutdown = [] { gModulesStopped = 1; };

protected:
    ~TestApplication() override = default;

private:
    Journal* _journal;
    FRef<FEventLoop> _loop;
    FRef<FTimerQueue> _timers;
};

// The request flags as a new process has them.
inline void clearRequestFlags() {
    gStopRequested = 0;
    gModulesStopped = 0;
}

// Gives up the default notification queue and centre (with what waits in them) and drains the pool,
// so that the next test starts with fresh ones.
inline void releaseNotificationGlobals() {
    FNotificationQueue::releaseDefaultQueue();
    FNotificationCenter::releaseDefaultCenter();
    FAutoreleasePool::currentPool()->drain();
}

// Lines written to the logs while a test runs.
inline std::vector<std::string> gLogLines;

inline int captureLogLine(int, const char*, const char* format, va_list arguments) {
    char line[1024];
    std::vsnprintf(line, sizeof line, format, arguments);
    gLogLines.emplace_back(line);
    return 0;
}

// A scripted loop and a test application on a manual clock, with clean flags, notification
// centre and queue, and the log lines captured.
class LoopFixture : public ::testing::Test {
protected:
    void SetUp() override {
        setFrameworkTime(10.0);
        platform::setWallClockHook(manualClock);
        clearRequestFlags();
        gLogLines.clear();
        _savedLog = gLog;
        gLog = new FLog();
        gLogCallback = captureLogLine;
        loop = FRef<ScriptedLoop>(new ScriptedLoop());
        application = FRef<TestApplication>(new TestApplication(&journal, loop.get()));
    }

    void TearDown() override {
        _kept.clear();
        application.reset();
        loop.reset();
        releaseNotificationGlobals();
        gLogCallback = nullptr;
        gLog->release();
        gLog = _savedLog;
        clearRequestFlags();
        platform::setWallClockHook(nullptr);
    }

    // Holds an object made by the test until the test ends (the loop drains the pool).
    template <class T> T* keep(T* made) {
        _kept.emplace_back(made);
        return made;
    }

    Recorder* recorder(const std::string& label) { return keep(new Recorder(&journal, label)); }

    // An autoreleased event of the type for the processor.
    static FEvent* event(std::int32_t type, FObject* processor, FObject* userData = nullptr) {
        auto* made = new FEvent();
        made->setType(type);
        made->setProcessor(processor);
        made->setUserData(userData);
        made->autorelease();
        return made;
    }

    Journal journal;
    FRef<ScriptedLoop> loop;
    FRef<TestApplication> application;

private:
    FLog* _savedLog = nullptr;
    std::vector<FRef<FObject>> _kept;
};

// An address as the framework prints it: "0x" and lower-case hexadecimal without leading zeros.
inline std::string addressOf(const void* object) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%lx",
                  static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(object)));
    return text;
}

inline FString* str(const char* text) {
    return FString::stringWithCString(text);
}

} // namespace eventtest
