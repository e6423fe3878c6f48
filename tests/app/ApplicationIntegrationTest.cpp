// The application frame as a program sees it: the test program runs as a child process with
// real command lines, configuration files, signals and module libraries.
#include "tests/app/FrameProgramFixture.h"

#include <csignal>
#include <map>
#include <regex>

namespace {

using ApplicationTest = FrameProgramFixture;

// No configuration file is written here, so the settings checked are the built-in ones; logDir and
// binDir both fall back to the program's directory.
TEST_F(ApplicationTest, WithoutArgumentsOrDefaultFileEveryDefaultStays) {
    ASSERT_TRUE(startAndWait({})) << child.output();
    std::string defaultFile = dir + "Default.conf";
    EXPECT_TRUE(printed(
        ": Did not get Conf-File via command-line, looking in binpath for default : " + defaultFile + "\n"));
    EXPECT_TRUE(printed(": Did NOT find default Conf-File " + defaultFile + "; Using default values\n"));
    // The same message is expected a second time with its warning number. The plain search above
    // cannot match this line, because there ": " is followed directly by the text.
    EXPECT_TRUE(
        printed(": (WRN0030)Did NOT find default Conf-File " + defaultFile + "; Using default values\n"));
    // "<absent>" is the expected result for settings that have no default at all.
    const std::map<std::string, std::string> defaults = {{"logDir", dir},
                                                         {"binDir", dir},
                                                         {"errorLogFile", "Error.log"},
                                                         {"sysLogFile", "Sys.log"},
                                                         {"debugLevel", "0"},
                                                         {"logFileMaxSize", "100"},
                                                         {"logFileMaxBackups", "1"},
                                                         {"moduleTimeout", "15"},
                                                         {"writeBufferCapacity", "25000"},
                                                         {"loadModules", "<absent>"},
                                                         {"serviceName", "<absent>"}};
    for (const auto& [key, value] : defaults) {
        EXPECT_EQ(setting(key), value) << key;
    }
    // Both values change from build to build, so only their form is checked. The day may begin
    // with a blank, as a one-digit day is padded to two places.
    EXPECT_TRUE(
        std::regex_match(setting("data_of_creation"), std::regex("[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4}")));
    EXPECT_TRUE(std::regex_match(setting("time_of_creation"), std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2}")));
    child.stop();
    EXPECT_EQ(child.wait(), 0);
}

// The counterpart of the test above: the same start without arguments, but with a file in the
// place where the program looks by itself.
TEST_F(ApplicationTest, DefaultFileBesideTheProgramIsRead) {
    writeFile("Default.conf", "debugLevel 3\nwriteBufferCapacity 4096\n");
    ASSERT_TRUE(startAndWait({})) << child.output();
    EXPECT_TRUE(printed(": Found default Conf-File " + dir + "Default.conf\n"));
    // Without this check a program that both found the file and warned about a missing one would
    // pass.
    EXPECT_FALSE(printed("WRN0030"));
    EXPECT_EQ(setting("debugLevel"), "3");
    EXPECT_EQ(setting("writeBufferCapacity"), "4096");
    child.stop();
    EXPECT_EQ(child.wait(), 0);
}

// A later "-c" replaces an earlier one and does not add to it: fromB is printed, while fromA,
// which only the first file sets, must not appear.
TEST_F(ApplicationTest, LastConfigurationFileOnTheCommandLineWins) {
    writeFile("a.conf", "debugLevel 1\nfromA yes\n");
    writeFile("b.conf", "debugLevel 2\nfromB yes\n");
    ASSERT_TRUE(startAndWait({"-c", "a.conf", "-c", "b.conf"})) << child.output();
    EXPECT_EQ(setting("debugLevel"), "2");
    EXPECT_TRUE(printed("fromB : yes\n"));
    EXPECT_FALSE(printed("fromA"));
    // Once a file is named on the command line, the default file is not even looked for.
    EXPECT_FALSE(printed("Default.conf"));
    child.stop();
    EXPECT_EQ(child.wait(), 0);
}

// A named file that cannot be loaded is reported but not fatal: the program comes up with its
// defaults and still ends with status 0.
TEST_F(ApplicationTest, MissingConfigurationFileStillDeliversTheConfiguration) {
    ASSERT_TRUE(startAndWait({"-c", "absent.conf"})) << child.output();
    EXPECT_TRUE(
        printed("(ASSERTION FAILED) FApplication: error while loading configuration file absent.conf\n."));
    EXPECT_EQ(setting("logFileMaxSize"), "100");
    child.stop();
    EXPECT_EQ(child.wait(), 0);
}

// args leaves out the program path, which the loop inserts; line is the expected message without
// the ": " before it.
struct FatalCommandLine {
    std::vector<std::string> args;
    std::string line;
};

TEST_F(ApplicationTest, FatalCommandLinesEndWithStatusOne) {
    // The texts must match to the letter, spelling and line breaks included. "-svcId 7" has its
    // argument but no "/" with a name behind it, so it counts as unparsable. The last case shows
    // that a complete "-c" in front does not keep the later switch from being fatal.
    const FatalCommandLine cases[] = {
        {{"-c"},
         "(ASSERTION FAILED) FApplication: switch \"-c\" found on commandline but no further argument "
         "(Configuration File)\n. Killing process\n"},
        {{"-loadModules"},
         "(ASSERTION FAILED) FApplication: switch \"-loadModules\" found on commandline but no further "
         "argument\n. Killing process\n"},
        {{"-svcId"},
         "(ASSERTION FAILED) FApplication: switch \"-svcId\" found on commandline but no further argument\n. "
         "Killing process\n"},
        {{"-svcId", "7"},
         "(ASSERTION FAILED) FApplication: unparsable svcId value on commnad line\n. Killing process\n"},
        {{"-c", "x.conf", "-svcId"},
         "(ASSERTION FAILED) FApplication: switch \"-svcId\" found on commandline but no further argument\n. "
         "Killing process\n"},
    };
    for (const FatalCommandLine& fatal : cases) {
        SCOPED_TRACE(fatal.line);
        // Every case ends its process, so each needs a new one instead of the fixture's child.
        ChildProcess program;
        std::vector<std::string> args = fatal.args;
        // The process is started from FRAME_TEST_APP, but its first argument names a program in
        // dir.
        args.insert(args.begin(), dir + "frame_test_app");
        ASSERT_TRUE(program.start(FRAME_TEST_APP, args, {}, dir));
        EXPECT_EQ(program.wait(), 1);
        // The search begins at ": ", so whatever the log writes before it does not matter.
        EXPECT_NE(program.output().find(": " + fatal.line), std::string::npos) << program.output();
        // These two checks show that the program gave up before it started any module or became
        // ready.
        EXPECT_EQ(program.output().find("Starting all modules"), std::string::npos);
        EXPECT_EQ(program.output().find("ready"), std::string::npos);
    }
}

// The service ID is split at its first "/" only: "7/A/B" gives the name "A/B". A serviceName in
// the configuration file wins over the one from the command line.
TEST_F(ApplicationTest, ServiceNameComesFromTheServiceIdThenFromTheConfiguration) {
    const struct {
        std::string serviceId;
        std::string configuration;
        std::string serviceName;
    } cases[] = {
        {"7/MyService", "", "MyService"},
        {"7/A/B", "", "A/B"},
        {"7/MyService", "serviceName Other\n", "Other"},
    };
    for (const auto& service : cases) {
        SCOPED_TRACE(service.serviceId + " " + service.configuration);
        // Written for each case, even when empty, so that "-c" finds a file and no setting is left
        // over from the case before.
        writeFile("service.conf", service.configuration);
        ChildProcess program;
        ASSERT_TRUE(program.start(FRAME_TEST_APP,
                                  {dir + "frame_test_app", "-svcId", service.serviceId, "-c", "service.conf"},
                                  {}, dir));
        ASSERT_TRUE(program.waitForOutput("ready\n")) << program.output();
        // Reads from this case's own output, since the fixture's child is not used here.
        EXPECT_EQ(settingIn(program.output(), "serviceName"), service.serviceName) << program.output();
        program.stop();
        EXPECT_EQ(program.wait(), 0);
    }
}

TEST_F(ApplicationTest, ConfigurationValuesOutsideTheirRangesAreIgnored) {
    // Each value is judged on its own, and a bad one leaves just that setting at its default. For
    // logFileMaxSize the cases mark the edges: -1 and 30000 are kept, while 50, 99 and 30001 fall
    // back to 100. The other settings show one value refused and one kept, such as moduleTimeout
    // with 0 and 30. "performance 5" must leave no setting at all.
    const struct {
        std::string configuration;
        std::map<std::string, std::string> settings;
    } cases[] = {
        {"logFileMaxSize 50\nlogFileMaxBackups -1\nmoduleTimeout 0\nwriteBufferCapacity many\n",
         {{"logFileMaxSize", "100"},
          {"logFileMaxBackups", "1"},
          {"moduleTimeout", "15"},
          {"writeBufferCapacity", "25000"},
          {"debugLevel", "0"}}},
        {"logFileMaxSize -1\nlogFileMaxBackups 0\nmoduleTimeout 30\nwriteBufferCapacity 1\ndebugLevel 12\n"
         "performance 5\n",
         {{"logFileMaxSize", "-1"},
          {"logFileMaxBackups", "0"},
          {"moduleTimeout", "30"},
          {"writeBufferCapacity", "1"},
          {"debugLevel", "12"},
          {"performance", "<absent>"}}},
        {"logFileMaxSize 30001\n", {{"logFileMaxSize", "100"}}},
        {"logFileMaxSize 30000\n", {{"logFileMaxSize", "30000"}}},
        {"logFileMaxSize 99\n", {{"logFileMaxSize", "100"}}},
    };
    for (const auto& range : cases) {
        SCOPED_TRACE(range.configuration);
        writeFile("range.conf", range.configuration);
        ChildProcess program;
        ASSERT_TRUE(program.start(FRAME_TEST_APP, {dir + "frame_test_app", "-c", "range.conf"}, {}, dir));
        ASSERT_TRUE(program.waitForOutput("ready\n")) << program.output();
        // Only the settings named in the case are compared, so a case can test a single edge.
        for (const auto& [key, value] : range.settings) {
            EXPECT_EQ(settingIn(program.output(), key), value) << key;
        }
        program.stop();
        EXPECT_EQ(program.wait(), 0);
    }
}

// A log directory that does not exist is neither created nor fatal: the program says so and writes
// to its own directory instead.
TEST_F(ApplicationTest, InvalidLogDirectoryFallsBackToTheProgramDirectory) {
    writeFile("logs.conf", "logDir /nonexistent/telelink-logs\n");
    ASSERT_TRUE(startAndWait({"-c", "logs.conf"})) << child.output();
    EXPECT_TRUE(printed(
        ": (ASSERTION FAILED) Invalid logDir /nonexistent/telelink-logs , setting to bindir " + dir + "\n"));
    EXPECT_EQ(setting("logDir"), dir);
    child.stop();
    EXPECT_EQ(child.wait(), 0);
}

TEST_F(ApplicationTest, ExistingLogDirectoryIsKept) {
    // Must exist before the program starts, or the fallback of the test above would set in.
    std::filesystem::create_directory(dir + "logs");
    writeFile("logs.conf", "logDir " + dir + "logs\n");
    ASSERT_TRUE(startAndWait({"-c", "logs.conf"})) << child.output();
    // The directory is shown as configured, with no slash added at its end.
    EXPECT_EQ(setting("logDir"), dir + "logs");
    EXPECT_FALSE(printed("Invalid logDir"));
    child.stop();
    EXPECT_EQ(child.wait(), 0);
}

TEST_F(ApplicationTest, StopSignalsRunTheNormalShutdown) {
#ifdef _WIN32
    // Windows sends no SIGTERM to another process: only the console's Ctrl+C, which is SIGINT.
    const std::pair<int, std::string> cases[] = {{SIGINT, "(2, SIGINT)"}};
#else
    const std::pair<int, std::string> cases[] = {{SIGINT, "(2, SIGINT)"}, {SIGTERM, "(15, SIGTERM)"}};
#endif
    // The text gives the number and the name of the signal as the program is expected to log them.
    for (const auto& [number, shown] : cases) {
        SCOPED_TRACE(shown);
        ChildProcess program;
        ASSERT_TRUE(program.start(FRAME_TEST_APP, {dir + "frame_test_app"}, {}, dir));
        ASSERT_TRUE(program.waitForOutput("ready\n"));
        program.signal(number);
        // Ending by one of these signals counts as a normal end, so the status is 0 and not 1.
        EXPECT_EQ(program.wait(), 0);
        const std::string& output = program.output();
        std::size_t requested = output.find(": FApplication exit_server requested " + shown + "\n");
        std::size_t shutdown = output.find("ServerShutdown\n");
        std::size_t stopping = output.find(": Stopping all loaded modules\n");
        // All three positions must exist before they are compared: npos is the largest value, so a
        // missing "Stopping all loaded modules" would otherwise pass as the last one.
        ASSERT_NE(requested, std::string::npos) << output;
        ASSERT_NE(shutdown, std::string::npos) << output;
        ASSERT_NE(stopping, std::string::npos) << output;
        // The order matters: the request is logged first, then the server shuts down, and only
        // then are the modules stopped.
        EXPECT_LT(requested, shutdown);
        EXPECT_LT(shutdown, stopping);
        EXPECT_NE(output.find("exit 0\n"), std::string::npos);
    }
}

TEST_F(ApplicationTest, BrokenPipeIsLoggedAndTheProgramGoesOn) {
#ifdef _WIN32
    // GTEST_SKIP returns from the test at once.
    GTEST_SKIP() << "Windows has no SIGPIPE";
#else
    ASSERT_TRUE(startAndWait({}));
    // The first SIGPIPE is caught and logged but must not begin a shutdown.
    child.signal(SIGPIPE);
    ASSERT_TRUE(child.waitForOutput(": (ERR0015)Signal caught: timeout 13\n")) << child.output();
    EXPECT_TRUE(printed(": timeout: ***SIGPIPE caught.\n"));
    EXPECT_FALSE(printed("ServerShutdown"));
    // From now on the signal is ignored.
    child.signal(SIGPIPE);
    // The program is ended before the messages are counted, so that a late second one would be in
    // the output.
    child.stop();
    EXPECT_EQ(child.wait(), 0);
    // Equal first and last positions mean that ERR0015 occurs just once, so the second signal left
    // no trace.
    EXPECT_EQ(child.output().find("ERR0015"), child.output().rfind("ERR0015"));
#endif
}

// SIGABRT is the middle way among the signals: the shutdown runs in full as for SIGINT, but the
// status is 1.
TEST_F(ApplicationTest, AbortSignalShutsDownAndEndsWithStatusOne) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows cannot send a fault signal to another process";
#endif
    // A module is loaded so that its own output can show whether the shutdown reached it.
    ASSERT_TRUE(startAndWait({"-loadModules", TESTMOD_ALPHA}));
    child.signal(SIGABRT);
    EXPECT_EQ(child.wait(), 1);
    EXPECT_TRUE(printed(": just_die: ***Signal caught (SIGABRT), exiting.\n")) << child.output();
    EXPECT_TRUE(printed(": (ERR0018)Signal caught: just_die 6\n"));
    // The normal shutdown ran: the module was stopped and shut down.
    EXPECT_TRUE(printed("testmod testmod_alpha: mod_shutdown\n"));
    EXPECT_TRUE(printed("ServerShutdown\n"));
}

// Unlike SIGABRT, a segmentation fault must end the program without running any more of the
// shutdown.
TEST_F(ApplicationTest, SegmentationFaultEndsAtOnceWithStatusOne) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows cannot send a fault signal to another process";
#endif
    ASSERT_TRUE(startAndWait({"-loadModules", TESTMOD_ALPHA}));
    child.signal(SIGSEGV);
    EXPECT_EQ(child.wait(), 1);
    EXPECT_TRUE(printed("just_die: ***Signal caught (SIGSEGV), exiting.\n")) << child.output();
    EXPECT_TRUE(printed("(ERR0018)Signal caught: just_die 11\n"));
    // The missing lines are the point here: neither the server's shutdown nor the module's stop
    // may run after the fault. The module is loaded so that its silence means something.
    EXPECT_FALSE(printed("ServerShutdown"));
    EXPECT_FALSE(printed("mod_stop"));
}

