// The application object in process: configuration checks, signal bookkeeping and the globals.
#include "app/FApplication.h"
#include "app/FConfig.h"
#include "foundation/FLog.h"
#include "events/FEventLoop.h"
#include "events/FNotification.h"
#include "events/FNotificationCenter.h"
#include "foundation/FArray.h"
#include "foundation/FDictionary.h"
#include "foundation/FNumber.h"
#include "foundation/FString.h"
#include "foundation/FVoid.h"
#include "platform/Signals.h"

#include <csignal>
#include <gtest/gtest.h>
#include <string>

namespace {

using Handler = void (*)(int);

// The handler in place for a signal, left in place.
Handler installedHandler(int number) {
#ifdef _WIN32
    // std::signal has no form that only reads, so the default is put in to learn the old handler,
    // and the next call puts that handler back. For the moment in between the signal has its
    // default action.
    Handler current = std::signal(number, SIG_DFL);
    std::signal(number, current);
    return current;
#else
    struct sigaction action {};
    // A null new action makes sigaction a pure query, so the handler stays in place throughout.
    sigaction(number, nullptr, &action);
    return action.sa_handler;
#endif
}

// Windows has no broken-pipe signal to hold a handler.
bool holdsHandler(int number) {
#ifdef _WIN32
    // Windows has neither a broken-pipe nor a hang-up signal.
    return number != platform::signalNumber(platform::SignalId::Pipe) &&
           number != platform::signalNumber(platform::SignalId::Hangup);
#else
    (void)number;
    return true;
#endif
}

FString* str(const char* text) {
    return FString::stringWithCString(text);
}

// Answers -999 both when the key is absent and when its value is not an FNumber, so a setting left
// as a string fails the comparison just as a missing one does.
int numberSetting(const char* key) {
    auto* value = dynamic_cast<FNumber*>(gSettings->objectForCStringKey(key));
    return value != nullptr ? value->intValue() : -999;
}

class ApplicationObjectTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Null when create was never called or when the test released the application itself; a
        // second release would touch a destroyed object.
        if (application != nullptr) {
            application->release();
        }
        FAutoreleasePool::currentPool()->drain();
    }

    // The local loop reference ends with this function, and gConfig is filled only after the
    // application has been constructed. The tests put their configuration values in afterwards and
    // then trigger the checks themselves.
    void create(bool setSignalHandler) {
        FRef<FEventLoop> loop(new FEventLoop());
        application = new FApplication(loop.get(), setSignalHandler);
        gConfig = new FConfig();
    }

    static void deliverConfiguration(FObject* userInfo) {
        FNotificationCenter::defaultCenter()->postNotification(
            FNotification::notificationWithName(str("ConfigurationAvailable"), nullptr, userInfo));
    }

    FApplication* application = nullptr;
};

// The 7 set beforehand does not survive: without a configured value the check writes 0. The second
// half gives the key as DEBUGLEVEL and reads debugLevel, so the key is matched without regard to
// case and stored under its own spelling.
TEST_F(ApplicationObjectTest, DebugLevelFollowsTheConfigurationEvenWhenSetBefore) {
    create(false);
    gSettings->setObjectForKey(FNumber::numberWithInt(7), str("debugLevel"));
    application->checkConfiguration();
    EXPECT_EQ(numberSetting("debugLevel"), 0);
    gConfig->setValueForKey(str("DEBUGLEVEL"), str("4"));
    application->checkConfiguration();
    EXPECT_EQ(numberSetting("debugLevel"), 4);
}

TEST_F(ApplicationObjectTest, KeyValuesDeliveredWithTheConfigurationAreApplied) {
    create(false);
    // Keys and values alternate up to the null pointer that ends the list. Quotes around either
    // are optional and are stripped: "\"3\"" arrives as the number 3, while a plain serviceName
    // works as a key too.
    const char* pairs[] = {"\"logFileMaxBackups\"", "\"3\"", "serviceName", "\"Link One\"", nullptr};
    FMutableDictionary* info = FMutableDictionary::dictionary();
    info->setObjectForKey(FVoid::voidWithPointer(pairs), str("userdata"));
    deliverConfiguration(info);
    EXPECT_EQ(numberSetting("logFileMaxBackups"), 3);
    auto* service = dynamic_cast<FString*>(gSettings->objectForCStringKey("serviceName"));
    ASSERT_NE(service, nullptr);
    EXPECT_TRUE(service->isEqualToCString("Link One"));
}

