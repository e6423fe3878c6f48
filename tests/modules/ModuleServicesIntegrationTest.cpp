// The services a module reaches through its table, called with the handle and table that a real
// module library received in mod_init.
#include "tests/modules/ModuleTestFixture.h"

#include "foundation/FNumber.h"
#include "tests/modules/TestPipe.h"

#include <functional>

namespace {

// What the callbacks below saw.
struct Calls {
    // The two "other" callbacks leave this alone, so an unchanged count next to a changed name
    // shows that a replacement callback ran.
    int count = 0;
    std::string name;
    ModuleTimer timer = nullptr;
    void* userData = nullptr;
    // What the counting callbacks hand back to the caller. Zero means success; a test sets a
    // nonzero value to make the next callback count as failed.
    int32_t result = 0;
    // Extra work to run inside the timer callback, after the call was recorded; empty unless a
    // test sets it.
    std::function<void()> during;
};
// Global because the services take plain function pointers, which cannot carry a test's state.
// SetUp replaces it before each test.
Calls gCalls;

int32_t timerCallback(ModuleTimer timer, void* userData) {
    ++gCalls.count;
    gCalls.timer = timer;
    gCalls.userData = userData;
    if (gCalls.during) {
        gCalls.during();
    }
    return gCalls.result;
}

int32_t notificationCallback(const char* name, void* userData) {
    ++gCalls.count;
    gCalls.name = name;
    gCalls.userData = userData;
    return gCalls.result;
}

// Stands apart from notificationCallback by its "other " prefix and by not counting, so a test can
// tell which of the two was called.
int32_t otherNotificationCallback(const char* name, void*) {
    gCalls.name = std::string("other ") + name;
    return 0;
}

int32_t fdCallback(int32_t fd, void* userData) {
    ++gCalls.count;
    gCalls.name = "fd " + std::to_string(fd);
    gCalls.userData = userData;
    return gCalls.result;
}

int32_t otherFdCallback(int32_t, void*) {
    gCalls.name = "other";
    return 0;
}

// SetUp does not reset this text, so a test that installs the sink has to clear it first.
std::string gSinkLines;
// Adds no line break of its own: the breaks in gSinkLines come from the logged formats. A line
// longer than 511 characters is cut to fit the buffer.
int32_t sink(int32_t zero, const char* logName, const char* format, va_list arguments) {
    char line[512];
    std::vsnprintf(line, sizeof line, format, arguments);
    gSinkLines += std::to_string(zero) + " " + logName + ": " + line;
    return 0;
}

// Loads the alpha test module for each test and takes over the handle and service table that the
// module published in its control block. Tests then call the services as the module would, with
// callbacks that live in the test program, and use settle() or advance() to let queued work and
// timers happen.
class ModuleServicesTest : public ModuleFixture {
protected:
    void SetUp() override {
        ModuleFixture::SetUp();
        // Also drops a function left in `during` by an earlier test, whose captured locals no
        // longer exist.
        gCalls = Calls();
        module = load(TESTMOD_ALPHA);
        ASSERT_NE(module, nullptr);
        // Has to follow load(), because control() only finds a library that is already in the
        // process. It also takes a reference to the library, which keeps the block readable after
        // the module is removed.
        block = control(TESTMOD_ALPHA);
        ASSERT_NE(block, nullptr);
        services = block->services;
        handle = block->handle;
    }

    // Takes no handle, so it can be asked even after a call that was refused for its handle.
    // moduleError() instead reads the text stored on the alpha module itself.
    std::string lastError() { return services.last_error(); }
    std::string moduleError() { return textOf(module->errorText()); }

