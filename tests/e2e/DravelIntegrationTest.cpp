// The real dravel program between a CSTA client on loopback and pbxsim on a pseudo-terminal.

#include "tests/e2e/DravelTestSupport.h"
#include "tests/e2e/ProgramTestSupport.h"

#include <csignal>
#include <fstream>
#include <sstream>

namespace e2e {
namespace {

// ---- Command line ----------------------------------------------------------------------------

struct CommandLineCase {
    // Becomes part of the test's name through caseName, so it has to be unique within its suite
    // and made of letters, digits and underscores, as GoogleTest demands.
    const char* name;
    // What follows the program's name on the command line; argument 0 is not listed here.
    std::vector<std::string> arguments;
    int status;
    std::string output; // the whole output; "{program}" stands for argument 0
};

// Compared character by character, tabs and line ends included, so any change to the help text has
// to be made here too. The program's path is left open because it is known only through kDravel.
const std::string kUsage =
    "Usage: {program} [options]\n"
    "\t-i, -u print how the service is installed: here it is a systemd unit\n"
    "\t-s do not run as service\n"
    "\t-c <config file> (without -c: /etc/dravel/dravel.conf when it exists, else Default.conf beside the "
    "program)\n"
    "\t-t check the configuration file, report every problem on standard error and end: 0 when "
    "it has none, 1 when it has any\n"
    "\t-loadModules <module;module...> load modules before the configuration (not "
    "with -c)\n"
    "\t-svcId <id>/<name> the service name given to modules\n"
    "\t-v, --version print version information\n"
    "\t-?, -h, --help help\n";

// The padding is part of the comparison: each value starts after 18 characters, as in "Comments"
// plus ten spaces or "OriginalFilename" plus two.
const std::string kVersion = "Comments          Norvane CSTA Dravel\n"
                             "CompanyName       Brevik\n"
                             "FileDescription   Norvane CSTA Dravel\n"
                             "FileVersion       1.0.0.0\n"
                             "InternalName      CSTADravel\n"
                             "LegalCopyright    Copyright (C) Brevik\n"
                             "OriginalFilename  dravel\n"
                             "ProductName       Norvane CSTA Dravel\n"
                             "ProductVersion    1.0\n";

// The literals join into one line with a single line end, so the hint has to be printed unwrapped.
const std::string kServiceHint =
    "NorvaneCSTADravel Hicom 150 E: on this platform the service is the systemd unit dravel.service "
    "installed with the program (systemctl enable --now dravel); the program itself installs and "
    "removes nothing\n";

class CommandLineTest : public DravelTest, public ::testing::WithParamInterface<CommandLineCase> {};

// No PBX is started and no server is waited for: each of these command lines has to end the
// program by itself.
TEST_P(CommandLineTest, PrintsAndEndsWithoutStarting) {
    const CommandLineCase& c = GetParam();
    startDravel(c.arguments);
    // The output is compared whole, so it is read after the process has ended and can print
    // nothing more.
    int status = _dravel.wait();
    std::string expected = c.output;
    // The 9 is the length of "{program}". Replacing one occurrence is enough, since kUsage holds
    // it once; the version and service texts hold none and pass through unchanged.
    if (std::size_t at = expected.find("{program}"); at != std::string::npos) {
        expected.replace(at, 9, kDravel);
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(_dravel.output(), expected);
}

// Gives GoogleTest readable names in place of running numbers. It is a template so that both
// parameterised suites can share it; a case type needs no more than a name member.
template <class Case> std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

// The mixed cases fix which option wins. "-?" beats a later "-v" and ends with 1, while "-h"
// prints the same text and ends with 0. "/REGSERVER" counts in first place, but after "-s" it is
// passed over and "-v" decides.
INSTANTIATE_TEST_SUITE_P(
    Dravel, CommandLineTest,
    ::testing::Values(CommandLineCase{"Help", {"-?"}, 1, kUsage},
                      CommandLineCase{"HelpBeforeVersion", {"-c", "x.conf", "-?", "-v"}, 1, kUsage},
                      CommandLineCase{"AskedForHelp", {"-h"}, 0, kUsage},
                      CommandLineCase{"AskedForHelpLong", {"-s", "--help"}, 0, kUsage},
                      CommandLineCase{"Version", {"-v"}, 0, kVersion},
                      CommandLineCase{"VersionLong", {"-c", "x.conf", "--version"}, 0, kVersion},
                      CommandLineCase{"ConsoleAndVersion", {"-s", "-v"}, 0, kVersion},
                      CommandLineCase{"Install", {"-i"}, 0, kServiceHint},
                      CommandLineCase{"ConsoleAndUninstall", {"-s", "-u"}, 0, kServiceHint},
                      CommandLineCase{"Register", {"/REGSERVER"}, 0, kServiceHint},
                      CommandLineCase{"UnregisterFirst", {"/UNREGSERVER", "-v"}, 0, kServiceHint},
                      CommandLineCase{"RegisterOnlyAsFirst", {"-s", "/REGSERVER", "-v"}, 0, kVersion}),
    caseName<CommandLineCase>);

// ---- Fatal starts ----------------------------------------------------------------------------

struct ConsoleCase {
    const char* name;
    std::vector<std::string> arguments;
    // Searched for as one piece within the output, so where it holds two lines they must follow
    // each other directly and in this order; other output around them is allowed.
    std::string consoleLines;
};

class ConsoleFallbackTest : public DravelTest, public ::testing::WithParamInterface<ConsoleCase> {};

// Without a service manager dravel says so and runs in console mode; with "-s" it does not try.
// Either way a configuration without a serial device ends it with status 1.
TEST_P(ConsoleFallbackTest, MissingSerialDeviceEndsWithStatusOne) {
    // A copy, because the parameter is constant and the configuration is still to be appended
    // after the case's own arguments.
    std::vector<std::string> arguments = GetParam().arguments;
    arguments.push_back("-c");
    arguments.push_back(writeConfiguration({}, false));
    startDravel(arguments);
    EXPECT_EQ(_dravel.wait(), 1);
    EXPECT_NE(_dravel.output().find(GetParam().consoleLines), std::string::npos) << _dravel.output();
    EXPECT_NE(sysLog().find("(ERR0026)Missing mandatory key \"serialDevice\" in Configuration File!Killing "
                            "Process.\n"),
              std::string::npos)
        << sysLog();
}

INSTANTIATE_TEST_SUITE_P(
    Dravel, ConsoleFallbackTest,
    ::testing::Values(ConsoleCase{"ServiceFirst",
                                  {},
                                  "Running as service not possible.\nStarting server in console mode\n"},
                      ConsoleCase{"ConsoleAtOnce", {"-s"}, "Starting server in console mode\n"}),
    caseName<ConsoleCase>);

TEST_F(DravelTest, APortInUseEndsWithStatusOne) {
    startPbx();
    // Takes the port before dravel starts and keeps it until the test ends. The check below stops
    // the test if the port was not obtained, since dravel would then have no reason to fail.
    PortHolder holder(_port);
    ASSERT_TRUE(holder.holding());

    // Has to come before the start, so that errors from the program's first moments are collected
    // as well.
    collectErrors(_dravel, _directory);
    startDravel({"-s", "-c", writeConfiguration()});
    EXPECT_EQ(_dravel.wait(), 1);
    const std::string line = "(ERR0025)Dravel: could not get TCP port " + std::to_string(_port) + "\n";
    EXPECT_NE(sysLog().find(line), std::string::npos) << sysLog();
    // The reason also reaches standard error (the journal), once.
    const std::string errors = collectedErrors(_directory);
    EXPECT_EQ(occurrences(errors, line), 1u) << errors;
    // This line is what a completed start logs, so its absence shows that dravel gave up before it
    // was ready.
    EXPECT_EQ(sysLog().find("Tessel ready."), std::string::npos);
}

TEST_F(DravelTest, RejectedLineSettingsAreReportedAndTheDefaultsUsed) {
    startPbx();
    // Two bad values are mixed with two good ones to show that each key is judged alone: 9 data
    // bits and 3 stop bits fall back to 8 and 1, while 19200 and even parity are kept.
    startServer({{"dataBits", "9"}, {"parity", "EVEN"}, {"stopBits", "3"}, {"baudRate", "19200"}});
    CstaClient client;
    ASSERT_TRUE(connectServed(client));
    // A pseudo-terminal keeps the rate and the stop bits; data bits and parity show in the
    // settings dravel writes to its link log (pairs separated by CR LF).
    PseudoTerminal::LineSettings line = _pbx->lineSettings();
    EXPECT_EQ(line.baudRate, 19200u);
    EXPECT_EQ(line.stopBits, 1);
    // The CR LF belongs to the search text, so that a longer value beginning with the same
    // characters does not match.
    for (const char* setting : {"dataBits : 8\r\n", "parity : even\r\n", "stopBits : 1\r\n"}) {
        EXPECT_NE(linkLog().find(setting), std::string::npos) << setting;
    }
    client.closeConnection();
    EXPECT_EQ(stopServer(), 0) << sysLog() << linkLog() << _dravel.output();
    // Written before dravel's own logs exist, so on the console.
    const std::string console = _dravel.output();
    EXPECT_NE(console.find("(WRN0014)Invalid value for key: dataBits = 9; using default\n"),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("(WRN0014)Invalid value for key: stopBits = 3; using default\n"),
              std::string::npos);
    // "EVEN" is accepted despite its capitals and logged as "even", so it must not be reported.
    EXPECT_EQ(console.find("(WRN0014)Invalid value for key: parity"), std::string::npos);
}

// ---- The life of a CSTA server connection ----------------------------------------------------

TEST_F(DravelTest, AConnectionFromSetupFrameToResetAndTheNextClient) {
    startPbx();
    startServer();
    CstaClient client;
    ASSERT_TRUE(connectServed(client));

    // To the PBX: a layer-5 message with its header, a raw one as its payload alone, and a layer-5
    // message of the largest length.
    const Bytes longData = sequence(255);
    ASSERT_TRUE(client.send(layer5(bytesOf({0x41, 0x42})) + raw(bytesOf({1, 2, 3})) + layer5(longData)));
    // The counts given to pbxReceives run from the PBX's start and include the setup frame: one
    // for that and three for the messages make 4. Later waits in this test build on the same
    // total.
    ASSERT_TRUE(pbxReceives(4));
    // This is a copy and does not follow later traffic, so it is fetched again further down. Entry
    // 0 is the setup frame; the client's messages begin at 1.
    std::vector<Bytes> payloads = _pbx->payloads();
    EXPECT_EQ(payloads[1], layer5(bytesOf({0x41, 0x42})));
    EXPECT_EQ(payloads[2], bytesOf({1, 2, 3}));
    EXPECT_EQ(payloads[3], layer5(longData));

    // To the CSTA server: a whole message, a payload that is none (raw), and 600 bytes in three
    // fragments joined into one message.
    const Bytes fragmented = sequence(600, 7);
    _pbx->sendLayer5(bytesOf({0x4f, 0x4b}));
    _pbx->sendPayload(bytesOf({9, 8, 7}));
    _pbx->sendFragments(fragmented);
    const Bytes expected = layer5(bytesOf({0x4f, 0x4b})) + raw(bytesOf({9, 8, 7})) + layer5(fragmented);
    // TCP may deliver the three messages in pieces, so the wait is for their total length before
    // contents and order are compared.
    ASSERT_TRUE(receive(client, expected.size()));
    EXPECT_EQ(client.received(), expected);

    // The client leaves while frames wait for the PBX; they still go out, then the links reset.
    // The PBX reads nothing meanwhile, so nothing is acknowledged before the client has gone.
    _pbxPaused = true;
    // With the PBX paused none of these can be acknowledged, which keeps dravel in its flushing
    // state for the steps that follow.
    ASSERT_TRUE(client.send(layer5(bytesOf({1})) + layer5(bytesOf({2})) + layer5(bytesOf({3}))));
    client.closeConnection();
    // Dravel must have noticed the departure before the next client tries; otherwise that client
    // would be turned away merely as a second one, and the flushing state would go untested.
    ASSERT_TRUE(waitForLog("Sys.log", "Dravel Closing TCP-client connection\n"));
    CstaClient refused;
    // The connection itself succeeds and is then closed by dravel, so the refusal shows in the
    // close and not in connectTo.
    ASSERT_TRUE(refused.connectTo(_port));
    ASSERT_TRUE(waitForClose(refused));
    // Resumed after the refusal has been seen. Earlier, the frames could be acknowledged and the
    // links reset in time for that client to be served.
    _pbxPaused = false;
    ASSERT_TRUE(pbxReceives(7));
    payloads = _pbx->payloads();
    EXPECT_EQ(payloads[4], layer5(bytesOf({1})));
    EXPECT_EQ(payloads[5], layer5(bytesOf({2})));
    EXPECT_EQ(payloads[6], layer5(bytesOf({3})));

    // Once reset, a new client is served from the setup frame on.
    std::unique_ptr<CstaClient> next = connectAfterReset();
    // Stops at a null pointer, because the lines below dereference it.
    ASSERT_TRUE(next);
    // A setup frame carries no payload, so an empty last entry shows that the link was set up
    // afresh for this client.
    EXPECT_TRUE(_pbx->payloads().back().empty());
    ASSERT_TRUE(next->send(raw(bytesOf({0x55}))));
    // Seven frames from before, the new setup frame and this message make 9.
    ASSERT_TRUE(pbxReceives(9));
    EXPECT_EQ(_pbx->payloads().back(), bytesOf({0x55}));
    _pbx->sendLayer5(bytesOf({0x66}));
    // Four bytes are three of layer-5 header and one of data.
    ASSERT_TRUE(receive(*next, 4));
    EXPECT_EQ(next->received(), layer5(bytesOf({0x66})));

    EXPECT_EQ(stopServer(), 0);
    EXPECT_NE(sysLog().find("Server shutdown\n"), std::string::npos);
}

TEST_F(DravelTest, ASecondClientIsClosedAtOnceAndTheFirstKeepsWorking) {
    startPbx();
    startServer();
    CstaClient first;
    ASSERT_TRUE(connectServed(first));
    CstaClient second;
    ASSERT_TRUE(second.connectTo(_port));
    // Waiting for the close first means that the traffic below runs after the refusal, which is
    // what has to leave the first client undisturbed.
    ASSERT_TRUE(waitForClose(second));

    ASSERT_TRUE(first.send(layer5(bytesOf({0x31}))));
    ASSERT_TRUE(pbxReceives(2));
    EXPECT_EQ(_pbx->payloads().back(), layer5(bytesOf({0x31})));
    _pbx->sendLayer5(bytesOf({0x32}));
    ASSERT_TRUE(receive(first, 4));
    EXPECT_EQ(first.received(), layer5(bytesOf({0x32})));
    EXPECT_FALSE(first.closedByPeer());
    EXPECT_EQ(stopServer(), 0);
}

// With every frame acknowledged there is nothing to flush: the links are reset at once and the
// next client is served from its setup frame on.
TEST_F(DravelTest, AClientLeavingWithNothingPendingIsFollowedByTheNext) {
    startPbx();
    startServer();
    CstaClient first;
    ASSERT_TRUE(connectServed(first));
    ASSERT_TRUE(first.send(layer5(bytesOf({0x21}))));
    // The setup frame and the one message. Once the PBX has taken it, the client can leave without
    // frames queued behind it.
    ASSERT_TRUE(pbxReceives(2));
    first.closeConnection();
    // A client connecting before dravel has noticed the departure could be refused as a second
    // one.
    ASSERT_TRUE(waitForLog("Sys.log", "Dravel Closing TCP-client connection\n"));

    // The data byte differs from the first client's 0x21, so a leftover frame cannot be mistaken
    // for the new one.
    expectServedAfterReset(0x22);
    EXPECT_EQ(stopServer(), 0);
}

TEST_F(DravelTest, AReadWithOneAndAHalfMessagesPassesOneAndKeepsTheRest) {
    startPbx();
    startServer();
    CstaClient client;
    ASSERT_TRUE(connectServed(client));
    const Bytes first = layer5(sequence(120));
    const Bytes second = layer5(sequence(100, 0x80));
    const Bytes stream = first + second;
    // With three header bytes each, the messages are 123 and 103 bytes long. The cut is at 123 +
    // 51 = 174, so the first part ends inside the second message and 52 bytes remain.
    const std::size_t cut = first.size() + second.size() / 2;

    ASSERT_TRUE(client.send(Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut))));
    // Waiting here keeps the two parts from reaching dravel in a single read, and shows that the
    // first message is passed on without waiting for the rest of the second.
    ASSERT_TRUE(pbxReceives(2));
    EXPECT_EQ(_pbx->payloads().back(), first);
    // These 52 bytes start in the middle of a message and have no header of their own; they make
    // sense to dravel only together with the 51 it kept.
    ASSERT_TRUE(client.send(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(cut), stream.end())));
    ASSERT_TRUE(pbxReceives(3));
    EXPECT_EQ(_pbx->payloads().back(), second);
    EXPECT_EQ(stopServer(), 0);
}