TEST_F(ApplicationTest, DisabledSignalHandlersLeaveTheDefaultActions) {
    // With this setting at 0 the system's default action applies, which ends the process for each
    // signal used below.
    writeFile("signals.conf", "setSignalHandler 0\n");
#ifdef _WIN32
    // Windows has no SIGPIPE and sends no SIGTERM to another process.
    const int numbers[] = {SIGINT};
#else
    // SIGPIPE is included because the default action ends the process, whereas the program's own
    // handler lets it go on.
    const int numbers[] = {SIGTERM, SIGPIPE, SIGINT};
#endif
    for (int number : numbers) {
        SCOPED_TRACE(number);
        ChildProcess program;
        ASSERT_TRUE(program.start(FRAME_TEST_APP, {dir + "frame_test_app", "-c", "signals.conf"}, {}, dir));
        ASSERT_TRUE(program.waitForOutput("ready\n"));
        EXPECT_NE(program.output().find(": WARNING: Signal handlers DISABLED\n"), std::string::npos);
        EXPECT_NE(program.output().find("setting setSignalHandler=0\n"), std::string::npos);
        program.signal(number);
        int status = program.wait();
        // The process must have been ended by the signal itself, which differs from an exit with a
        // status of its own, so the status is not compared with 0 or 1.
        EXPECT_TRUE(ChildProcess::endedBy(status, number)) << status << "\n" << program.output();
        // Neither the handler's message nor the shutdown may appear, because no code of the
        // program runs after the signal.
        EXPECT_EQ(program.output().find("exit_server requested"), std::string::npos);
        EXPECT_EQ(program.output().find("ServerShutdown"), std::string::npos);
    }
}