    // Not used any more once a test has passed it to removeModule(); what follows the removal is
    // checked through the handle, the loop or the globals.
    FLoadModule* module = nullptr;
    TestModuleControl* block = nullptr;
    ModuleServices services{};
    ModuleHandle handle = nullptr;
};

TEST_F(ModuleServicesTest, EveryServiceRefusesAHandleOfNoLoadedModule) {
    ModuleTimer timer = services.create_timer(handle, timerCallback);
    // Starts at a value other than 0, so the get_arguments case passes only if the refused call
    // itself writes the 0.
    int32_t count = 99;
    // Each entry pairs a service name, used for the failure trace, with a check that is true when
    // the call was refused: -10 from services that return a code, null from those that return a
    // pointer.
    const std::pair<const char*, std::function<bool(ModuleHandle)>> cases[] = {
        {"set_log_callback", [&](ModuleHandle h) { return services.set_log_callback(h, sink) == -10; }},
        {"clear_log_callback", [&](ModuleHandle h) { return services.clear_log_callback(h) == -10; }},
        {"report_state", [&](ModuleHandle h) { return services.report_state(h, MODULE_STARTED) == -10; }},
        {"get_config_value",
         [&](ModuleHandle h) { return services.get_config_value(h, "debugLevel") == nullptr; }},
        {"get_arguments",
         [&](ModuleHandle h) { return services.get_arguments(h, &count) == nullptr && count == 0; }},
        {"create_timer", [&](ModuleHandle h) { return services.create_timer(h, timerCallback) == nullptr; }},
        {"start_timer", [&](ModuleHandle h) { return services.start_timer(h, timer, 1, nullptr) == -10; }},
        {"stop_timer", [&](ModuleHandle h) { return services.stop_timer(h, timer) == -10; }},
        {"destroy_timer", [&](ModuleHandle h) { return services.destroy_timer(h, timer) == -10; }},
        {"add_fd_for_read",
         [&](ModuleHandle h) { return services.add_fd_for_read(h, 0, nullptr, nullptr) == -10; }},
        {"add_fd_for_write",
         [&](ModuleHandle h) { return services.add_fd_for_write(h, 0, nullptr, nullptr) == -10; }},
        {"remove_fd", [&](ModuleHandle h) { return services.remove_fd(h, 0) == -10; }},
        {"add_notification_observer",
         [&](ModuleHandle h) {
             return services.add_notification_observer(h, "X", notificationCallback) == -10;
         }},
        {"remove_notification_observer",
         [&](ModuleHandle h) { return services.remove_notification_observer(h, "X") == -10; }},
        {"post_notification",
         [&](ModuleHandle h) { return services.post_notification(h, "X", nullptr) == -10; }},
        {"request_stop", [&](ModuleHandle h) { return services.request_stop(h) == -10; }},
        {"get_status", [&](ModuleHandle h) { return services.get_status(h) == nullptr; }},
    };
    // A non-null value that differs from the real handle, to show that a handle has to be
    // recognised and not merely be present.
    auto bogus = reinterpret_cast<ModuleHandle>(reinterpret_cast<std::uintptr_t>(handle) + 1000);
    for (ModuleHandle invalid : {static_cast<ModuleHandle>(nullptr), bogus}) {
        for (const auto& [name, refused] : cases) {
            SCOPED_TRACE(name);
            // Overwrites the message before each call. Without this, "Invalid handle" left by the
            // previous case would hide a service that sets no message.
            handler->setLastError("something else");
            EXPECT_TRUE(refused(invalid));
            EXPECT_EQ(lastError(), "Invalid handle");
        }
    }
    // Gives anything a refused call might have queued the chance to take effect, so the two checks
    // below would notice a stop request or a state change.
    settle();
    EXPECT_EQ(gStopRequested, 0);
    EXPECT_EQ(module->state(), FLoadModule::STATE_INITIALIZED);
}

TEST_F(ModuleServicesTest, ReportedStatesTakeEffectWhenDelivered) {
    for (int32_t invalid : {-1, 0, 6}) {
        EXPECT_EQ(services.report_state(handle, invalid), -11);
        EXPECT_EQ(lastError(), "Invalid state");
    }
    // Accepting the report only queues it: the state still reads INITIALIZED right after the call
    // and changes once settle() has delivered it.
    EXPECT_EQ(services.report_state(handle, MODULE_PENDING), 0);
    EXPECT_EQ(module->state(), FLoadModule::STATE_INITIALIZED);
    settle();
    EXPECT_EQ(module->state(), FLoadModule::STATE_PENDING);
}

TEST_F(ModuleServicesTest, TimerExpiresOncePerStart) {
    int data = 0;
    ModuleTimer timer = services.create_timer(handle, timerCallback);
    ASSERT_NE(timer, nullptr);
    ASSERT_EQ(services.start_timer(handle, timer, 2, &data), 0);
    // The delay is in seconds on the fixture's clock. At 1.9 s the 2 s timer is not yet due; the
    // next step brings the clock to 2.1 s and it expires.
    advance(1.9);
    EXPECT_EQ(gCalls.count, 0);
    advance(0.2);
    EXPECT_EQ(gCalls.count, 1);
    EXPECT_EQ(gCalls.timer, timer);
    EXPECT_EQ(gCalls.userData, &data);
    // Five more delays' worth of time without a second call shows that the timer does not repeat
    // by itself.
    advance(10);
    EXPECT_EQ(gCalls.count, 1);
    // The same timer can be started again after it expired, and the callback gets the user data of
    // this start, not of the first.
    ASSERT_EQ(services.start_timer(handle, timer, 1, nullptr), 0);
    advance(1.1);
    EXPECT_EQ(gCalls.count, 2);
    EXPECT_EQ(gCalls.userData, nullptr);
}

TEST_F(ModuleServicesTest, StoppedTimerStaysQuietUntilStartedAgain) {
    ModuleTimer timer = services.create_timer(handle, timerCallback);
    ASSERT_EQ(services.start_timer(handle, timer, 2, nullptr), 0);
    advance(1);
    EXPECT_EQ(services.stop_timer(handle, timer), 0);
    // Moves the clock to 6 s, well past the original deadline of 2 s, so a stop that did not hold
    // would show up as a call.
    advance(5);
    EXPECT_EQ(gCalls.count, 0);
    ASSERT_EQ(services.start_timer(handle, timer, 2, nullptr), 0);
    // The restart counts its full 2 s from the new start; the second that passed before the stop
    // is not credited.
    advance(2.1);
    EXPECT_EQ(gCalls.count, 1);
}

TEST_F(ModuleServicesTest, TimerServicesRefuseTimersThatAreNotTheModules) {
    ModuleTimer timer = services.create_timer(handle, timerCallback);
    // The timer is valid here and only the delay is refused. The returned code is -13 while the
    // recorded text begins with (-12), so both are pinned down separately.
    EXPECT_EQ(services.start_timer(handle, timer, 0, nullptr), -13);
    EXPECT_EQ(lastError(), std::string("(-12)Invalid timer delay : 0 in ") + TESTMOD_ALPHA);

    ASSERT_NE(load(TESTMOD_BETA), nullptr);
    TestModuleControl* beta = control(TESTMOD_BETA);
    ModuleTimer foreign = beta->services.create_timer(beta->handle, timerCallback);
    // Destroyed after the foreign timer was created, so `timer` is now a stale value that cannot
    // have been handed out again as `foreign`.
    ASSERT_EQ(services.destroy_timer(handle, timer), 0);
    const std::pair<const char*, std::function<int32_t(ModuleTimer)>> cases[] = {
        {"start", [&](ModuleTimer t) { return services.start_timer(handle, t, 1, nullptr); }},
        {"stop", [&](ModuleTimer t) { return services.stop_timer(handle, t); }},
        {"destroy", [&](ModuleTimer t) { return services.destroy_timer(handle, t); }},
    };
    // Three ways not to own a timer: it was destroyed, it belongs to the beta module, or it is
    // null. All must give the same code and text, with the attempted action named in the text.
    for (ModuleTimer refused : {timer, foreign, static_cast<ModuleTimer>(nullptr)}) {
        for (const auto& [action, call] : cases) {
            SCOPED_TRACE(action);
            EXPECT_EQ(call(refused), -13);
            EXPECT_EQ(lastError(),
                      std::string("(-13)Invalid timer : ") + action + " timer in " + TESTMOD_ALPHA);
            EXPECT_EQ(module->errorCode(), -13);
        }
    }
    // The other module's timer still works for its owner.
    ASSERT_EQ(beta->services.start_timer(beta->handle, foreign, 1, nullptr), 0);
    advance(1.1);
    // Exactly one call: the refused attempts through alpha's handle started nothing, and the
    // refused destroy left beta's timer intact.
    EXPECT_EQ(gCalls.count, 1);
}

TEST_F(ModuleServicesTest, FailingTimerCallbackIsRecordedAndTimerMayBeDestroyedInside) {
    // The test module reads this variable when it is asked, and the text ends up in parentheses
    // after the recorded error. Tests that leave it unset expect "(no error msg from module)"
    // there.
    setEnv("TESTMOD_ERROR_TEXT", "timer broke");
    ModuleTimer timer = services.create_timer(handle, timerCallback);
    gCalls.result = 1;
    // Destroys the timer while its own callback is still running. The failing result is returned
    // afterwards, so the error has to be recorded without relying on the timer still existing.
    gCalls.during = [&] { EXPECT_EQ(services.destroy_timer(handle, timer), 0); };
    ASSERT_EQ(services.start_timer(handle, timer, 1, nullptr), 0);
    advance(1.1);
    EXPECT_EQ(gCalls.count, 1);
    EXPECT_EQ(moduleError(), std::string("(-16)Error on calling hook : callback timer in ") + TESTMOD_ALPHA +
                                 " (timer broke)");
    // The timer is already unknown to the module, which confirms that the destroy inside the
    // callback took effect.
    EXPECT_EQ(services.stop_timer(handle, timer), -13);
}

TEST_F(ModuleServicesTest, ObservedNotificationsCallBackWithTheirUserData) {
    int data = 0;
    ASSERT_EQ(services.add_notification_observer(handle, "LinkUp", notificationCallback), 0);
    ASSERT_EQ(services.post_notification(handle, "LinkUp", &data), 0);
    // A notification posted through the service is queued, so nothing arrives before settle().
    EXPECT_EQ(gCalls.count, 0);
    settle();
    EXPECT_EQ(gCalls.count, 1);
    EXPECT_EQ(gCalls.name, "LinkUp");
    EXPECT_EQ(gCalls.userData, &data);

    // Posted by the frame without user data.
    FNotificationCenter::defaultCenter()->postNotificationName(str("LinkUp"), nullptr);
    // Posting straight to the notification center calls the observers before it returns, so no
    // settle() is needed here.
    EXPECT_EQ(gCalls.count, 2);
    EXPECT_EQ(gCalls.userData, nullptr);

    // Observing the name again replaces the callback.
    ASSERT_EQ(services.add_notification_observer(handle, "LinkUp", otherNotificationCallback), 0);
    FNotificationCenter::defaultCenter()->postNotificationName(str("LinkUp"), nullptr);
    // The replaced callback would have raised the count to 3; the new one changes only the name.
    EXPECT_EQ(gCalls.count, 2);
    EXPECT_EQ(gCalls.name, "other LinkUp");

    ASSERT_EQ(services.remove_notification_observer(handle, "LinkUp"), 0);
    FNotificationCenter::defaultCenter()->postNotificationName(str("LinkUp"), nullptr);
    EXPECT_EQ(gCalls.name, "other LinkUp");
}

TEST_F(ModuleServicesTest, NotificationServicesRefuseMissingMarkers) {
    // The text of each entry is both the trace label and the action expected in the error message.
    // A name that was never observed is refused just like a null one when removing.
    const std::pair<std::string, std::function<int32_t()>> cases[] = {
        {"add notification observer",
         [&] { return services.add_notification_observer(handle, nullptr, notificationCallback); }},
        {"remove notification observer",
         [&] { return services.remove_notification_observer(handle, nullptr); }},
        {"remove notification observer",
         [&] { return services.remove_notification_observer(handle, "Never"); }},
        {"post notification", [&] { return services.post_notification(handle, nullptr, nullptr); }},
    };
    for (const auto& [action, call] : cases) {
        SCOPED_TRACE(action);
        EXPECT_EQ(call(), -40);
        EXPECT_EQ(lastError(), "(-40)Invalid marker : " + action + " in " + TESTMOD_ALPHA);
    }
}

// A module may observe this name, and the call succeeds, but the shutdown is turned into a stop
// request and never reaches the callback.
TEST_F(ModuleServicesTest, ServerShutdownStopsTheLoopInsteadOfCallingBack) {
    ASSERT_EQ(services.add_notification_observer(handle, "ServerShutdown", notificationCallback), 0);
    application->requestShutdown();
    settle();
    EXPECT_EQ(gCalls.count, 0);
    EXPECT_EQ(gStopRequested, 1);
}

TEST_F(ModuleServicesTest, FailingNotificationCallbackIsRecorded) {
    ASSERT_EQ(services.add_notification_observer(handle, "Tick", notificationCallback), 0);
    gCalls.result = 2;
    FNotificationCenter::defaultCenter()->postNotificationName(str("Tick"), nullptr);
    // The nonzero result is enough to record the error; the value 2 itself does not appear in the
    // text. Delivery was immediate, so the error can be read at once.
    EXPECT_EQ(moduleError(), std::string("(-46)Error on calling hook : callback notification in ") +
                                 TESTMOD_ALPHA + " (no error msg from module)");
}

TEST_F(ModuleServicesTest, RemovedModuleIsNeverCalledBack) {
    ModuleTimer timer = services.create_timer(handle, timerCallback);
    ASSERT_EQ(services.start_timer(handle, timer, 1, nullptr), 0);
    ASSERT_EQ(services.add_notification_observer(handle, "Tick", notificationCallback), 0);
    ASSERT_EQ(services.post_notification(handle, "Tick", nullptr), 0);
    // At this point a running timer, an observer and a queued notification are all outstanding.
    // The 2 s step below passes the timer's deadline and also delivers the queue, so either could
    // reach the callback if removal left it registered.
    handler->removeModule(module);
    advance(2);
    EXPECT_EQ(gCalls.count, 0);
    // The handle value is kept by the test, but it no longer names a loaded module and is refused
    // like any unknown one.
    EXPECT_EQ(services.report_state(handle, MODULE_STARTED), -10);
}

TEST_F(ModuleServicesTest, ConfigValuesComeFromTheFileThenFromTheSettings) {
    gConfig->setValueForKey(str("ServerPort"), str("2555"));
    gSettings->setObjectForKey(FNumber::numberWithInt(25000), str("writeBufferCapacity"));
    gSettings->setObjectForKey(str("Dravel"), str("serviceName"));
    // "serverport" finds the value stored as "ServerPort", so the configuration lookup ignores
    // case. The second key shows that a number in the settings is answered as text: 25000 becomes
    // "25000".
    const std::pair<const char*, const char*> found[] = {
        {"serverport", "2555"}, {"writeBufferCapacity", "25000"}, {"serviceName", "Dravel"}};
    for (const auto& [key, value] : found) {
        const char* answer = services.get_config_value(handle, key);
        ASSERT_NE(answer, nullptr) << key;
        EXPECT_STREQ(answer, value);
    }
    // Settings are matched exactly.
    EXPECT_EQ(services.get_config_value(handle, "servicename"), nullptr);
    // The fixture creates gConfig without naming a file, which is why the message shows <null> in
    // place of a path.
    EXPECT_EQ(lastError(), "Key servicename not found in configuration file <null>");
}

TEST_F(ModuleServicesTest, ArgumentsAreTheRegisteredCommandLine) {
    // Writable arrays because argv holds char pointers, and static so that the pointers given to
    // registerProgram stay valid after the test body ends.
    static char program[] = "/opt/telelink/dravel";
    static char flag[] = "-c";
    static char file[] = "site.conf";
    static char* argv[] = {program, flag, file, nullptr};
    registerProgram(3, argv, "Dravel", "Dravel link", "");
    int32_t count = 0;
    const char* const* arguments = services.get_arguments(handle, &count);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(arguments[0], program);
    EXPECT_STREQ(arguments[1], flag);
    EXPECT_STREQ(arguments[2], file);
    EXPECT_EQ(arguments[3], nullptr);
    // Asking again returns the same list, so a module may hold on to the pointer between calls.
    EXPECT_EQ(services.get_arguments(handle, &count), arguments);
}

TEST_F(ModuleServicesTest, StatusIsAListOfKeyValueTextsOrNone) {
    // The fixture's application starts without entries, and an empty status is answered with null
    // and not with an empty list.
    EXPECT_EQ(services.get_status(handle), nullptr);
    application->entries = {{"LinkStatus", "LinkUp"}, {"Peer", "127.0.0.1"}};
    // The list is flat: names and values alternate and a null ends it. Two entries therefore fill
    // indexes 0 to 3 and put the null at 4.
    const char* const* status = services.get_status(handle);
    ASSERT_NE(status, nullptr);
    EXPECT_STREQ(status[0], "LinkStatus");
    EXPECT_STREQ(status[1], "LinkUp");
    EXPECT_STREQ(status[2], "Peer");
    EXPECT_STREQ(status[3], "127.0.0.1");
    EXPECT_EQ(status[4], nullptr);
}

TEST_F(ModuleServicesTest, RequestStopRunsTheNormalShutdown) {
    // Starts observing in its constructor, so it must exist before the stop is requested.
    FRef<NotificationRecorder> shutdown(new NotificationRecorder("ServerShutdown"));
    EXPECT_EQ(services.request_stop(handle), 0);
    // The stop flag is set by the call itself, while the shutdown notification is only looked for
    // after settle().
    EXPECT_EQ(gStopRequested, 1);
    settle();
    EXPECT_EQ(shutdown->received.size(), 1u);
}

TEST_F(ModuleServicesTest, LogSinkTakesEveryLineUntilClearedOrItsModuleGoes) {
    gSinkLines.clear();
    // Takes the place of the fixture's captureLine, so from here on log lines reach gSinkLines and
    // no longer sLog.
    ASSERT_EQ(services.set_log_callback(handle, sink), 0);
    gLog->log("line %d\n", 7);
    gSysLog->logRaw("(WRN0001)sys\n");
    // Both logs go to the one sink, and each line arrives with 0 and the log name "Unknown" in
    // front of it.
    EXPECT_EQ(gSinkLines, "0 Unknown: line 7\n0 Unknown: (WRN0001)sys\n");
    ASSERT_EQ(services.clear_log_callback(handle), 0);
    // Clearing leaves no sink at all; the fixture's captureLine does not come back.
    EXPECT_EQ(gLogCallback, nullptr);

    ASSERT_EQ(services.set_log_callback(handle, sink), 0);
    // Removal has to drop the sink too, since a callback of an unloaded module would point at code
    // that is gone.
    handler->removeModule(module);
    EXPECT_EQ(gLogCallback, nullptr);
}

TEST_F(ModuleServicesTest, DescriptorServicesRefuseWhatTheyCannotWatch) {
    const std::pair<std::string, std::function<int32_t()>> cases[] = {
        {"add_fd_for_read fd -1", [&] { return services.add_fd_for_read(handle, -1, fdCallback, nullptr); }},
        {"add_fd_for_write fd -1",
         [&] { return services.add_fd_for_write(handle, -1, fdCallback, nullptr); }},
        {"remove fd 5", [&] { return services.remove_fd(handle, 5); }},
    };
    for (const auto& [action, call] : cases) {
        EXPECT_EQ(call(), -33) << action;
        EXPECT_EQ(lastError(), "(-33)Invalid file descriptor : " + action + " in " + TESTMOD_ALPHA);
    }
    EXPECT_EQ(moduleWatchers(), 0u);
}

TEST_F(ModuleServicesTest, WatchedDescriptorCallsTheLatestCallbackOncePerRequest) {
    Pipe pipe;
    int first = 1;
    int second = 2;
    ASSERT_EQ(services.add_fd_for_read(handle, pipe.readEnd, otherFdCallback, &first), 0);
    ASSERT_EQ(services.add_fd_for_read(handle, pipe.readEnd, fdCallback, &second), 0);
    pipe.send("x");
    settle();
    // Only the second registration is called, once: interest is one-shot.
    EXPECT_EQ(gCalls.count, 1);
    EXPECT_EQ(gCalls.name, "fd " + std::to_string(pipe.readEnd));
    EXPECT_EQ(gCalls.userData, &second);

    // A failing callback is recorded; the watch can be asked for again.
    gCalls.result = 3;
    ASSERT_EQ(services.add_fd_for_read(handle, pipe.readEnd, fdCallback, &second), 0);
    settle();
    EXPECT_EQ(gCalls.count, 2);
    EXPECT_EQ(moduleError(), std::string("(-26)Error on calling hook : callback socket in ") + TESTMOD_ALPHA +
                                 " (no error msg from module)");

    // Once removed, the descriptor is never reported again and the loop lets go of its handle.
    ASSERT_EQ(services.add_fd_for_read(handle, pipe.readEnd, fdCallback, &second), 0);
    ASSERT_EQ(services.remove_fd(handle, pipe.readEnd), 0);
    settle();
    EXPECT_EQ(gCalls.count, 2);
    EXPECT_EQ(moduleWatchers(), 0u);
    EXPECT_EQ(services.remove_fd(handle, pipe.readEnd), -33);
    // The module still owns the descriptor: it was not closed.
    EXPECT_TRUE(isOpenDescriptor(pipe.readEnd));
}

TEST_F(ModuleServicesTest, ModuleWatchesItsOwnPipeEndToEnd) {
    setEnv("TESTMOD_WATCH_PIPE", "1");
    ASSERT_EQ(handler->startModule(module, "start failed %s\n"), 0);
    ASSERT_GE(block->pipeRead, 0);
    settle();
    // The empty pipe is writable once (asked once) and not readable.
    EXPECT_EQ(block->writeCalls, 1);
    EXPECT_EQ(block->readCalls, 0);

    ASSERT_TRUE(sendThroughPipe(block->pipeWrite, block->pipeRead, "hello"));
    settle();
    ASSERT_TRUE(sendThroughPipe(block->pipeWrite, block->pipeRead, " again"));
    settle();
    // Every report the module asked for again from inside its callback arrived.
    EXPECT_EQ(block->readCalls, 2);
    EXPECT_EQ(std::string(block->received, static_cast<std::size_t>(block->receivedLength)), "hello again");
    EXPECT_EQ(block->writeCalls, 1);
    EXPECT_EQ(block->userDataMismatches, 0);

    // Stopping removes both watches: the loop drops the handles and calls nothing more.
    handler->stopAll();
    settle();
    EXPECT_EQ(block->pipeRead, -1);
    EXPECT_EQ(moduleWatchers(), 0u);
    EXPECT_EQ(block->readCalls, 2);
}

TEST_F(ModuleServicesTest, RemovedModuleStopsWatchingItsDescriptors) {
    Pipe pipe;
    ASSERT_EQ(services.add_fd_for_read(handle, pipe.readEnd, fdCallback, nullptr), 0);
    handler->removeModule(module);
    pipe.send("x");
    settle();
    EXPECT_EQ(gCalls.count, 0);
    EXPECT_EQ(moduleWatchers(), 0u);
}

TEST_F(ModuleServicesTest, ConfigurationFromAModuleRunsTheConfigurationStepsAgain) {
    // The user data of this notification is a flat, null-ended list of keys and values. The first
    // pair is wrapped in double quotes, which are stripped: "debugLevel" is found below with the
    // plain value 4. The second pair has none and is accepted as it is.
    const char* pairs[] = {"\"debugLevel\"", "\"4\"", "logDir", "/nonexistent/telelink-logs", nullptr};
    ASSERT_EQ(services.post_notification(handle, "ConfigurationAvailable", pairs), 0);
    settle();
    EXPECT_EQ(textOf(gConfig->valueForKey("debugLevel")), "4");
    // The settings hold the value as a number while gConfig keeps the text, which shows that the
    // configuration was applied again and not just stored.
    auto* level = dynamic_cast<FNumber*>(gSettings->objectForCStringKey("debugLevel"));
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(level->intValue(), 4);
    // The directory does not exist, so applying logDir logs this complaint, which the fixture's
    // captureLine has collected in sLog.
    EXPECT_NE(sLog.find("(ASSERTION FAILED) Invalid logDir /nonexistent/telelink-logs , setting to bindir"),
              std::string::npos)
        << sLog;
}

} // namespace