TEST_F(ApplicationObjectTest, OnlyTheConfigurationNotificationRunsTheChecks) {
    create(false);
    gConfig->setValueForKey(str("debugLevel"), str("5"));
    // Registering for a second name makes the centre call the application with a notification it
    // must ignore; otherwise the name check would not be exercised.
    FNotificationCenter::defaultCenter()->addObserver(application, str("notification"), str("Other"),
                                                      nullptr);
    FNotificationCenter::defaultCenter()->postNotificationName(str("Other"), nullptr);
    application->perform(str("unknownSelector"), nullptr);
    EXPECT_EQ(gSettings->objectForCStringKey("debugLevel"), nullptr);
    // Missing user info is allowed: the checks still run and take 5 from gConfig.
    deliverConfiguration(nullptr);
    EXPECT_EQ(numberSetting("debugLevel"), 5);
}

TEST_F(ApplicationObjectTest, PerformanceKeySetsTheSwitchAndStaysOutOfTheSettings) {
    create(false);
    // This global is not restored by TearDown, so the test zeroes it before and after to keep the
    // 5 from reaching other tests.
    gPerformanceSwitch = 0;
    gConfig->setValueForKey(str("Performance"), str("5"));
    application->checkConfiguration();
    EXPECT_EQ(gPerformanceSwitch, 5);
    EXPECT_EQ(gSettings->objectForCStringKey("performance"), nullptr);
    EXPECT_EQ(gSettings->objectForCStringKey("Performance"), nullptr);
    gPerformanceSwitch = 0;
}

TEST_F(ApplicationObjectTest, HandlersAreRecordedInOrderAndCanBeSwitchedOff) {
    create(true);
    using platform::SignalId;
    const int expected[] = {
        platform::signalNumber(SignalId::Pipe),      platform::signalNumber(SignalId::Interrupt),
        platform::signalNumber(SignalId::Terminate), platform::signalNumber(SignalId::SegmentationFault),
        platform::signalNumber(SignalId::Abort),     platform::signalNumber(SignalId::Hangup)};
    // The first six places hold the signals in the order of expected, and the places after them
    // hold -1. The place < 6 test also keeps the index inside expected.
    for (int place = 0; place < FApplication::kSignalPlaces; ++place) {
        EXPECT_EQ(application->signals()[place], place < 6 ? expected[place] : -1) << place;
    }
    for (int number : expected) {
        if (holdsHandler(number)) {
            EXPECT_NE(installedHandler(number), SIG_DFL) << number;
        }
    }
    // A configured 0 arriving after the handlers were installed has to undo them, so the loop
    // below expects SIG_DFL for the same signals that had a handler above.
    gConfig->setValueForKey(str("setSignalHandler"), str("0"));
    application->checkConfiguration();
    EXPECT_EQ(numberSetting("setSignalHandler"), 0);
    for (int number : expected) {
        if (holdsHandler(number)) {
            EXPECT_EQ(installedHandler(number), SIG_DFL) << number;
        }
    }
}

// With no handlers installed, the places stay at -1 and the configured 0 is not copied into
// gSettings, unlike in the test before.
TEST_F(ApplicationObjectTest, WithoutHandlersTheKeyIsNotTaken) {
    create(false);
    for (int place = 0; place < FApplication::kSignalPlaces; ++place) {
        EXPECT_EQ(application->signals()[place], -1);
    }
    gConfig->setValueForKey(str("setSignalHandler"), str("0"));
    application->checkConfiguration();
    EXPECT_EQ(gSettings->objectForCStringKey("setSignalHandler"), nullptr);
}

TEST_F(ApplicationObjectTest, DestructionClearsTheGlobals) {
    create(false);
    EXPECT_EQ(gApplication, application);
    EXPECT_TRUE(application->className()->isEqualToCString("FApplication"));
    EXPECT_EQ(application->statusInfo()->allKeys()->count(), 0u);
    application->release();
    // Cleared so that TearDown does not release the application a second time. The pointers below
    // are globals, which is why they can still be examined after the object is gone.
    application = nullptr;
    EXPECT_EQ(gApplication, nullptr);
    EXPECT_EQ(gSettings, nullptr);
    EXPECT_EQ(gConfig, nullptr);
    EXPECT_EQ(gLog, nullptr);
    EXPECT_EQ(gSysLog, nullptr);
}

} // namespace