// Modules named on the command line are initialised before there is any configuration, so they see
// moduleProbe as <null>.
TEST_F(ApplicationTest, CommandLineModulesLoadBeforeAnyConfigurationAndStopAtShutdown) {
    ASSERT_TRUE(startAndWait({"-loadModules", std::string(TESTMOD_ALPHA) + ";" + TESTMOD_BETA}))
        << child.output();
    std::size_t starting = position(": Starting all modules\n");
    std::size_t alphaInit = position("testmod testmod_alpha: mod_init moduleProbe=<null>\n");
    std::size_t betaInit = position("testmod testmod_beta: mod_init moduleProbe=<null>\n");
    std::size_t alphaStart = position("testmod testmod_alpha: mod_start\n");
    std::size_t betaStart = position("testmod testmod_beta: mod_start\n");
    // Checking the last position is enough: npos is the largest value, so if one of the other
    // lines were missing, a comparison below would fail.
    ASSERT_NE(betaStart, std::string::npos) << child.output();
    EXPECT_LT(starting, alphaInit);
    EXPECT_LT(alphaInit, betaInit);
    // The modules are all initialised before the first one is started: beta's mod_init comes ahead
    // of alpha's mod_start.
    EXPECT_LT(betaInit, alphaStart);
    EXPECT_LT(alphaStart, betaStart);
    // With "-loadModules" no configuration file is looked for, not even the default one.
    EXPECT_FALSE(printed("Conf-File"));
    EXPECT_EQ(setting("loadModules"), std::string(TESTMOD_ALPHA) + ";" + TESTMOD_BETA);
    child.signal(SIGINT);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_TRUE(printed("testmod testmod_alpha: mod_shutdown\n"));
    EXPECT_TRUE(printed("testmod testmod_beta: mod_shutdown\n"));
}