TEST_F(DravelTest, TheA6VariantIsSpokenWhenTheLinkedPbxIsAnotherOne) {
    startPbx("Hicom150");
    // Both ends have to be set to the same PBX: the simulator through startPbx, dravel through
    // this key.
    startServer({{"linkedPbx", "Hicom150"}});
    CstaClient client;
    ASSERT_TRUE(connectServed(client));
    ASSERT_TRUE(client.send(layer5(bytesOf({0x10, 0x02, 0x03}))));
    ASSERT_TRUE(pbxReceives(2));
    EXPECT_EQ(_pbx->payloads().back(), layer5(bytesOf({0x10, 0x02, 0x03})));
    EXPECT_EQ(stopServer(), 0);
}

// ---- Record and playback ---------------------------------------------------------------------

TEST_F(DravelTest, RecordModeWritesEveryMessageBetweenTheLinks) {
    startPbx();
    // Reverses the whole payload, header included, and the simulator wraps the result as a layer-5
    // message. The question 26 80 02 41 42 therefore comes back with the data 42 41 02 80 26.
    _pbx->setAnswerer([](const Bytes& payload) { return Bytes(payload.rbegin(), payload.rend()); });
    startServer({{"moduleTestCfg", "record"}});
    CstaClient client;
    ASSERT_TRUE(connectServed(client));
    const Bytes question = layer5(bytesOf({0x41, 0x42}));
    ASSERT_TRUE(client.send(question));
    const Bytes answer = layer5(Bytes(question.rbegin(), question.rend()));
    ASSERT_TRUE(receive(client, answer.size()));
    EXPECT_EQ(client.received(), answer);
    EXPECT_EQ(stopServer(), 0);
    // "D" marks what went down to the PBX and "U" what came up from it. The file is read after the
    // shutdown, and the exact comparison also shows that the setup frame is not recorded.
    EXPECT_EQ(_directory.read("record.txt"), "D " + hexOf(question) + "\nU " + hexOf(answer) + "\n");
}

