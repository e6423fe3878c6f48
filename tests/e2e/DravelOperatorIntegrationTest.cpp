// What an operator sees of dravel on standard error (the terminal, or the journal under systemd):
// the reason of every fatal end and every coded line of Sys.log, once each; and what a service
// manager learns of its start and stop.

#include "tests/e2e/DravelTestSupport.h"
#include "tests/e2e/ProgramTestSupport.h"

#include <cstdio>
#include <map>
#include <regex>
#include <sys/stat.h>

namespace e2e {
namespace {

class DravelOperatorTest : public DravelTest {
protected:
    // Starts dravel with its standard error collected apart from its output.
    void startWithErrors(const std::vector<std::string>& arguments) {
        collectErrors(_dravel, _directory);
        startDravel(arguments);
    }

    std::string errors() const { return collectedErrors(_directory); }
};

const std::string kMissingDevice = "(ERR0026)Missing mandatory key \"serialDevice\" in Configuration "
                                   "File!Killing Process.\n";

TEST_F(DravelOperatorTest, AMissingSerialDeviceIsExplainedOnStandardErrorOnce) {
    startWithErrors({"-s", "-c", writeConfiguration({}, false)});
    EXPECT_EQ(_dravel.wait(), 1);
    EXPECT_EQ(occurrences(errors(), kMissingDevice), 1u) << errors();
    EXPECT_NE(sysLog().find(kMissingDevice), std::string::npos) << sysLog();
}

TEST_F(DravelOperatorTest, AConfigurationFileThatCannotBeReadIsNamedWithTheReason) {
    const std::string missing = _directory.file("no-such.conf");
    startWithErrors({"-s", "-c", missing});
    EXPECT_EQ(_dravel.wait(), 1);
    EXPECT_NE(errors().find("(ERR0061)Could not read configuration file " + missing +
                            ": No such file or directory\n"),
              std::string::npos)
        << errors();
    EXPECT_NE(errors().find(kMissingDevice), std::string::npos) << errors();
}

// A log directory that is a file: every log line is lost or goes to the console, so the operator
// is told at once; dravel still serves.
TEST_F(DravelOperatorTest, ALogDirectoryThatCannotBeWrittenIsExplained) {
    startPbx();
    _directory.write("logs", "a file, not a directory\n");
    const std::string logs = _directory.file("logs");
    _directory.write("dravel.conf", "logDir " + logs + "\ncstaLinkPort " + std::to_string(_port) +
                                        "\nserialDevice " + _pbx->devicePath() + "\n");
    startWithErrors({"-s", "-c", _directory.file("dravel.conf")});
    ASSERT_TRUE(_dravel.waitForOutput("Tessel ready.\n")) << _dravel.output();
    EXPECT_EQ(stopServer(), 0);
    EXPECT_NE(errors().find("(ERR0063)Cannot write the log files in " + logs + ": Not a directory\n"),
              std::string::npos)
        << errors();
}

// A missing log directory: the logs go beside the program (argument 0 is placed in the scratch
// directory, so that nothing lands in the build tree).
TEST_F(DravelOperatorTest, AMissingLogDirectoryIsReplacedAndSaidSo) {
    startPbx();
    const std::string missing = _directory.file("gone");
    _directory.write("dravel.conf", "logDir " + missing + "\ncstaLinkPort " + std::to_string(_port) +
                                        "\nserialDevice " + _pbx->devicePath() + "\n");
    collectErrors(_dravel, _directory);
    ASSERT_TRUE(_dravel.start(kDravel,
                              {_directory.file("dravel"), "-s", "-c", _directory.file("dravel.conf")}, {},
                              _directory.path()));
    ASSERT_TRUE(waitForLog("Sys.log", "Tessel ready.\n")) << _dravel.output();
    EXPECT_EQ(stopServer(), 0);
    EXPECT_NE(errors().find("(WRN0062)Invalid logDir " + missing + ", writing the log files to " +
                            _directory.path() + "/\n"),
              std::string::npos)
        << errors();
}

TEST_F(DravelOperatorTest, UnknownKeysAreReportedOnceEachWithTheFile) {
    startPbx();
    collectErrors(_dravel, _directory);
    startServer({{"cstaLinkPrt", "2556"}, {"stopBitz", "2"}, {"BaudRate", "9600"}, {"DEBUGLEVEL", "0"}});
    EXPECT_EQ(stopServer(), 0);
    const std::string file = _directory.file("dravel.conf");
    const std::pair<const char*, const char*> unknown[] = {{"cstaLinkPrt", "cstaLinkPort"},
                                                           {"stopBitz", "stopBits"}};
    for (const auto& [key, meant] : unknown) {
        const std::string line = std::string("(WRN0060)Unknown key ") + key + " in configuration file " +
                                 file + " (did you mean " + meant +
                                 "?); ignored unless a loaded module reads it\n";
        EXPECT_EQ(occurrences(sysLog(), line), 1u) << sysLog();
        EXPECT_EQ(occurrences(errors(), line), 1u) << errors();
    }
    EXPECT_EQ(occurrences(sysLog(), "(WRN0060)"), 2u) << "keys known in another case are not reported";
}

TEST_F(DravelOperatorTest, TheServiceManagerLearnsWhenDravelListensAndWhenItStops) {
    startPbx();
    NotifySocket manager(_directory.file("notify"));
    ASSERT_TRUE(manager.bound());
    collectErrors(_dravel, _directory);
    startUnderServiceManager();
    EXPECT_EQ(manager.next(), "READY=1");
    EXPECT_NE(sysLog().find("Tessel ready.\n"), std::string::npos) << "ready only once the port listens";
    CstaClient client;
    EXPECT_TRUE(client.connectTo(_port));
    EXPECT_EQ(stopServer(), 0);
    EXPECT_EQ(manager.next(), "STOPPING=1");
    // Why dravel ended is in the journal too, not only in Sys.log.
    EXPECT_NE(errors().find("Server shutdown\n"), std::string::npos) << errors();
    EXPECT_NE(sysLog().find("Server shutdown\n"), std::string::npos) << sysLog();
}

// Under systemd every status line is a message to PID 1: busy traffic costs about one a second,
// a change of state one each, and the last counts still arrive once the traffic stops.
TEST_F(DravelOperatorTest, AThousandRoundTripsCostAHandfulOfStatusMessages) {
    constexpr int kRoundTrips = 1000;
    startPbx();
    NotifySocket manager(_directory.file("notify"));
    CstaClient client;
    serveUnderServiceManager(manager, client);
    if (HasFatalFailure()) {
        return;
    }
    const std::size_t before = manager.statusMessages();

    auto start = std::chrono::steady_clock::now();
    for (int trip = 0; trip < kRoundTrips; ++trip) {
        std::size_t frames = _pbx->payloads().size();
        ASSERT_TRUE(client.send(layer5(Bytes{static_cast<std::uint8_t>(trip)})));
        ASSERT_TRUE(pbxReceives(frames + 1));
        _pbx->sendLayer5(Bytes{static_cast<std::uint8_t>(trip)});
        ASSERT_TRUE(receive(client, 4 * static_cast<std::size_t>(trip + 1)));
    }
    std::string last = manager.nextHolding("1000 messages from the CSTA server, 1000 to it, last fault: ");
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(last.rfind("STATUS=link up, client 127.0.0.1:", 0), 0u) << manager.lastStatus();

    // One a second while the counters move, and the last one after them; no state changed.
    const std::size_t allowed = static_cast<std::size_t>(seconds) + 2;
    EXPECT_LE(manager.statusMessages() - before, allowed) << seconds << " s";
    RecordProperty("status_messages", static_cast<int>(manager.statusMessages() - before));
    EXPECT_EQ(stopServer(), 0);
    EXPECT_EQ(manager.next(), "STOPPING=1");
}

// Under journald standard error is the journal, which stamps each line itself and ranks it by a
// "<n>" prefix; anywhere else the lines carry the program's own time stamp and no prefix.
TEST_F(DravelOperatorTest, LinesToTheJournalCarryTheirPriorityInsteadOfATimeStamp) {
    const std::regex stamp(R"(^\d+\.\d{6}: )");
    const struct {
        const char* what;
        bool journal;
        std::string stream; // JOURNAL_STREAM; "match" for the one standard error goes to
    } cases[] = {
        {"standard error is the journal", true, "match"},
        {"no journal", false, ""},
        {"the journal is another stream", false, "1:1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDirectory directory;
        const std::string errorFile = directory.file("stderr.txt");
        directory.write("stderr.txt", "");
        struct stat status {};
        ASSERT_EQ(stat(errorFile.c_str(), &status), 0);
        std::vector<std::string> environment;
        if (!c.stream.empty()) {
            environment.push_back("JOURNAL_STREAM=" +
                                  (c.stream == "match"
                                       ? std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino)
                                       : c.stream));
        }
        // Served with a warning at start and the client's story; then one that cannot start.
        std::remove(_directory.file("Sys.log").c_str());
        startPbx();
        ChildProcess served;
        served.setErrorFile(errorFile);
        ASSERT_TRUE(served.start(kDravel, {kDravel, "-s", "-c", writeConfiguration()}, environment,
                                 _directory.path()));
        ASSERT_TRUE(waitForLog("Sys.log", "Tessel ready.\n")) << sysLog();
        CstaClient client;
        ASSERT_TRUE(connectServed(client));
        ASSERT_TRUE(pumpUntil([&] {
            return directory.read("stderr.txt").find("accepted TCP-client") != std::string::npos;
        })) << directory.read("stderr.txt");
        served.signal(SIGTERM);
        EXPECT_EQ(served.wait(), 0);
        ChildProcess refused;
        refused.setErrorFile(directory.file("refused.txt"));
        directory.write("refused.txt", "");
        std::vector<std::string> refusedEnvironment = environment;
        if (c.stream == "match") {
            ASSERT_EQ(stat(directory.file("refused.txt").c_str(), &status), 0);
            refusedEnvironment = {"JOURNAL_STREAM=" + std::to_string(status.st_dev) + ":" +
                                  std::to_string(status.st_ino)};
        }
        ASSERT_TRUE(refused.start(kDravel, {kDravel, "-s", "-c", writeConfiguration({}, false)},
                                  refusedEnvironment, _directory.path()));
        EXPECT_EQ(refused.wait(), 1);

        const std::string errors = directory.read("stderr.txt") + directory.read("refused.txt");
        const struct {
            std::string line;
            const char* priority;
        } lines[] = {
            {"(WRN0112)Dravel: the CSTA port", "<4>"},
            {"Dravel accepted TCP-client 127.0.0.1:", "<6>"},
            {"(ERR0026)Missing mandatory key \"serialDevice\"", "<3>"},
        };
        std::istringstream text(errors);
        std::map<std::string, std::string> found;
        for (std::string line; std::getline(text, line);) {
            for (const auto& expected : lines) {
                std::size_t at = line.find(expected.line);
                if (at != std::string::npos && found.count(expected.line) == 0) {
                    found[expected.line] = line;
                    if (c.journal) {
                        EXPECT_EQ(line.substr(0, at), expected.priority) << line;
                    } else {
                        EXPECT_TRUE(std::regex_search(line, stamp)) << line;
                        EXPECT_EQ(line.find('<'), std::string::npos) << line;
                    }
                }
            }
        }
        EXPECT_EQ(found.size(), std::size(lines)) << errors;
    }
}

} // namespace
} // namespace e2e
