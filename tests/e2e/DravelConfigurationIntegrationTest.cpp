// An operator's day with dravel's configuration: values it cannot take, the "-t" check, a device
// that is not there at start, readable time stamps, an unknown option and SIGHUP.

#include "tests/e2e/DravelTestSupport.h"
#include "tests/e2e/ProgramTestSupport.h"

#include <functional>
#include <regex>
#include <sys/stat.h>

namespace e2e {
namespace {

// Each test writes a configuration file into its own directory, starts the real program on it and
// judges the run by exit status, standard error and log files. With "-t", or when a start is
// refused, the program ends by itself and wait() gives the status. A start that succeeds is
// recognised by "Tessel ready." in Sys.log and is ended with stopServer(). The reload tests change
// the file under a running program, send SIGHUP, wait for the resulting log line and then pass
// messages over the link. The file must be in place before the start or the signal that makes the
// program read it.
class DravelConfigurationTest : public DravelTest {
protected:
    // Standard error is collected from here on, before a test starts the program, because a run
    // that ends during its start can be judged only by its status and what it printed.
    void SetUp() override {
        DravelTest::SetUp();
        collectErrors(_dravel, _directory);
    }

    std::string errors() const { return collectedErrors(_directory); }

    // "dravel -t -c <file>" on the configuration with the extra lines: its exit status.
    int check(const std::vector<ConfigLine>& extra, bool withDevice = true) {
        // The file is written while the arguments are built, so it is complete before the program
        // starts. With withDevice false the file gets no serialDevice line of its own, so a caller
        // can give one in extra or leave the key missing.
        startDravel({"-t", "-c", writeConfiguration(extra, withDevice)});
        return _dravel.wait();
    }
};

// Each kind of value a key does not take: the line names the key, the value and what is used.
TEST_F(DravelConfigurationTest, ValuesAKeyDoesNotTakeAreNamedWithWhatIsUsedInstead) {
    startPbx();
    // Each entry pairs a configuration line with the whole text expected for it, up to the line
    // end. The code depends on the kind of mistake: stopBits 3 is a whole number the key does not
    // take and gives WRN0014, while text that is no number, such as "eight" for dataBits, gives
    // WRN0090.
    const struct {
        ConfigLine line;
        std::string expected;
    } cases[] = {
        {{"logFileMaxSize", "1MB"},
         "(WRN0090)Invalid value for key logFileMaxSize: \"1MB\" is not a whole number (the key takes -1 or "
         "100 "
         "to 30000); using 100\n"},
        {{"logFileMaxBackups", "-2"},
         "(WRN0090)Invalid value for key logFileMaxBackups: \"-2\" is out of range (the key takes 0 or "
         "more); "
         "using 1\n"},
        {{"baudRate", "9600baud"},
         "(WRN0090)Invalid value for key baudRate: \"9600baud\" is not a whole number (the key takes 110, "
         "300, "
         "600, 1200, 2400, 4800, 9600, 14400, 19200, 38400, 56000, 57600, 115200, 128000 or 256000); using "
         "9600\n"},
        {{"dataBits", "eight"},
         "(WRN0090)Invalid value for key dataBits: \"eight\" is not a whole number (the key takes 7 or 8); "
         "using 8\n"},
        {{"stopBits", "3"}, "(WRN0014)Invalid value for key: stopBits = 3; using default\n"},
        {{"tcpLogEnabled", "yes"},
         "(WRN0090)Invalid value for key tcpLogEnabled: \"yes\" is not a whole number (the key takes 0 or "
         "1); "
         "using 0\n"},
        {{"logTimeFormat", "rfc822"},
         "(WRN0090)Invalid value for key logTimeFormat: \"rfc822\" is not a value it takes (the key takes "
         "seconds or iso8601); using seconds\n"},
    };
    // The bad lines first: the first line of a key counts.
    std::ostringstream text;
    for (const auto& entry : cases) {
        text << entry.line.key << " " << entry.line.value << "\n";
    }
    // The program still needs a log directory, a port and a device to reach "Tessel ready.", and
    // the logs must lie where sysLog() reads them. None of these keys is among the cases, so no
    // bad line hides a good one.
    text << "logDir \"" << _directory.path() << "\"\ncstaLinkPort " << _port << "\nserialDevice "
         << _pbx->devicePath() << "\n";
    _directory.write("dravel.conf", text.str());
    startDravel({"-s", "-c", _directory.file("dravel.conf")});
    ASSERT_TRUE(waitForLog("Sys.log", "Tessel ready.\n")) << errors();
    // The program is stopped before anything is counted, so a line repeated later in the run, or
    // at its end, would be counted too.
    EXPECT_EQ(stopServer(), 0);
    for (const auto& entry : cases) {
        // A count of exactly 1 catches both a warning that is lost and one that is printed twice.
        // Standard error and Sys.log are checked separately, since the operator may read only one
        // of them.
        EXPECT_EQ(occurrences(errors(), entry.expected), 1u) << entry.line.key << "\n" << errors();
        EXPECT_EQ(occurrences(sysLog(), entry.expected), 1u) << entry.line.key << "\n" << sysLog();
    }
    EXPECT_EQ(errors().find("(ASSERTION FAILED)"), std::string::npos) << errors();
    EXPECT_EQ(_dravel.output().find("(ASSERTION FAILED)"), std::string::npos) << _dravel.output();
}

// A port that is no port: dravel does not start, and says why; nothing listens.
TEST_F(DravelConfigurationTest, APortThatIsNoNumberStopsTheStart) {
    startPbx();
    // The file is written by hand because writeConfiguration puts a valid cstaLinkPort first. As
    // the first line of a key counts, an "abc" after it would have no effect and the program would
    // start.
    _directory.write("dravel.conf", "cstaLinkPort abc\nlogDir \"" + _directory.path() + "\"\nserialDevice " +
                                        _pbx->devicePath() + "\n");
    startDravel({"-s", "-c", _directory.file("dravel.conf")});
    // Unlike the values in the test above, a bad port has no default to fall back on, so the
    // program must end by itself with status 1.
    EXPECT_EQ(_dravel.wait(), 1);
    EXPECT_NE(
        errors().find("(ERR0090)Invalid value for key cstaLinkPort: \"abc\" is not a whole number (the key "
                      "takes 1 to 65535); the program cannot start without a valid one\n"),
        std::string::npos)
        << errors();
    EXPECT_EQ(sysLog().find("Tessel ready."), std::string::npos) << sysLog();
}

TEST_F(DravelConfigurationTest, TheCheckPassesAGoodFileAndStartsNothing) {
    startPbx();
    EXPECT_EQ(check({}), 0) << errors();
    EXPECT_NE(errors().find("dravel: configuration file " + _directory.file("dravel.conf") +
                            ": 0 problems; dravel would start\n"),
              std::string::npos)
        << errors();
    CstaClient client;
    EXPECT_FALSE(client.connectTo(_port)) << "nothing listens after the check";
    EXPECT_FALSE(_directory.exists("Sys.log")) << "the check writes no log";
    // Both streams are joined before the search, so the start message is noticed whichever of them
    // it is written to.
    EXPECT_EQ((_dravel.output() + errors()).find("Starting all modules"), std::string::npos)
        << _dravel.output() << errors();
}

// The check stamps its lines as the file asks the program to, as they will look once it runs.
TEST_F(DravelConfigurationTest, TheCheckStampsItsLinesAsLogTimeFormatSays) {
    startPbx();
    // Each pattern is tied to the start of a line and ends with the warning's code, so it proves
    // the stamp of the WRN0014 line itself and not of some other line. For "seconds", a line
    // beginning "12.345678: (WRN0014)" matches: digits, a point and exactly six decimals.
    const struct {
        const char* form;
        std::regex stamp;
    } cases[] = {
        {"iso8601", std::regex(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{2}:\d{2}: \(WRN0014\))")},
        {"seconds", std::regex(R"(^\d+\.\d{6}: \(WRN0014\))")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        // The bad stopBits is there to make the check print a coded line that can carry a stamp.
        // It is also why the expected status is 1, although logTimeFormat itself is valid.
        EXPECT_EQ(check({{"logTimeFormat", c.form}, {"stopBits", "3"}}), 1) << errors();
        std::istringstream lines(errors());
        std::string line;
        bool stamped = false;
        while (std::getline(lines, line)) {
            // One matching line is enough, and once found it stays found: the lines after it need
            // not match.
            stamped = stamped || std::regex_search(line, c.stamp);
        }
        EXPECT_TRUE(stamped) << errors();
    }
}

// Every problem of a bad file is reported at once; any problem fails the check, and the summary
// says whether dravel would start all the same.
TEST_F(DravelConfigurationTest, TheCheckReportsEveryProblemOfABadFile) {
    // The last argument leaves out the test's own device, so /dev/ttyS99 is the only serialDevice
    // in the file. The misspelt key, the size and the device make the 3 problems of the summary
    // below.
    EXPECT_EQ(
        check({{"cstaLinkPrt", "2556"}, {"logFileMaxSize", "1MB"}, {"serialDevice", "/dev/ttyS99"}}, false),
        1)
        << errors();
    const std::string file = _directory.file("dravel.conf");
    // The literals are wrapped in std::string because all elements of a braced list in a
    // range-based for must have one type. Texts without a line end are only beginnings: an unknown
    // key's line, for example, may go on with a suggestion.
    for (const std::string& line :
         {"(WRN0060)Unknown key cstaLinkPrt in configuration file " + file,
          std::string("(WRN0090)Invalid value for key logFileMaxSize: \"1MB\""),
          std::string(
              "(WRN0092)Serial device /dev/ttyS99 cannot be opened: No such file or directory; dravel "
              "serves and tries it again after 1 s and at growing intervals up to 30 s, and when a CSTA "
              "client connects\n"),
          "dravel: configuration file " + file + ": 3 problems; dravel would start\n"}) {
        EXPECT_EQ(occurrences(errors(), line), 1u) << line << "\n" << errors();
    }

    // No serialDevice is given this time, and that key is mandatory. Together with the unknown key
    // and the bad stopBits this again makes 3 problems, but now the summary must say that the
    // program would not start.
    startDravel({"-t", "-c", writeConfiguration({{"cstaLinkNumber", "1"}, {"stopBits", "x"}}, false)});
    EXPECT_EQ(_dravel.wait(), 1) << errors();
    EXPECT_NE(errors().find("(ERR0026)Missing mandatory key \"serialDevice\""), std::string::npos)
        << errors();
    EXPECT_NE(errors().find("(WRN0090)Invalid value for key stopBits"), std::string::npos) << errors();
    EXPECT_NE(errors().find("(WRN0060)Unknown key cstaLinkNumber"), std::string::npos) << errors();
    EXPECT_NE(errors().find(": 3 problems; dravel would not start\n"), std::string::npos) << errors();
    CstaClient client;
    EXPECT_FALSE(client.connectTo(_port));

    // The path is only built here and no such file is written, so the check has to report the
    // failed read with the system's reason.
    startDravel({"-t", "-c", _directory.file("no-such.conf")});
    EXPECT_EQ(_dravel.wait(), 1) << errors();
    EXPECT_NE(errors().find("(ERR0061)Could not read configuration file " + _directory.file("no-such.conf") +
                            ": No such file or directory\n"),
              std::string::npos)
        << errors();
    EXPECT_EQ(_dravel.output().find("(ASSERTION FAILED)"), std::string::npos) << _dravel.output();
}

// "-t" on files that each hold one mistake of an operator (or an attacker's hope): the exit status,
// every coded line in order, and a count that is the number of lines printed. A value that guards
// access and cannot be read whole never passes.
TEST_F(DravelConfigurationTest, TheCheckCountsWhatItPrintsAndFailsForEveryProblem) {
    startPbx();
    // This path exists but is a plain file, so as a logDir it fails with "Not a directory"
    // (ERR0063). The path "gone" used beside it does not exist and gives WRN0062 instead.
    _directory.write("a-file", "not a directory\n");
    const std::string file = _directory.file("dravel.conf");
    // The empty first entry shows that the good file alone prints no coded line. A value cut short
    // gives WRN0009, and for the address keys ERR0093 as well; "name" gets the first line only.
    // Quotes decide whether two addresses are one value: quoted they pass, unquoted the second is
    // text after the value. Unknown keys share one line and count as one problem: of k1 to k7 five
    // are named, and 7 - 5 leaves "2 more".
    const struct {
        std::string lines; // put before the good file's lines: the first line of a key counts
        int status;
        std::vector<std::string> coded; // the start of each coded line, in order
    } cases[] = {
        {"", 0, {}},
        {"cstaClientAllow \"10.9.9.9\n",
         1,
         {"(WRN0009)Error Processing line 1 in file " + file + ": value begins with \", but no terminating",
          "(ERR0093)Line 1 of " + file + ": the value of cstaClientAllow cannot be read whole"}},
        {"cstaClientAllow \"\"\n", 1, {"(ERR0110)Dravel: invalid cstaClientAllow \"\": it names no address"}},
        {"cstaClientAllow \" \"\n",
         1,
         {"(ERR0110)Dravel: invalid cstaClientAllow \" \": it names no address"}},
        {"cstaClientAllow ,\n", 1, {"(ERR0110)Dravel: invalid cstaClientAllow \",\": it names no address"}},
        {"cstaClientAllow 127.0.0.1 127.0.0.2\n",
         1,
         {"(WRN0009)Error Processing line 1 in file " + file + ": text after the value is not part of it",
          "(ERR0093)Line 1 of " + file + ": the value of cstaClientAllow cannot be read whole"}},
        {"cstaClientAllow \"127.0.0.1 127.0.0.2\"\n", 0, {}},
        {"cstaClientAllow 127.0.0.1,10.1.0.0/16\n", 0, {}},
        {"cstaClientAllow 10.1.2.300\n", 1, {"(ERR0110)Dravel: invalid cstaClientAllow \"10.1.2.300\""}},
        {"cstaLinkAddress \"127.0.0.1\n",
         1,
         {"(WRN0009)", "(ERR0093)Line 1 of " + file + ": the value of cstaLinkAddress cannot be read whole"}},
        {"cstaLinkAddress localhost\n",
         1,
         {"(ERR0090)Invalid value for key cstaLinkAddress: \"localhost\" is not a dotted IPv4 address"}},
        {"metricsAddress 127.0.0.1 junk\n",
         1,
         {"(WRN0009)", "(ERR0093)Line 1 of " + file + ": the value of metricsAddress cannot be read whole"}},
        {"name \"open\n", 1, {"(WRN0009)Error Processing line 1 in file " + file + ": value begins with"}},
        {"debugLevel 5 7\n",
         1,
         {"(WRN0009)Error Processing line 1 in file " + file + ": text after the value"}},
        {"logDir " + _directory.file("gone") + "\n",
         1,
         {"(WRN0062)Invalid logDir " + _directory.file("gone")}},
        {"logDir " + _directory.file("a-file") + "\n",
         1,
         {"(ERR0063)Cannot write the log files in " + _directory.file("a-file") + ": Not a directory"}},
        {"cstaClientAlow 10.1.2.3\n",
         1,
         {"(WRN0060)Unknown key cstaClientAlow in configuration file " + file +
          " (did you mean cstaClientAllow?); ignored unless a loaded module reads it"}},
        {"frobnicate 1\n",
         1,
         {"(WRN0060)Unknown key frobnicate in configuration file " + file + "; ignored unless"}},
        {"k1 1\nk2 2\nk3 3\nk4 4\nk5 5\nk6 6\nk7 7\n",
         1,
         {"(WRN0060)Unknown keys in configuration file " + file +
          ": k1, k2, k3, k4, k5 and 2 more; ignored"}},
        {"cstaLinkPort abc\n", 1, {"(ERR0090)Invalid value for key cstaLinkPort: \"abc\""}},
        {"stopBits \"\x1b[2J\x07\"\n", 1, {"(WRN0090)Invalid value for key stopBits: \"\\x1b[2J\\x07\""}},
    };
    // The good text is read back once, and each case's file is built from it afresh, so the lines
    // of one case cannot leak into the next.
    const std::string good = writeConfiguration();
    const std::string goodText = _directory.read("dravel.conf");
    for (const auto& c : cases) {
        _directory.write("dravel.conf", c.lines + goodText);
        startDravel({"-t", "-c", good});
        EXPECT_EQ(_dravel.wait(), c.status) << c.lines << errors();
        std::vector<std::string> printed = codedLines(errors());
        // The count in the summary is compared with the lines really printed, not with the table,
        // so a problem that is counted but not shown, or shown but not counted, fails here.
        EXPECT_EQ(summaryCount(errors()), static_cast<long>(printed.size())) << c.lines << errors();
        // This must stop the test when the sizes differ, because the loop below uses one index for
        // both lists and would otherwise read past the end of the shorter one.
        ASSERT_EQ(printed.size(), c.coded.size()) << c.lines << errors();
        for (std::size_t i = 0; i < printed.size(); ++i) {
            // Searching backwards from position 0 can only match at the very start, so 0 means
            // that the printed line begins with the expected text.
            EXPECT_EQ(printed[i].rfind(c.coded[i], 0), 0u) << c.lines << "\n" << printed[i];
        }
        // The stopBits case puts a real escape byte into the file. It must come out as the four
        // characters \x1b, since the raw byte would be carried out by the operator's terminal.
        EXPECT_EQ(errors().find('\x1b'), std::string::npos) << "escaped: " << c.lines;
    }
}

TEST_F(DravelConfigurationTest, AnUnknownOptionIsNamedWithTheUsage) {
    startDravel({"-s", "-x", "-c", "dravel.conf"});
    EXPECT_EQ(_dravel.wait(), 2);
    // Position 0 means that nothing comes before the message, not even a time stamp. Status 2 sets
    // a command line mistake apart from a configuration problem, which ends with 1.
    EXPECT_EQ(errors().find(kDravel + ": unknown option -x\nUsage: " + kDravel + " [options]\n"), 0u)
        << errors();
    EXPECT_NE(errors().find("\t-t check the configuration file"), std::string::npos) << errors();
    EXPECT_EQ(_dravel.output(), "");
}

// Without "-t" too: a guarding value read in part, or naming no one, stops the start before the
// port listens; it never opens the door to everyone.
TEST_F(DravelConfigurationTest, AGuardingValueThatCannotBeReadWholeStopsTheStart) {
    startPbx();
    // The comma operator runs writeConfiguration first for its effect alone and then yields the
    // text read back, so the file exists when it is read.
    const std::string goodText = (writeConfiguration(), _directory.read("dravel.conf"));
    // An empty coded text marks the line that must not stop the start: a # comment after a value
    // is no part of it, unlike the second address in the unquoted case. The other entries must end
    // the program with status 1 and show their code.
    const struct {
        const char* line;
        const char* coded;
    } cases[] = {
        {"cstaClientAllow \"10.9.9.9\n", "(ERR0093)"},
        {"cstaClientAllow 127.0.0.1 127.0.0.2\n", "(ERR0093)"},
        {"cstaClientAllow \"\"\n", "(ERR0110)"},
        {"cstaLinkAddress 127.0.0.1 # the loopback\n", ""},
    };
    for (const auto& c : cases) {
        _directory.write("dravel.conf", c.line + goodText);
        startDravel({"-s", "-c", _directory.file("dravel.conf")});
        if (*c.coded == '\0') {
            ASSERT_TRUE(waitForLog("Sys.log", "Tessel ready.\n")) << c.line << errors();
            EXPECT_EQ(stopServer(), 0) << c.line;
            continue;
        }
        EXPECT_EQ(_dravel.wait(), 1) << c.line << errors();
        EXPECT_NE(errors().find(c.coded), std::string::npos) << c.line << errors();
        // The port never listened. Trying it once dravel has ended would ask the whole machine,
        // where another test's program may have been given the same free port meanwhile.
        EXPECT_EQ(sysLog().find("Tessel ready.\n"), std::string::npos) << c.line << sysLog();
    }
}

// An option without its value is a mistake on the command line: named, with the usage, status 2.
TEST_F(DravelConfigurationTest, AnOptionWithoutItsValueIsNamedWithTheUsage) {
    // The option under test stands last on the command line, so nothing follows that could be
    // taken as its value.
    for (const char* option : {"-c", "-loadModules", "-svcId"}) {
        startDravel({"-s", option});
        EXPECT_EQ(_dravel.wait(), 2) << option;
        EXPECT_EQ(errors().find(kDravel + ": option " + option + " needs a value\nUsage: " + kDravel +
                                " [options]\n"),
                  0u)
            << errors();
        EXPECT_EQ(_dravel.output(), "") << option;
    }
}

// The device is not there at start: said at once, and dravel still serves (it may come later).
TEST_F(DravelConfigurationTest, AMissingDeviceIsReportedAtStartAndDravelServes) {
    // The device path lies in the test's own directory and nothing creates it, so its absence does
    // not depend on the machine's real serial devices.
    const std::string device = _directory.file("ttyS99");
    _directory.write("dravel.conf", "logDir \"" + _directory.path() + "\"\ncstaLinkPort " +
                                        std::to_string(_port) + "\nserialDevice " + device + "\n");
    startDravel({"-s", "-c", _directory.file("dravel.conf")});
    ASSERT_TRUE(waitForLog("Sys.log", "Tessel ready.\n")) << errors();
    const std::string line =
        "(WRN0092)Serial device " + device +
        " cannot be opened: No such file or directory; dravel serves and tries it again "
        "after 1 s and at growing intervals up to 30 s, and when a CSTA client connects\n";
    EXPECT_EQ(occurrences(errors(), line), 1u) << errors();
    EXPECT_EQ(occurrences(sysLog(), line), 1u) << sysLog();
    // A smaller offset means written earlier. A missing warning fails here too, because find then
    // returns the largest possible value.
    EXPECT_LT(sysLog().find(line), sysLog().find("Tessel ready.")) << "said before dravel reports ready";
    CstaClient client;
    // The connection succeeds because the port listens even without the device. The client is then
    // closed, as there is no line to the PBX to serve it with.
    EXPECT_TRUE(client.connectTo(_port));
    EXPECT_TRUE(waitForClose(client));
    EXPECT_EQ(stopServer(), 0);
}

TEST_F(DravelConfigurationTest, Iso8601TimeStampsAreLocalTimeWithMillisecondsAndOffset) {
    startPbx();
    startServer({{"logTimeFormat", "iso8601"}});
    CstaClient client;
    // A served client makes the program write about the connection, which gives Link.log and
    // standard error lines whose stamps can be checked.
    ASSERT_TRUE(connectServed(client));
    EXPECT_EQ(stopServer(), 0);
    const std::regex stamped(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{2}:\d{2}: )");
    for (const std::string& log : {sysLog(), linkLog()}) {
        std::istringstream lines(log);
        std::string line;
        std::size_t stampedLines = 0;
        while (std::getline(lines, line)) {
            // Only the number of stamped lines is kept. The test asks for at least one in each
            // log, not for a stamp on every line.
            stampedLines += std::regex_search(line, stamped) ? 1 : 0;
        }
        EXPECT_GT(stampedLines, 0u) << log;
    }
    // The connection's story reaches standard error too.
    const std::regex accepted(
        R"(\d{2}:\d{2}\.\d{3}[+-]\d{2}:\d{2}: Dravel accepted TCP-client 127\.0\.0\.1:)");
    // The pattern starts at the minutes and is not tied to a line start, so it may match anywhere
    // in the collected text. What it proves is that the milliseconds and the offset stand directly
    // before the message.
    EXPECT_TRUE(std::regex_search(errors(), accepted)) << errors();
}

TEST_F(DravelConfigurationTest, SighupAppliesTheNewDebugLevelAndKeepsTheLinkUp) {
    startPbx();
    NotifySocket manager(_directory.file("notify"));
    CstaClient client;
    serveUnderServiceManager(manager, client);
    // A failed ASSERT inside the helper returns from the helper only. Without this test the code
    // would go on with a program or client that is not ready.
    if (HasFatalFailure()) {
        return;
    }
    // The same text is waited for after the reload. Its absence now is what makes its later
    // appearance proof that the new level took effect.
    EXPECT_EQ(linkLog().find("(FEventLoop::run)"), std::string::npos) << "no timing lines at level 0";

    // The new port has to differ from the running one, or the reload would find no change to warn
    // about.
    const int otherPort = freePort();
    writeConfiguration({{"debugLevel", "10"}, {"cstaLinkPort", std::to_string(otherPort)}});
    // writeConfiguration puts its own port first: the first line of a key counts.
    std::string text = _directory.read("dravel.conf");
    // Replacing zero characters inserts the new line before the old one. With 5000 running and
    // 5001 new, the file reads "cstaLinkPort 5001" and then "cstaLinkPort 5000", and the first
    // counts. If the old line were not found, replace would throw std::out_of_range.
    text.replace(text.find("cstaLinkPort " + std::to_string(_port)), 0,
                 "cstaLinkPort " + std::to_string(otherPort) + "\n");
    _directory.write("dravel.conf", text);
    _dravel.signal(SIGHUP);
    ASSERT_TRUE(waitForLog("Sys.log", "Configuration reloaded from " + _directory.file("dravel.conf") +
                                          " (SIGHUP): debugLevel 10,"))
        << errors();
    // The warning names cstaLinkPort alone: debugLevel changed as well, but it is applied at once
    // and needs no restart.
    EXPECT_NE(errors().find("(WRN0091)Reload (SIGHUP): cstaLinkPort changed in " +
                            _directory.file("dravel.conf") +
                            " and take effect only after a restart; the running values stay\n"),
              std::string::npos)
        << errors();
    EXPECT_NE(errors().find("Configuration reloaded from"), std::string::npos) << errors();

    // The link stayed up: the client is still served, and the new level writes its lines.
    _pbx->sendLayer5(Bytes{0x42});
    // One data byte arrives as a frame of 4 bytes, so that many are awaited before the whole frame
    // is compared.
    ASSERT_TRUE(receive(client, 4));
    EXPECT_EQ(client.received(), layer5(Bytes{0x42}));
    EXPECT_TRUE(waitForLog("Link.log", "(FEventLoop::run)")) << linkLog();
    // The numbers follow from the steps above: the client has sent no message, the PBX has sent
    // one (0x42), and the latest fault is the warning about the changed port.
    const std::string status =
        manager.nextHolding(", 0 messages from the CSTA server, 1 to it, last fault: (WRN0091)");
    EXPECT_EQ(status.find("STATUS=link up, client 127.0.0.1:"), 0u) << status;
    EXPECT_EQ(stopServer(), 0) << "SIGHUP did not end dravel";
}

// What an operator or an attacker may put where the file was: a reload refuses it, or reads it
// without a stall, and the relay answers both ways throughout.
TEST_F(DravelConfigurationTest, AReloadOfWhatIsNoUsableFileOrOfAHugeOneKeepsTheRelayAnswering) {
    startPbx();
    startServer();
    CstaClient client;
    ASSERT_TRUE(connectServed(client));
    const std::string file = _directory.file("dravel.conf");
    const std::string good = _directory.read("dravel.conf");
    std::string huge = good + "debugLevel 0\n";
    // All 20,000 keys are unknown. The message names the first five, key0 to key4, which leaves
    // 20000 - 5 = 19995 for "more".
    for (int i = 0; i < 20000; ++i) {
        huge += "key" + std::to_string(i) + " " + std::to_string(i) + "\n";
    }
    // Each put places something else at the file's path; it returns void because ASSERT_EQ needs
    // that. The FIFO has no writer, so a plain blocking open for reading would wait without end
    // and the relay would stop with it. The first three are refused with ERR0091, while the huge
    // file is read and only warned about.
    const struct {
        const char* what;
        std::function<void()> put;
        std::string line;
    } cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); },
         "(ERR0091)Reload (SIGHUP): could not read configuration file " + file +
             ": it is not a regular file"},
        {"a directory", [&] { ASSERT_EQ(mkdir(file.c_str(), 0700), 0); },
         "(ERR0091)Reload (SIGHUP): could not read configuration file " + file +
             ": it is not a regular file"},
        {"an empty file", [&] { _directory.write("dravel.conf", ""); },
         "(ERR0091)Reload (SIGHUP): configuration file " + file + " holds no key"},
        {"20,000 keys", [&] { _directory.write("dravel.conf", huge); },
         "(WRN0060)Unknown keys in configuration file " + file +
             ": key0, key1, key2, key3, key4 and 19995 more"},
    };
    std::uint8_t data = 0x40;
    for (const auto& c : cases) {
        // The path may hold a plain file, a FIFO or a directory, and it must be free or mkfifo and
        // mkdir would fail. A call that does not suit what is there simply fails, so the results
        // are ignored.
        std::remove(file.c_str());
        rmdir(file.c_str());
        c.put();
        _dravel.signal(SIGHUP);
        ASSERT_TRUE(waitForLog("Sys.log", c.line)) << c.what << "\n" << sysLog();
        // The byte runs from 0x41 to 0x44 over the four cases. A new value each time means that
        // the last payload of the case before cannot pass for this one's.
        ++data;
        ASSERT_TRUE(client.send(raw(bytesOf({data})))) << c.what;
        ASSERT_TRUE(pumpUntil([&] { return _pbx->payloads().back() == bytesOf({data}); })) << c.what;
        // What came before is dropped, so the comparison below sees this case's answer alone.
        client.clearReceived();
        _pbx->sendLayer5(Bytes{data});
        ASSERT_TRUE(receive(client, 4)) << c.what;
        EXPECT_EQ(client.received(), layer5(Bytes{data})) << c.what;
    }
    // The log sizes kept what runs: nothing fell back to the defaults.
    EXPECT_EQ(occurrences(sysLog(), "Configuration reloaded from"), 1u) << sysLog();
    rmdir(file.c_str());
    EXPECT_EQ(stopServer(), 0);
}

} // namespace
} // namespace e2e