TEST_F(DravelTest, PlaybackAnswersFromTheRecordFile) {
    startPbx();
    const Bytes firstAnswer = layer5(bytesOf({0x4f, 0x4b}));
    const Bytes secondAnswer = layer5(bytesOf({0xaa}));
    // Each "D" line opens a step, and the "U" lines up to the next "D" are its answers. The file
    // also tests what the reader tolerates: a line that is no record is skipped, "U 010203"
    // without a layer-5 header is delivered as raw, and a CR before the line end does no harm.
    _directory.write("record.txt", "D 2680024142\n"
                                   "U " +
                                       hexOf(firstAnswer) +
                                       "\n"
                                       "# not a record line\n"
                                       "U 010203\n"
                                       "D 268001ff\n"
                                       "U " +
                                       hexOf(secondAnswer) + "\r\n");
    startServer({{"moduleTestCfg", "playback"}});
    CstaClient client;
    ASSERT_TRUE(connectServed(client));

    // Deliberately not the message recorded in the first "D" line: playback goes by the order of
    // the client's messages and not by their contents. The second message differs from its record
    // too.
    ASSERT_TRUE(client.send(raw(bytesOf({0x77}))));
    const Bytes expected = firstAnswer + raw(bytesOf({1, 2, 3}));
    ASSERT_TRUE(receive(client, expected.size()));
    EXPECT_EQ(client.received(), expected);
    // Without this the next comparison would still see the first step's answers.
    client.clearReceived();
    ASSERT_TRUE(client.send(layer5(bytesOf({0x01}))));
    ASSERT_TRUE(receive(client, secondAnswer.size()));
    EXPECT_EQ(client.received(), secondAnswer);
    // The PBX saw the setup frame and nothing of the conversation.
    EXPECT_EQ(_pbx->payloads().size(), 1u);
    EXPECT_EQ(stopServer(), 0);
}