// "-loadModules" wins although "-c" comes after it. The conflict is reported twice, as plain text
// and with its error number, and the program goes on.
TEST_F(ApplicationTest, ConfigurationFileBesideModulesOnTheCommandLineIsIgnored) {
    writeFile("x.conf", "moduleProbe yes\ndebugLevel 5\n");
    ASSERT_TRUE(startAndWait({"-loadModules", TESTMOD_ALPHA, "-c", "x.conf"})) << child.output();
    EXPECT_TRUE(
        printed(": (ASSERTION FAILED) Command line parameters \"-c\" and \"-loadModules\" are mutually "
                "exclusive. Ignoring \"-c\"\n"));
    EXPECT_TRUE(
        printed(": (ERR0040)Command line parameters \"-c\" and \"-loadModules\" are mutually exclusive. "
                "Ignoring \"-c\"\n"));
    // These three checks show that the file was not read: the module got no value, the setting is
    // not printed, and debugLevel keeps its default and not the 5 from the file.
    EXPECT_TRUE(printed("mod_init moduleProbe=<null>\n"));
    EXPECT_FALSE(printed("moduleProbe : yes"));
    EXPECT_EQ(setting("debugLevel"), "0");
    child.stop();
    EXPECT_EQ(child.wait(), 0);
}

