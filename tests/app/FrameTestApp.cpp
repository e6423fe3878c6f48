// A small program on the application frame, run as a child process by the frame's tests.
// It prints what the tests look at to standard output:
//   "ready" once the configuration was handled (or, without one, once the modules started),
//   every setting as "setting <key>=<value>", and "ServerShutdown" when that arrives.
// Environment: FRAME_TEST_STATUS=<key>=<value> gives statusInfo one entry.
#include "app/FApplication.h"
#include "app/FConfig.h"
#include "app/FModuleHost.h"
#include "events/FNotification.h"
#include "events/FNotificationCenter.h"
#include "events/FdEventLoop.h"
#include "foundation/FArray.h"
#include "foundation/FDictionary.h"
#include "foundation/FString.h"
#include "modules/FLoadModuleHandler.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

FString* text(const char* value) {
    return FString::stringWithCString(value);
}

class FrameTestApplication : public FApplication {
public:
    explicit FrameTestApplication(FEventLoop* loop) : FApplication(loop, true) {
        FNotificationCenter* center = FNotificationCenter::defaultCenter();
        center->addObserver(this, text("serverShutdown"), text("ServerShutdown"), nullptr);
        center->addObserver(this, text("modulesStarted"), text("LoadableModulesStarted"), nullptr);
    }

    void perform(FString* selector, FObject* argument) override {
        if (selector != nullptr && selector->isEqualToCString("serverShutdown")) {
            std::printf("ServerShutdown\n");
            stopModules();
        } else if (selector != nullptr && selector->isEqualToCString("modulesStarted")) {
            // Without a configuration file nothing else tells the test the program runs.
            if (gSettings->objectForCStringKey("loadModules") != nullptr && gConfig->fileName() == nullptr) {
                report();
            }
        } else {
            FApplication::perform(selector, argument);
        }
    }

    void applicationDidStart() override { report(); }

    FDictionary* statusInfo() override {
        FMutableDictionary* status = FMutableDictionary::dictionary();
        if (const char* entry = std::getenv("FRAME_TEST_STATUS")) {
            const char* equals = std::strchr(entry, '=');
            if (equals != nullptr) {
                std::string key(entry, equals);
                status->setObjectForKey(text(equals + 1), text(key.c_str()));
            }
        }
        return status;
    }

private:
    static void report() {
        FArray* keys = gSettings->allKeys();
        for (std::uint32_t i = 0; i < keys->count(); ++i) {
            auto* key = static_cast<FString*>(keys->objectAtIndex(i));
            std::printf("setting %s=%s\n", key->cString(),
                        gSettings->objectForKey(key)->description()->cString());
        }
        std::printf("config:\n%sready\n", gConfig->description()->cString());
    }

protected:
    ~FrameTestApplication() override { FNotificationCenter::defaultCenter()->removeObserver(this); }
};

} // namespace

int main(int argc, char** argv) {
    // Unbuffered, so that the test sees each line when it is written (Windows' C runtime buffers
    // a line-buffered stream fully).
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    registerProgram(argc, argv, "FrameTest", "Frame test program", "");
    setModuleHostMaker([]() -> FModuleHost* { return new FLoadModuleHandler(); });
    FRef<FdEventLoop> loop(new FdEventLoop());
    auto* application = new FrameTestApplication(loop.get());
    int status = application->run();
    application->release();
    std::printf("exit %d\n", status);
    return status;
}