TEST_F(DravelTest, PlaybackWithoutRecordFileEndsWithStatusOne) {
    startPbx();
    // Uses startDravel and not startServer, since the program is expected to end instead of
    // becoming ready.
    startDravel({"-s", "-c", writeConfiguration({{"moduleTestCfg", "playback"}})});
    EXPECT_EQ(_dravel.wait(), 1);
    EXPECT_NE(linkLog().find("could not open record.txt for playback"), std::string::npos) << linkLog();
}

// ---- Status ---------------------------------------------------------------------------------

TEST_F(DravelTest, StatusInfoIsLinkDownFromTheClientsLeavingUntilTheReset) {
    startPbx();
    startServer({{"loadModules", STATUS_MODULE}, {"statusFile", _directory.file("status.txt")}});
    auto statusBecomes = [&](const std::string& status) {
        // The whole file is compared, line end included, so a missing or half-written file just
        // leads to another round of the wait.
        return pumpUntil([&] { return _directory.read("status.txt") == "LinkStatus=" + status + "\n"; });
    };
    // The status is up before any client has connected: it tells of the link to the PBX, not of a
    // client.
    EXPECT_TRUE(statusBecomes("LinkUp"));
    CstaClient client;
    ASSERT_TRUE(connectServed(client));
    EXPECT_TRUE(statusBecomes("LinkUp"));

    // Keeps the message unacknowledged, so that the reset cannot come before LinkDown has been
    // seen.
    _pbxPaused = true;
    ASSERT_TRUE(client.send(layer5(bytesOf({0x01}))));
    client.closeConnection();
    EXPECT_TRUE(statusBecomes("LinkDown"));
    _pbxPaused = false;
    // The returned client is destroyed with this statement, so the status below is awaited without
    // holding a client.
    ASSERT_TRUE(connectAfterReset());
    EXPECT_TRUE(statusBecomes("LinkUp"));
    EXPECT_EQ(stopServer(), 0);
}