// Modules named in the configuration are initialised after it was read, so moduleProbe arrives as
// "yes", in contrast to modules from the command line.
TEST_F(ApplicationTest, ConfigurationModulesSeeTheConfigurationAndFailingOnesAreRemoved) {
    writeFile("Default.conf",
              "moduleProbe yes\nloadModules " + std::string(TESTMOD_ALPHA) + ";" + TESTMOD_BETA + "\n");
    // The extra argument makes mod_start of testmod_beta fail, while testmod_alpha is left to
    // start normally.
    ASSERT_TRUE(startAndWait({}, {"testmod_beta_START_RESULT=4"})) << child.output();
    EXPECT_TRUE(printed("testmod testmod_alpha: mod_init moduleProbe=yes\n"));
    EXPECT_TRUE(printed(
        std::string(": (ASSERTION FAILED)FApplication::checkConfiguration: modStart failed ((-3)Error "
                    "on calling hook : mod_start in ") +
        TESTMOD_BETA + " (no error msg from module)). Module removed.\n"))
        << child.output();
    // Checked before the program is stopped, so this line comes from the removal: a module that
    // failed to start is still shut down.
    EXPECT_TRUE(printed("testmod testmod_beta: mod_shutdown\n"));
    // The setting keeps the list as configured, including the module that was removed.
    EXPECT_EQ(setting("loadModules"), std::string(TESTMOD_ALPHA) + ";" + TESTMOD_BETA);
    child.stop();
    EXPECT_EQ(child.wait(), 0);
    // The failure of one module does not touch the other, which stays loaded until the normal
    // shutdown.
    EXPECT_TRUE(printed("testmod testmod_alpha: mod_shutdown\n"));
}

} // namespace
