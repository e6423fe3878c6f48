#pragma once

// In-process fixture for the module tests: an application with its real event loop, a module
// handler, the test modules as real shared libraries, a clock the test moves forward, and every
// log line captured through the log sink.

#include "app/FApplication.h"
#include "app/FConfig.h"
#include "events/FEvent.h"
#include "events/FEventLoop.h"
#include "events/FNotification.h"
#include "events/FNotificationCenter.h"
#include "events/FNotificationQueue.h"
#include "events/FdEventLoop.h"
#include "foundation/FArray.h"
#include "foundation/FDictionary.h"
#include "foundation/FLog.h"
#include "foundation/FString.h"
#include "modules/FLoadModule.h"
#include "modules/FLoadModuleHandler.h"
#include "modules/telelink_module.h"
#include "platform/Clock.h"
#include "tests/modules/TestModuleControl.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

// A library the process has loaded already, with a reference of the caller's own; null when it is
// not loaded (it is never loaded here).
inline void* holdLoadedLibrary(const char* path) {
#ifdef _WIN32
    HMODULE library = nullptr;
    return GetModuleHandleExA(0, path, &library) ? library : nullptr;
#else
    return dlopen(path, RTLD_NOW | RTLD_NOLOAD);
#endif
}

inline void releaseLibrary(void* library) {
#ifdef _WIN32
    FreeLibrary(static_cast<HMODULE>(library));
#else
    dlclose(library);
#endif
}

inline void* librarySymbol(void* library, const char* name) {
#ifdef _WIN32
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
#else
    return dlsym(library, name);
#endif
}

// The test modules read their settings from the environment at every hook call.
inline void setEnv(const char* name, const char* value) {
#ifdef _WIN32
    _putenv_s(name, value);
#else
    setenv(name, value, 1);
#endif
}

inline void unsetEnv(const char* name) {
#ifdef _WIN32
    // An empty value removes the variable there.
    _putenv_s(name, "");
#else
    unsetenv(name);
#endif
}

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
            unsetEnv(name);
        }
        sNow = 1'800'000'000'000;
        platform::setWallClockHook([] { return sNow; });
        gStopRequested = 0;
        gModulesStopped = 0;
        loop = FRef<FdEventLoop>(new FdEventLoop());
        application = new StatusApplication(loop.get());
        frameWatchers = loop->watcherCount();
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

    // The loop's watchers that the modules added (the frame has its own, the signals').
    std::uint32_t moduleWatchers() const { return loop->watcherCount() - frameWatchers; }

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
        void* library = holdLoadedLibrary(path);
        if (library == nullptr) {
            return nullptr;
        }
        held.push_back(library);
        return reinterpret_cast<TestModuleControl* (*)()>(librarySymbol(library, "testmod_control"))();
    }

    void releaseLibraries() {
        for (void* library : held) {
            releaseLibrary(library);
        }
        held.clear();
    }

    static bool isLoaded(const char* path) {
        void* library = holdLoadedLibrary(path);
        if (library != nullptr) {
            releaseLibrary(library);
        }
        return library != nullptr;
    }

    // Handles everything that is due: timers, events and queued notifications, until nothing
    // more happens. Never blocks: a marker event of its own keeps the loop from waiting for one.
    void settle() {
        int idleRounds = 0;
        for (int round = 0; round < 100; ++round) {
            loop->wait(moduleWatchers() > 0 ? kDescriptorPassMillis : 0);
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

    // The time-out of a pass while descriptors are watched. Windows' select runs on a thread of its
    // own, and a pass with a time-out of 0 may cancel it before it reports; a pass that allows it
    // time still returns as soon as a descriptor is ready.
#ifdef _WIN32
    static constexpr int kDescriptorPassMillis = 100;
#else
    static constexpr int kDescriptorPassMillis = 0;
#endif

    static inline std::int64_t sNow = 0;
    static inline std::string sLog;
    FRef<FdEventLoop> loop;
    std::uint32_t frameWatchers = 0;
    StatusApplication* application = nullptr;
    FRef<FLoadModuleHandler> handler;
    std::vector<void*> held;
};
