#pragma once

// In-process fixture for the module tests: an application with its real event loop, a module
// handler, the test modules as real shared libraries, a clock the test moves forward, and every
// log line captured through the log sink.

#include "app/FApplication.h"
#include "app/FConfig.h"
#include "app/FLog.h"
#include "events/FEvent.h"
#include "events/FEventLoop.h"
#include "events/FNotification.h"
#include "events/FNotificationCenter.h"
#include "events/FNotificationQueue.h"
#include "events/FdEventLoop.h"
#include "foundation/FArray.h"
#include "foundation/FDictionary.h"
#include "foundation/FString.h"
#include "modules/FLoadModule.h"
#include "modules/FLoadModuleHandler.h"
#include "modules/telelink_module.h"
#include "platform/Clock.h"
#include "tests/modules/TestModuleControl.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

inline FString* str(const char* text) {
    return FString::stringWithCString(text);
}

inline std::string textOf(FString* value) {
    return value != nullptr ? std::string(value->bytes(), value->length()) : "<none>";
}

// Records the names of the notifications it observes.
class NotificationRecorder : public FObject {
public:
    explicit NotificationRecorder(const char* name) {
        FNotificationCenter::defaultCenter()->addObserver(this, str("record"), str(name), nullptr);
    }
    void perform(FString* selector, FObject* argument) override {
        if (selector->isEqualToCString("record")) {
            received.push_back(FRef<FNotification>::retain(static_cast<FNotification*>(argument)));
        }
    }
    std::vector<FRef<FNotification>> received;

protected:
    ~NotificationRecorder() override { FNotificationCenter::defaultCenter()->removeObserver(this); }
};

// An application whose status the test sets.
class StatusApplication : public FApplication {
public:
    explicit StatusApplication(FEventLoop* loop) : FApplication(loop, false) {}
    FDictionary* statusInfo() override {
        FMutableDictionary* status = FMutableDictionary::dictionary();
        for (const auto& [key, value] : entries) {
            status->setObjectForKey(str(value.c_str()), str(key.c_str()));
        }
        return status;
    }
    std::vector<std::pair<std::string, std::string>> entries;

protected:
    ~StatusApplication() override = default;
};

class ModuleFixture : public ::testing::Test {
protected:
    static constexpr const char* kEnvironment[] = {
        "TESTMOD_INIT_RESULT",     "TESTMOD_START_RESULT",       "TESTMOD_STOP_RESULT",
        "TESTMOD_SHUTDOWN_RESULT", "TESTMOD_ERROR_TEXT",         "TESTMOD_START_SECONDS",
        "TESTMOD_STOP_SECONDS",    "TESTMOD_START_REPORT",       "TESTMOD_STOP_REPORT",
        "TESTMOD_WATCH_PIPE",      "testmod_alpha_START_RESULT", "testmod_beta_START_RESULT"};

    void SetUp() override {
        for (const char* name : kEnvironment) {
            unsetenv(name);
        }
        sNow = 1'800'000'000'000;
        platform::setWallClockHook([] { return sNow; });
        gStopRequested = 0;
        gModulesStopped = 0;
        loop = FRef<FdEventLoop>(new FdEventLoop());
        application = new StatusApplication(loop.get());
        gConfig = new FConfig();
        sLog.clear();
        gLogCallback = captureLine;
        handler = FRef<FLoadModuleHandler>(new FLoadModuleHandler());
    }

    void TearDown() override {
        handler.reset();
        loop->releaseHandles();
        drain();
        application->release();
        loop.reset();
        drain();
        gLogCallback = nullptr;
        releaseLibraries();
        platform::setWallClockHook(nullptr);
        gStopRequested = 0;
        gModulesStopped = 0;
    }

    static void drain() { FAutoreleasePool::currentPool()->drain(); }

    static int captureLine(int, const char*, const char* format, va_list arguments) {
        char line[2048];
        std::vsnprintf(line, sizeof line, format, arguments);
        sLog += line;
        return 0;
    }

    FLoadModule* load(const char* path) { return handler->loadModule(str(path)); }

    // The control block of a loaded test module (null when the library is not loaded). The test
    // holds a reference of its own, so the block stays readable after the handler freed the
    // library, until releaseLibraries().
    TestModuleControl* control(const char* path) {
        void* library = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
        if (library == nullptr) {
            return nullptr;
        }
        held.push_back(library);
        return reinterpret_cast<TestModuleControl* (*)()>(dlsym(library, "testmod_control"))();
    }

    void releaseLibraries() {
        for (void* library : held) {
            dlclose(library);
        }
        held.clear();
    }

    static bool isLoaded(const char* path) {
        void* library = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
        if (library != nullptr) {
            dlclose(library);
        }
        return library != nullptr;
    }

    // Handles everything that is due: timers, events and queued notifications, until nothing
    // more happens. Never waits: a marker event of its own keeps the loop from blocking.
    void settle() {
        int idleRounds = 0;
        for (int round = 0; round < 100; ++round) {
            loop->wait(0);
            FRef<FObject> marker(new FObject());
            FRef<FEvent> end(new FEvent());
            end->setProcessor(marker.get());
            loop->postEvent(end.get());
            bool worked = false;
            for (FEvent* event = loop->getNextEvent(); event != nullptr && event->processor() != marker.get();
                 event = loop->getNextEvent()) {
                loop->processEvent(event);
                worked = true;
            }
            while (FNotificationQueue::defaultQueue()->deliverFirstNotification()) {
                worked = true;
            }
            drain();
            // The loop posts its own requests behind the marker: one more round sees them.
            idleRounds = worked ? 0 : idleRounds + 1;
            if (idleRounds == 2) {
                return;
            }
        }
        ADD_FAILURE() << "the loop never came to rest";
    }

    void advance(double seconds) {
        sNow += static_cast<std::int64_t>(seconds * 1000);
        settle();
    }

    static void setEnv(const char* name, const char* value) { setenv(name, value, 1); }

    static inline std::int64_t sNow = 0;
    static inline std::string sLog;
    FRef<FdEventLoop> loop;
    StatusApplication* application = nullptr;
    FRef<FLoadModuleHandler> handler;
    std::vector<void*> held;
};
