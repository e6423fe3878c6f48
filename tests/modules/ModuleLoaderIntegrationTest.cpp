// The module loader with real shared libraries: loading, hooks, states, time-outs and stopping.
#include "tests/modules/ModuleTestFixture.h"

#include "foundation/FNumber.h"
#include "modules/ModuleServices.h"

namespace {

class ModuleLoaderTest : public ModuleFixture {
protected:
    std::string lastError() { return textOf(handler->lastError()); }
    std::uint32_t moduleCount() { return handler->modules()->count(); }

    // Makes the level-1 lines of gLog visible.
    void traceAtLevel(int level) {
        // The level has to be in the settings before the new log is made from them.
        gSettings->setObjectForKey(FNumber::numberWithInt(level), str("debugLevel"));
        gLog->release();
        gLog = new FLog(gSettings);
    }
};

struct LoadFailure {
    const char* path;
    const char* errorText; // with the module path in place of %s
    bool withSystemCode;
};

TEST_F(ModuleLoaderTest, LastErrorBeforeAnyFailure) {
    // Asked through the service table that modules use. Before a failure it gives a fixed text
    // instead of null or an empty string.
    EXPECT_STREQ(moduleServices().last_error(), "No error");
}

// Neither library gets as far as a listed module: the first one opens but lacks a hook, the second
// can't be opened at all. The result must be the same for both: null from load, no module in the
// list and no library left open.
TEST_F(ModuleLoaderTest, RefusedLibrariesLeaveNothingLoaded) {
    const LoadFailure cases[] = {
        {TESTMOD_INCOMPLETE, "(-2)Hook not found within Loadable Module : mod_last_error in %s (", true},
        {"/nonexistent/testmod_missing.so", "(-1)Loadable Module could not be opened : %s (", true},
    };
    for (const LoadFailure& failure : cases) {
        SCOPED_TRACE(failure.path);
        sLog.clear();
        EXPECT_EQ(load(failure.path), nullptr);
        drain();
        char expected[512];
        std::snprintf(expected, sizeof expected, failure.errorText, failure.path);
        // Searching from position 0 backwards can match at the start alone, so this means "begins
        // with". The text in brackets after the prefix isn't fixed here, so just its closing
        // bracket is checked.
        EXPECT_EQ(lastError().rfind(expected, 0), 0u) << lastError();
        EXPECT_EQ(lastError().back(), ')');
        EXPECT_NE(sLog.find("(ASSERTION FAILED)FLoadModuleHandler::start: modInit failed (" + lastError() +
                            "). Module removed.\n"),
                  std::string::npos)
            << sLog;
        EXPECT_EQ(moduleCount(), 0u);
        EXPECT_FALSE(isLoaded(failure.path));
    }
}

TEST_F(ModuleLoaderTest, FailingInitIsReportedWithTheModulesOwnTextOrAStandIn) {
    // The left text is what the module is told to give as its error, the right one what must
    // appear in the message. Null leaves the module without a text, and the loader then puts in
    // its own.
    const std::pair<const char*, const char*> cases[] = {{"bad setting", "bad setting"},
                                                         {nullptr, "no error msg from module"}};
    for (const auto& [moduleText, shownText] : cases) {
        SCOPED_TRACE(shownText);
        setEnv("TESTMOD_INIT_RESULT", "1");
        if (moduleText != nullptr) {
            setEnv("TESTMOD_ERROR_TEXT", moduleText);
        } else {
            // The environment outlives a row, so the text set by the row before has to be taken
            // away.
            unsetEnv("TESTMOD_ERROR_TEXT");
        }
        EXPECT_EQ(load(TESTMOD_ALPHA), nullptr);
        drain();
        // No system text takes part in this message, so it can be compared in full, unlike that of
        // a library that fails to open.
        EXPECT_EQ(lastError(), std::string("(-3)Error on calling hook : mod_init in ") + TESTMOD_ALPHA +
                                   " (" + shownText + ")");
        EXPECT_EQ(moduleCount(), 0u);
        EXPECT_FALSE(isLoaded(TESTMOD_ALPHA));
    }
}

// Follows one module from start to removal. The state is looked at before and after each settle,
// because reports take effect when the loop runs and not inside the call that caused them.
TEST_F(ModuleLoaderTest, ModuleRunsThroughItsWholeLifeAndEndsTheLoop) {
    setEnv("TESTMOD_START_SECONDS", "5");
    setEnv("TESTMOD_STOP_SECONDS", "5");
    FRef<NotificationRecorder> started(new NotificationRecorder("LoadableModulesStarted"));
    gSettings->setObjectForKey(str(TESTMOD_ALPHA), str("loadModules"));
    handler->start();
    ASSERT_EQ(moduleCount(), 1u);
    auto* module = static_cast<FLoadModule*>(handler->modules()->objectAtIndex(0));
    // The start hook has been called, but its report still waits in the loop, so the module counts
    // as starting.
    EXPECT_EQ(module->state(), FLoadModule::STATE_START_PENDING);
    settle();
    // The report arrives through the loop and cancels the time-out.
    EXPECT_EQ(module->state(), FLoadModule::STATE_STARTED);
    EXPECT_EQ(started->received.size(), 1u);
    // Goes past the 5 seconds allowed for the start. The error code stays 0, which shows that the
    // time-out did not fire later.
    advance(6);
    EXPECT_EQ(module->errorCode(), 0);

    handler->stopAll();
    // stopAll begins the stop and returns. Removal, and the signal that ends the program's loop,
    // follow once the module's own report has been handled.
    EXPECT_EQ(module->state(), FLoadModule::STATE_STOP_PENDING);
    EXPECT_EQ(gModulesStopped, 0);
    // Fetched while the module is still in the list; the counters are read after its removal but
    // before the libraries are released.
    TestModuleControl* block = control(TESTMOD_ALPHA);
    ASSERT_NE(block, nullptr);
    settle();
    EXPECT_EQ(block->stopCalls, 1);
    EXPECT_EQ(block->shutdownCalls, 1);
    EXPECT_EQ(moduleCount(), 0u);
    EXPECT_EQ(gModulesStopped, 1);
    releaseLibraries();
    EXPECT_FALSE(isLoaded(TESTMOD_ALPHA));
}

// A start time-out is a report and not a change of state: the module stays START_PENDING. A later
// stop then drops it without calling stop or shutdown.
TEST_F(ModuleLoaderTest, StartTimeoutLeavesTheModulePendingAndShutdownSkipsItsHooks) {
    traceAtLevel(1);
    setEnv("TESTMOD_START_SECONDS", "5");
    setEnv("TESTMOD_START_REPORT", "0");
    FRef<NotificationRecorder> timeouts(new NotificationRecorder("ModuleStartTimeout"));
    FLoadModule* module = load(TESTMOD_ALPHA);
    ASSERT_NE(module, nullptr);
    ASSERT_EQ(handler->startModule(module, "%s"), 0);
    // 4.9 and then 0.2 more make 5.1 seconds, so the two checks lie on either side of the 5 second
    // limit.
    advance(4.9);
    EXPECT_TRUE(timeouts->received.empty());
    advance(0.2);
    ASSERT_EQ(timeouts->received.size(), 1u);
    EXPECT_EQ(timeouts->received[0]->object(), module);
    std::string expected =
        std::string("(-4)Timeout for Loadable Module during startup (5 sec): ") + TESTMOD_ALPHA;
    // The same text is kept in the module and in the handler, where it is the latest error.
    EXPECT_EQ(textOf(module->errorText()), expected);
    EXPECT_EQ(lastError(), expected);
    EXPECT_NE(sLog.find("(ASSERTION FAILED) FLoadModuleHandler::moduleStartTimeout " + expected + "\n"),
              std::string::npos)
        << sLog;
    EXPECT_EQ(module->state(), FLoadModule::STATE_START_PENDING);
    // A time-out fires once.
    advance(10);
    EXPECT_EQ(timeouts->received.size(), 1u);

    TestModuleControl* block = control(TESTMOD_ALPHA);
    // The module leaves the list during this call, before the loop runs again.
    handler->stopAll();
    EXPECT_EQ(block->stopCalls, 0);
    EXPECT_EQ(block->shutdownCalls, 0);
    EXPECT_EQ(moduleCount(), 0u);
    settle();
    EXPECT_EQ(gModulesStopped, 1);
}

// Two limits are at work: the module's own 3 seconds, after which the delay is reported, and
// kStopLimitSeconds for the stop as a whole, after which the loader stops waiting.
TEST_F(ModuleLoaderTest, ModuleThatNeverReportsStoppedIsGivenUpAfterTheLimit) {
    traceAtLevel(1);
    setEnv("TESTMOD_STOP_SECONDS", "3");
    setEnv("TESTMOD_STOP_REPORT", "0");
    FRef<NotificationRecorder> timeouts(new NotificationRecorder("ModuleStopTimeout"));
    gSettings->setObjectForKey(str(TESTMOD_ALPHA), str("loadModules"));
    handler->start();
    settle();
    handler->stopAll();
    advance(3.1);
    ASSERT_EQ(timeouts->received.size(), 1u);
    std::string expected =
        std::string("(-4)Timeout for Loadable Module during stop (3 sec): ") + TESTMOD_ALPHA;
    EXPECT_EQ(lastError(), expected);
    EXPECT_NE(sLog.find("(ASSERTION FAILED) FLoadModuleHandler::moduleStopTimeout " + expected + "\n"),
              std::string::npos)
        << sLog;
    // The module's time-out neither removes it nor ends the waiting.
    EXPECT_EQ(moduleCount(), 1u);
    EXPECT_EQ(gModulesStopped, 0);
    // A second stop request neither restarts the limit nor calls the module again.
    handler->stopAll();
    EXPECT_EQ(control(TESTMOD_ALPHA)->stopCalls, 1);
    // With the 3.1 seconds already gone this reaches 0.1 before the limit, and the next 0.2 goes
    // 0.1 beyond it. Had the second stopAll restarted the count, about 3 seconds would still be
    // missing then.
    advance(FLoadModuleHandler::kStopLimitSeconds - 3.2);
    EXPECT_EQ(gModulesStopped, 0);
    advance(0.2);
    EXPECT_EQ(gModulesStopped, 1);
}

// With nothing to wait for, the end is still announced, and just once, so code that waits for the
// notification doesn't hang.
TEST_F(ModuleLoaderTest, WithoutModulesStoppingEndsAtOnce) {
    FRef<NotificationRecorder> stopped(new NotificationRecorder("LoadableModulesStopped"));
    handler->start();
    handler->stopAll();
    settle();
    EXPECT_EQ(stopped->received.size(), 1u);
    EXPECT_EQ(gModulesStopped, 1);
}

TEST_F(ModuleLoaderTest, FailingStartRemovesOnlyThatModule) {
    // A variable that starts with a module's name applies to that module alone, so alpha's start
    // hook fails with 7 while beta starts normally.
    setEnv("testmod_alpha_START_RESULT", "7");
    setEnv("TESTMOD_ERROR_TEXT", "no line");
    // The setting takes several paths separated by semicolons.
    gSettings->setObjectForKey(FString::stringWithFormat("%s;%s", TESTMOD_ALPHA, TESTMOD_BETA),
                               str("loadModules"));
    handler->start();
    std::string error =
        std::string("(-3)Error on calling hook : mod_start in ") + TESTMOD_ALPHA + " (no line)";
    EXPECT_EQ(lastError(), error);
    EXPECT_NE(sLog.find("(ASSERTION FAILED)FLoadModuleHandler::start: modStart failed (" + error +
                        "). Module removed.\n"),
              std::string::npos);
    // The failed module is taken out during start, and beta moves up to index 0.
    ASSERT_EQ(moduleCount(), 1u);
    EXPECT_TRUE(static_cast<FLoadModule*>(handler->modules()->objectAtIndex(0))
                    ->name()
                    ->isEqualToCString(TESTMOD_BETA));
    drain();
    EXPECT_FALSE(isLoaded(TESTMOD_ALPHA));
}

// How stopping treats a module by the state it reported last.
struct StopCase {
    const char* name;
    int reported; // state reported before the stop; 0 leaves the module INITIALIZED
    // Variables set before loading, to make a hook fail or hold back a report.
    std::vector<std::pair<const char*, const char*>> environment;
    int stopCalls;
    int shutdownCalls;
    // True when the module is still listed and waited for after the loop has run, so the end has
    // not been signalled.
    bool stays;
    std::string line; // expected in gLog; empty for none
};

TEST_F(ModuleLoaderTest, StopTreatsEveryModuleByItsState) {
    const std::string hookError = std::string("(-3)Error on calling hook : ");
    // A module that isn't running gets shutdown without stop. A started one gets stop first, and
    // shutdown follows its report, or follows at once if the stop hook fails. A failing shutdown
    // doesn't keep the module in the list. A pending one is removed with neither hook called.
    const StopCase cases[] = {
        {"initialized", 0, {}, 0, 1, false, ""},
        {"stopped", MODULE_STOPPED, {}, 0, 1, false, ""},
        {"initialized, shutdown fails",
         0,
         {{"TESTMOD_SHUTDOWN_RESULT", "1"}, {"TESTMOD_ERROR_TEXT", "disk gone"}},
         0,
         1,
         false,
         "(ASSERTION FAILED)FLoadModuleHandler::stop: modShutdown failed (" + hookError + "mod_shutdown in " +
             TESTMOD_ALPHA + " (disk gone)). Module removed.\n"},
        {"started, waits for its report", MODULE_STARTED, {{"TESTMOD_STOP_REPORT", "0"}}, 1, 0, true, ""},
        {"started, stop fails",
         MODULE_STARTED,
         {{"TESTMOD_STOP_RESULT", "2"}},
         1,
         1,
         false,
         "(ASSERTION FAILED)FLoadModuleHandler::stop: modStop failed (" + hookError + "mod_stop in " +
             TESTMOD_ALPHA + " (no error msg from module)). Module removed.\n"},
        {"pending",
         MODULE_PENDING,
         {},
         0,
         0,
         false,
         "(ASSERTION FAILED)FLoadModuleHandler::stop: unexpected modState MODULE_PENDING\n"},
    };
    for (const StopCase& row : cases) {
        SCOPED_TRACE(row.name);
        // Clears what earlier rows have set, so a row depends on its own variables alone.
        for (const char* name : kEnvironment) {
            unsetEnv(name);
        }
        for (const auto& [name, value] : row.environment) {
            setEnv(name, value);
        }
        handler = FRef<FLoadModuleHandler>(new FLoadModuleHandler());
        gModulesStopped = 0;
        sLog.clear();
        // Loads without starting, which leaves the module INITIALIZED until a state is reported.
        ASSERT_NE(load(TESTMOD_ALPHA), nullptr);
        TestModuleControl* block = control(TESTMOD_ALPHA);
        if (row.reported != 0) {
            // Reports through the table and handle the module was given, just as the module would
            // itself, and lets the loop handle the report before the stop.
            ASSERT_EQ(block->services.report_state(block->handle, row.reported), 0);
            settle();
        }
        handler->stopAll();
        settle();
        EXPECT_EQ(block->stopCalls, row.stopCalls);
        EXPECT_EQ(block->shutdownCalls, row.shutdownCalls);
        EXPECT_EQ(moduleCount(), row.stays ? 1u : 0u);
        EXPECT_EQ(gModulesStopped, row.stays ? 0 : 1);
        if (!row.line.empty()) {
            EXPECT_NE(sLog.find(row.line), std::string::npos) << sLog;
        }
        // A fresh library for the next row.
        handler = FRef<FLoadModuleHandler>(new FLoadModuleHandler());
        drain();
        releaseLibraries();
        // Ends the whole table if the library is still open, because loading it again would then
        // not give a fresh copy and counts from this row could leak into the next.
        ASSERT_FALSE(isLoaded(TESTMOD_ALPHA));
    }
}

// Shutdown follows a STOPPED report when a stop has been asked for. Without that request the
// module stays loaded and listed, and its shutdown hook isn't called.
TEST_F(ModuleLoaderTest, StoppedReportOutsideShutdownOnlyChangesTheState) {
    FLoadModule* module = load(TESTMOD_ALPHA);
    ASSERT_NE(module, nullptr);
    TestModuleControl* block = control(TESTMOD_ALPHA);
    EXPECT_EQ(block->services.report_state(block->handle, MODULE_STOPPED), 0);
    settle();
    EXPECT_EQ(module->state(), FLoadModule::STATE_STOPPED);
    EXPECT_EQ(moduleCount(), 1u);
    EXPECT_EQ(block->shutdownCalls, 0);
}

TEST_F(ModuleLoaderTest, DescriptionsNameModuleAndState) {
    FLoadModule* module = load(TESTMOD_ALPHA);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(textOf(module->description()),
              std::string("Module ") + TESTMOD_ALPHA + ", state 0 (INITIALIZED)");
    // Just the beginning is checked, as the rest depends on the modules listed.
    EXPECT_EQ(textOf(handler->description()).rfind("Modules: ", 0), 0u);
    // Runs one step past both ends of the states: -1 has a name of its own, and 6 falls back to
    // UNKNOWN.
    const std::pair<int, const char*> names[] = {
        {-1, "NULL"},   {0, "INITIALIZED"},   {1, "STOPPED"}, {2, "STOP_PENDING"},
        {3, "STARTED"}, {4, "START_PENDING"}, {5, "PENDING"}, {6, "UNKNOWN"}};
    for (const auto& [state, name] : names) {
        EXPECT_STREQ(FLoadModule::stateName(state), name);
    }
}

TEST_F(ModuleLoaderTest, ModulesAreEqualByLoadedHandleOrName) {
    FLoadModule* alpha = load(TESTMOD_ALPHA);
    FLoadModule* beta = load(TESTMOD_BETA);
    ASSERT_NE(alpha, nullptr);
    ASSERT_NE(beta, nullptr);
    // Neither of these two is ever loaded, so equality with them can rest on the name alone.
    FRef<FLoadModule> sameName(new FLoadModule(str(TESTMOD_ALPHA)));
    FRef<FLoadModule> unnamed(new FLoadModule(nullptr));
    EXPECT_TRUE(alpha->isEqual(alpha));
    EXPECT_TRUE(alpha->isEqual(sameName.get()));
    EXPECT_TRUE(sameName->isEqual(alpha));
    EXPECT_FALSE(alpha->isEqual(beta));
    // A missing name matches nothing here, whichever side it is on, and must not crash the
    // comparison.
    EXPECT_FALSE(alpha->isEqual(unnamed.get()));
    EXPECT_FALSE(unnamed->isEqual(alpha));
    // A string with the module's name isn't equal to the module: the other object has to be a
    // module too.
    EXPECT_FALSE(alpha->isEqual(str(TESTMOD_ALPHA)));
}

} // namespace
