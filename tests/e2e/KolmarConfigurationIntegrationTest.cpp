// An operator's day with kolmar's configuration: the "-t" check, values it cannot take, an unknown
// option, and SIGHUP while a call is up.

#include "tests/e2e/KolmarTestSupport.h"

#include <csignal>

namespace e2e {
namespace {

// Runs the real kolmar program on configuration files written for each case and judges it by its
// exit status and by the coded lines on standard error and in Sys.log. The check runs and the
// refused starts end by themselves, so those tests wait for the process first and read its output
// afterwards. The SIGHUP test instead keeps one process and one call up, rewrites the
// configuration file under it and follows the effect through the logs and a notify socket.
class KolmarConfigurationTest : public KolmarTest {};

TEST_F(KolmarConfigurationTest, TheCheckPassesAGoodFileAndStartsNothing) {
    startSim();
    startKolmar({"-t", "-c", writeConfiguration()});
    EXPECT_EQ(_kolmar.wait(), 0) << errors();
    EXPECT_NE(errors().find("kolmar: configuration file " + _directory.file("kolmar.conf") +
                            ": 0 problems; kolmar would start\n"),
              std::string::npos)
        << errors();
    EXPECT_FALSE(_sim->registered()) << "the check registers nothing with CAPI";
    CstaClient client;
    EXPECT_FALSE(client.connectTo(_port)) << "nothing listens after the check";
}

TEST_F(KolmarConfigurationTest, TheCheckReportsEveryProblemAndTheExitStatusSaysKolmarWouldNotStart) {
    // Four faults in one file: two unusable values, a library that is not there and a misspelt
    // key. The misspelt key gets a warning code, not an error code, yet it counts towards the 4
    // problems in the summary.
    startKolmar({"-t", "-c",
                 writeConfiguration({{"cstaLinkNumber", "08-15"},
                                     {"cstaLinkPort", "25x"},
                                     {"capiLibrary", _directory.file("no-libcapi.so")},
                                     {"debugLevl", "4"}})});
    EXPECT_EQ(_kolmar.wait(), 1) << errors();
    // The plain literals are wrapped in std::string because a braced list in a range-for needs one
    // element type, and two of the entries are built by concatenation.
    for (const std::string& line :
         {std::string(
              "(ERR0090)Invalid value for key cstaLinkNumber: \"08-15\" is not a dialling number (the "
              "key takes the digits 0 to 9); the program cannot start without a valid one\n"),
          std::string(
              "(ERR0090)Invalid value for key cstaLinkPort: \"25x\" is not a whole number (the key takes 1 "
              "to 65535); the program cannot start without a valid one\n"),
          "(ERR0092)Kolmar: cannot load the CAPI library " + _directory.file("no-libcapi.so"),
          "(WRN0060)Unknown key debugLevl in configuration file " + _directory.file("kolmar.conf"),
          std::string(": 4 problems; kolmar would not start\n")}) {
        EXPECT_EQ(occurrences(errors(), line), 1u) << line << "\n" << errors();
    }
    EXPECT_EQ(_kolmar.output().find("(ASSERTION FAILED)"), std::string::npos) << _kolmar.output();
}

// The values that guard who may place the call: never read in part, never widened to everyone.
TEST_F(KolmarConfigurationTest, TheCheckFailsForEveryGuardingValueItCannotReadWhole) {
    const std::string file = _directory.file("kolmar.conf");
    const struct {
        KolmarConfigLine line;
        int status;
        // Beginnings of the coded lines expected, in the order they are printed; empty when the
        // value is accepted.
        std::vector<std::string> coded;
    } cases[] = {
        {{"cstaClientAllow", "\"10.9.9.9"}, 1, {"(WRN0009)", "(ERR0093)Line 1 of " + file}},
        {{"cstaClientAllow", "\"\""},
         1,
         {"(ERR0110)Kolmar: invalid cstaClientAllow \"\": it names no address"}},
        {{"cstaClientAllow", ","}, 1, {"(ERR0110)Kolmar: invalid cstaClientAllow \",\""}},
        {{"cstaClientAllow", "127.0.0.1 127.0.0.2"}, 1, {"(WRN0009)", "(ERR0093)Line 1 of " + file}},
        {{"cstaClientAllow", "\"127.0.0.1 127.0.0.2\""}, 0, {}},
        {{"cstaLinkAddress", "any"}, 1, {"(ERR0090)Invalid value for key cstaLinkAddress: \"any\""}},
        {{"cstaClientAlow", "127.0.0.1"},
         1,
         {"(WRN0060)Unknown key cstaClientAlow in configuration file " + file +
          " (did you mean cstaClientAllow?)"}},
    };
    for (const auto& c : cases) {
        startKolmar({"-t", "-c", writeConfiguration({c.line})});
        EXPECT_EQ(_kolmar.wait(), c.status) << c.line.value << errors();
        std::vector<std::string> printed = codedLines(errors());
        // The summary has to agree with the lines printed: the unclosed quote gives a warning and
        // an error, so it must say 2, and the quoted pair must give 0.
        EXPECT_EQ(summaryCount(errors()), static_cast<long>(printed.size())) << errors();
        // A different number of lines ends the test here, since the loop below uses the index into
        // printed for c.coded as well.
        ASSERT_EQ(printed.size(), c.coded.size()) << c.line.value << errors();
        for (std::size_t i = 0; i < printed.size(); ++i) {
            // With position 0, rfind matches at the very start or not at all, which makes this a
            // test for a prefix.
            EXPECT_EQ(printed[i].rfind(c.coded[i], 0), 0u) << c.line.value << "\n" << printed[i];
        }
    }
}

// Without "-t" a bad number stops the start: dialling the bytes as written would call no one.
TEST_F(KolmarConfigurationTest, ANumberThatIsNoDiallingNumberStopsTheStart) {
    // CAPI is there for this start, so its absence cannot be what gives status 1.
    startSim();
    startKolmar({"-s", "-c", writeConfiguration({{"cstaLinkNumber", "abc"}})});
    EXPECT_EQ(_kolmar.wait(), 1) << errors();
    const std::string line =
        "(ERR0090)Invalid value for key cstaLinkNumber: \"abc\" is not a dialling number";
    EXPECT_EQ(occurrences(errors(), line), 1u) << errors();
    EXPECT_EQ(occurrences(sysLog(), line), 1u) << sysLog();
}

TEST_F(KolmarConfigurationTest, AnUnknownOptionIsNamedWithTheUsage) {
    startKolmar({"--config", "kolmar.conf"});
    // Status 2 tells a wrong command line apart from the 1 that a bad configuration gives.
    EXPECT_EQ(_kolmar.wait(), 2);
    EXPECT_EQ(errors().find(kKolmar + ": unknown option --config\nUsage: "), 0u) << errors();
    EXPECT_EQ(_kolmar.output(), "");
}

TEST_F(KolmarConfigurationTest, SighupAppliesTheNewDebugLevelAndKeepsTheCall) {
    startSim();
    // Bound before kolmar starts, because READY=1 must find a receiver when the start is complete.
    NotifySocket manager(_directory.file("notify"));
    ASSERT_TRUE(manager.bound());
    startKolmar({"-s", "-c", writeConfiguration({{"debugLevel", "0"}})},
                {"NOTIFY_SOCKET=" + _directory.file("notify")});
    ASSERT_EQ(manager.next(), "READY=1");
    auto client = connectWithCall();
    ASSERT_TRUE(client);
    EXPECT_NE(manager.nextHolding("call established, B3 up, client 127.0.0.1:"), "");
    // The call is already up by now, so events have been processed; finding no trace of them is
    // the baseline for the level-4 line expected after the reload.
    EXPECT_EQ(linkLogCount("Controller::processEvent:leaving Method."), 0u) << "no level-4 lines at level 0";

    // Two changes at once, with different outcomes: the new debug level takes effect, while the
    // changed number is answered with the warning WRN0091 and the existing call stays.
    writeConfiguration({{"debugLevel", "4"}, {"cstaLinkNumber", "4712"}});
    _kolmar.signal(SIGHUP);
    // The signal is handled at some later moment, so the test waits for this line before it looks
    // at what the reload did.
    EXPECT_TRUE(waitUntil([&] { return sysLog().find("Configuration reloaded from") != std::string::npos; }))
        << sysLog();
    EXPECT_NE(errors().find("(WRN0091)Reload (SIGHUP): cstaLinkNumber changed in " +
                            _directory.file("kolmar.conf")),
              std::string::npos)
        << errors();
    EXPECT_NE(manager.nextHolding("last fault: (WRN0091)Reload (SIGHUP): cstaLinkNumber changed"), "");

    // The call is still up and carries the client's next message; the new level writes its lines.
    std::size_t before = _sim->receivedData().size();
    ASSERT_TRUE(client->send(lanMessage({0x17})));
    EXPECT_TRUE(pbxReceives(before + 1));
    EXPECT_EQ(_gate.count("recv DISCONNECT_REQ"), 0u) << "the reload cleared no call";
    EXPECT_GT(linkLogCount("Controller::enqueue2isdn: enq:"), 0u) << linkLog();
    EXPECT_NE(manager.nextHolding("1 messages to the PBX"), "");
    EXPECT_EQ(stopServer(), 0) << "SIGHUP did not end kolmar";
}

} // namespace
} // namespace e2e