// ---- Idle ------------------------------------------------------------------------------------

// CPU seconds the process has used so far, from /proc.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    // If the process is gone the text stays empty: rfind then gives npos, adding 2 wraps round to
    // 1, and substr throws. The test fails instead of measuring zero.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command name, which ends with the last ')'.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks[2] = {0, 0};
    // The text now starts at field 3, the process state, hence the first number. Fields 14 and 15
    // are the user and system time in clock ticks and land in ticks[0] and ticks[1].
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14 || number == 15) {
            ticks[number - 14] = std::stol(field);
        }
    }
    // At 100 ticks a second, 30 user and 20 system ticks give 0.5 seconds.
    return static_cast<double>(ticks[0] + ticks[1]) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Not a speed check: a loop that spins instead of waiting would use the whole idle period.
TEST_F(DravelTest, AnIdleDravelUsesNoProcessorTime) {
    constexpr auto kIdle = std::chrono::milliseconds(1500);
    // A spinning loop would use close to the full 1.5 seconds, while waiting uses next to nothing.
    // A third of the period leaves room for housekeeping and for a busy machine.
    constexpr double kBusyLoopBound = 0.5;
    startPbx();
    startServer();
    auto idleCpu = [&] {
        double before = cpuSeconds(_dravel.pid());
        // Nothing serves the PBX side during this sleep, so open exchanges have to be finished
        // before idleCpu is called.
        std::this_thread::sleep_for(kIdle);
        return cpuSeconds(_dravel.pid()) - before;
    };
    // Measured here and again with a client, because dravel waits on different descriptors in the
    // two states and either wait could spin.
    EXPECT_LT(idleCpu(), kBusyLoopBound) << "listening";
    CstaClient client;
    ASSERT_TRUE(connectServed(client));
    ASSERT_TRUE(client.send(layer5(bytesOf({0x01}))));
    ASSERT_TRUE(pbxReceives(2));
    // Lets the simulator deal with what is still on the line, so that the second measurement
    // starts from a quiet link.
    _pbx->poll(50);
    EXPECT_LT(idleCpu(), kBusyLoopBound) << "with a client and the serial device";
    EXPECT_EQ(stopServer(), 0);
}

} // namespace
} // namespace e2e
