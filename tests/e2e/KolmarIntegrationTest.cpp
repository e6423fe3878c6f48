// The real kolmar program between a CSTA client on loopback and capisim's controller and PBX.

#include "bench/ProcessFacts.h"
#include "tests/e2e/KolmarTestSupport.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

namespace e2e {
namespace {

// Runs kolmar as a separate process, with a CSTA client on one side and the simulated CAPI
// controller and PBX on the other, and checks what each side receives, the exit status and the log
// lines. Tests of the command line and of failed starts wait for the process to end; the relay
// tests start a server, connect a client and drive either side. The gate counts the simulator's
// steps and can hold one of them, which lets a test act in the middle of a call's setup or
// clearing. What happens asynchronously is polled with waitUntil before it is judged.
template <class Case> std::string caseName(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

// ---- Command line ----------------------------------------------------------------------------

struct KolmarCommandCase {
    // Becomes the last part of the test's name through caseName, so it has to be unique within the
    // suite and a valid googletest name, without blanks or hyphens.
    const char* name;
    // What comes before the "-c" and file name that the test itself appends.
    std::vector<std::string> arguments;
    int status;
    std::string output; // the whole standard output; "{program}" stands for argument 0
    std::string errors; // the whole standard error
};

// Kept apart from the options because "-?" splits the two: this line goes to standard error and
// the options to standard output. With -h or --help they are joined on standard output.
const std::string kKolmarUsageHead = "Usage: {program} [options]\n";
// Compared as a whole with what the program prints, so a change to the program's help text has to
// be made here too, down to tabs and line ends.
const std::string kKolmarOptions =
    "\t-i, -u print how the service is installed: here it is a systemd unit\n"
    "\t-s do not run as service\n"
    "\t-c <config file> (without -c: /etc/kolmar/kolmar.conf when it exists, else Default.conf beside the "
    "program)\n"
    "\t-t check the configuration file, report every problem on standard error and end: 0 when "
    "it has none, 1 when it has any\n"
    "\t-loadModules <module;module...> load modules before the configuration "
    "(not with -c)\n"
    "\t-svcId <id>/<name> the service name given to modules\n"
    "\t-v, --version print version information\n"
    "\t-?, -h, --help help\n";
const std::string kKolmarVersion = "Comments          Norvane Kolmar Octopus E300\n"
                                   "CompanyName       Brevik\n"
                                   "FileDescription   Norvane Kolmar Octopus E300\n"
                                   "FileVersion       1.0.0.0\n"
                                   "InternalName      Kolmar\n"
                                   "LegalCopyright    Copyright (C) Brevik\n"
                                   "OriginalFilename  kolmar\n"
                                   "ProductName       Norvane Kolmar Octopus E300\n"
                                   "ProductVersion    1.0\n";
const std::string kKolmarServiceHint =
    "NorvaneKolmar Octopus E300: on this platform the service is the systemd unit kolmar.service installed "
    "with "
    "the program (systemctl enable --now kolmar); the program itself installs and removes nothing\n";

// Replaces the first placeholder and no further one, which is enough for texts that name the
// program once. A text without the placeholder, such as the options or an empty string, comes back
// unchanged.
std::string withProgram(std::string text) {
    if (std::size_t at = text.find("{program}"); at != std::string::npos) {
        // 9 is the length of "{program}", braces included.
        text.replace(at, 9, kKolmar);
    }
    return text;
}

class KolmarCommandLineTest : public KolmarTest, public ::testing::WithParamInterface<KolmarCommandCase> {};

// Every switch that only prints works on a machine without CAPI: the configuration given last
// names a CAPI library that does not exist.
TEST_P(KolmarCommandLineTest, PrintsAndEndsWithoutStartingOrCapi) {
    const KolmarCommandCase& c = GetParam();
    // A copy, since the parameter is const and the configuration arguments still have to be added.
    std::vector<std::string> arguments = c.arguments;
    arguments.insert(
        arguments.end(),
        {"-c", writeConfiguration({{"capiLibrary", _directory.file("nowhere/libcapi20.so.3")}})});
    startKolmar(arguments);
    EXPECT_EQ(_kolmar.wait(), c.status);
    // Both streams are compared whole, so an extra line fails the test, as does a line that lands
    // on the wrong stream.
    EXPECT_EQ(_kolmar.output(), withProgram(c.output));
    EXPECT_EQ(errors(), withProgram(c.errors));
    EXPECT_FALSE(_directory.exists("Link.log")) << "no server was started";
}

// Several cases pin which switch wins. "--version -?" prints the version with status 0, so the
// earlier switch decides. "/UNREGSERVER -?" gives the service hint, but "-s /REGSERVER -?" gives
// the help with status 1, because the two slash switches count in first place.
INSTANTIATE_TEST_SUITE_P(
    Kolmar, KolmarCommandLineTest,
    ::testing::Values(
        // "-?" keeps its usage line on standard error; asked for with -h or --help, all of it is output.
        KolmarCommandCase{"Help", {"-?"}, 1, kKolmarOptions, kKolmarUsageHead},
        KolmarCommandCase{
            "HelpAfterConsole", {"-s", "-c", "x.conf", "-?"}, 1, kKolmarOptions, kKolmarUsageHead},
        KolmarCommandCase{"AskedForHelp", {"-h"}, 0, kKolmarUsageHead + kKolmarOptions, ""},
        KolmarCommandCase{"AskedForHelpLong", {"-s", "--help"}, 0, kKolmarUsageHead + kKolmarOptions, ""},
        KolmarCommandCase{"Version", {"-v"}, 0, kKolmarVersion, ""},
        KolmarCommandCase{"VersionLong", {"--version", "-?"}, 0, kKolmarVersion, ""},
        KolmarCommandCase{"Install", {"-i"}, 0, kKolmarServiceHint, ""},
        KolmarCommandCase{"Uninstall", {"-u"}, 0, kKolmarServiceHint, ""},
        KolmarCommandCase{"Register", {"/REGSERVER"}, 0, kKolmarServiceHint, ""},
        KolmarCommandCase{"UnregisterFirst", {"/UNREGSERVER", "-?"}, 0, kKolmarServiceHint, ""},
        KolmarCommandCase{
            "RegisterOnlyAsFirst", {"-s", "/REGSERVER", "-?"}, 1, kKolmarOptions, kKolmarUsageHead}),
    caseName<KolmarCommandCase>);

// ---- Ends at the start -----------------------------------------------------------------------

TEST_F(KolmarTest, NoCapiLibraryEndsWithMinusOneAndSaysWhy) {
    std::string missing = _directory.file("nowhere/libcapi20.so.3");
    startKolmar({"-s", "-c", writeConfiguration({{"capiLibrary", missing}})});
    // An exit status keeps eight bits, so -1 arrives here as 255.
    EXPECT_EQ(_kolmar.wait(), 255);
    std::string expected = "kolmar: cannot load the CAPI library " + missing + ": ";
    EXPECT_EQ(errors().rfind(expected, 0), 0u) << errors();
    // The first line end must also be the last character. On empty output both sides would be npos
    // and equal, so it takes the prefix check before this one to rule that out.
    EXPECT_EQ(errors().find('\n'), errors().size() - 1) << "one line";
    EXPECT_EQ(_kolmar.output(), "");
}

struct UnusableCase {
    const char* name;
    CapiSim::Options options;
    // Starts and ends with a line end. The test below relies on both when it derives the Sys.log
    // text from it.
    std::string line;
    std::string reason; // what Sys.log adds to the line
};

class KolmarUnusableCapiTest : public KolmarTest, public ::testing::WithParamInterface<UnusableCase> {};

TEST_P(KolmarUnusableCapiTest, EndsWithStatusOne) {
    // The simulator runs but is set up to be unusable, so the CAPI library loads and the failure
    // comes later than in the test with the missing library.
    startSim(GetParam().options);
    startKolmar({"-s", "-c", writeConfiguration()});
    EXPECT_EQ(_kolmar.wait(), 1);
    EXPECT_NE(_kolmar.output().find(GetParam().line), std::string::npos) << _kolmar.output();
    EXPECT_NE(linkLog().find("Controller::Controller: Can't register CAPI. Exiting.\n"), std::string::npos)
        << linkLog();
    // Why kolmar ended reaches standard error (the journal) as well, once.
    const std::string line =
        "(ERR0064)Kolmar: Can't register CAPI (the Error: line before says why). Exiting.\n";
    EXPECT_EQ(occurrences(errors(), line), 1u) << errors();
    EXPECT_NE(sysLog().find(line), std::string::npos) << sysLog();
    // And so does the reason, under its own code.
    std::string reason = GetParam().line.substr(1);
    // Puts the reason before the final line end. For RegistrationRefused, "code: 1001\n" becomes
    // "code: 1001; Too many applications\n"; an empty reason leaves the text as it is.
    reason.insert(reason.size() - 1, GetParam().reason);
    EXPECT_NE(sysLog().find("(ERR0083)Kolmar: " + reason), std::string::npos) << sysLog();
}

// Sets the three values the cases vary and leaves the other options at their defaults.
CapiSim::Options optionsWith(std::uint32_t installedInfo, int controllers, std::uint32_t registerInfo) {
    CapiSim::Options options;
    options.installedInfo = installedInfo;
    options.controllers = controllers;
    options.registerInfo = registerInfo;
    return options;
}

// Each case departs from a working setup in one value: the answer to the installation query, the
// number of controllers, or the answer to the registration. The last code is set as 0x1001 and
// expected as "1001", so the program prints it in hexadecimal without a prefix.
INSTANTIATE_TEST_SUITE_P(
    Kolmar, KolmarUnusableCapiTest,
    ::testing::Values(
        UnusableCase{"NotInstalled", optionsWith(0x1009, 1, 0), "\nError: ISDN-driver not installed\n", ""},
        UnusableCase{"NoController", optionsWith(0, 0, 0), "\nError: No ISDN-controller installed\n", ""},
        UnusableCase{"RegistrationRefused", optionsWith(0, 1, 0x1001),
                     "\nError: registering the application in function RegisterCAPI, code: 1001\n",
                     "; Too many applications"}),
    caseName<UnusableCase>);

// A port in use ends kolmar with status 1, as it ends dravel: its lines are written at any
// debugLevel (the coded one on standard error too), the traces only from 4 on.
TEST_F(KolmarTest, APortInUseEndsKolmarWithStatusOne) {
    // Takes the port before kolmar starts and lives until the end of the test, so the port stays
    // occupied throughout.
    PortHolder holder(_port);
    ASSERT_TRUE(holder.holding());
    // With a usable CAPI the occupied port is the one obstacle, and the release of CAPI on the way
    // out can be checked at the end.
    startSim();
    startKolmar({"-s", "-c", writeConfiguration({{"debugLevel", "0"}})});
    // Stops before the system's own error text, which this check leaves open.
    std::string line =
        "(ASSERTION FAILED)KolmarApplication::applicationDidStart: could not open socket for port " +
        std::to_string(_port) + " : ";
    const std::string coded = "(ERR0025)Kolmar: could not get TCP port " + std::to_string(_port) +
                              ": Address already in use; kolmar cannot serve without it. Exiting.\n";
    EXPECT_EQ(_kolmar.wait(), 1) << errors();
    EXPECT_NE(linkLog().find(line), std::string::npos) << linkLog();
    EXPECT_EQ(linkLog().find("Build: "), std::string::npos) << "a trace line at debugLevel 0";
    EXPECT_EQ(occurrences(sysLog(), coded), 1u) << sysLog();
    EXPECT_EQ(occurrences(errors(), coded), 1u) << errors();
    EXPECT_FALSE(_sim->registered()) << "CAPI released on the way out";
}

// Kolmar's own keys pass without a word; a key nobody reads is named in Sys.log and on standard
// error, once.
TEST_F(KolmarTest, OnlyKeysNobodyReadsAreWarnedAbout) {
    // Two keys that kolmar knows and one misspelt key, so that a warning about the wrong key would
    // show up in the counts.
    startServer(
        {{"capiLibrary", "libcapi20.so.3"}, {"cstaLinkNumbr", "892"}, {"cstaLinkAddress", "127.0.0.1"}});
    EXPECT_TRUE(waitUntil([&] { return sysLog().find("(WRN0060)") != std::string::npos; })) << sysLog();
    // The counts below are taken after kolmar has ended, when it can add no further line.
    EXPECT_EQ(stopServer(), 0);
    const std::string line = "(WRN0060)Unknown key cstaLinkNumbr in configuration file " +
                             _directory.file("kolmar.conf") +
                             " (did you mean cstaLinkNumber?); ignored unless a loaded module reads it\n";
    EXPECT_EQ(occurrences(sysLog(), line), 1u) << sysLog();
    EXPECT_EQ(occurrences(errors(), line), 1u) << errors();
    // Counts the code alone, whatever key it names. Together with the exact line found once above,
    // a total of 1 means that no other key was reported.
    EXPECT_EQ(occurrences(sysLog(), "(WRN0060)"), 1u) << "kolmar's own keys are not reported: " << sysLog();
}

// ---- The relay -------------------------------------------------------------------------------

TEST_F(KolmarTest, AClientGetsACallToTheConfiguredNumberAndMessagesGoBothWays) {
    startServer();
    auto client = connectWithCall();
    ASSERT_TRUE(client);
    std::vector<std::string> requests;
    for (const std::string& line : _gate.lines()) {
        if (line.rfind("recv CONNECT_REQ", 0) == 0) {
            requests.push_back(line);
        }
    }
    // The checks below read requests[0], so the test must not go on with an empty list.
    ASSERT_EQ(requests.size(), 1u);
    // CIP value 2, then the called number: its length, the type of number and the digits.
    EXPECT_NE(requests[0].find("params 02 00 05 "), std::string::npos) << requests[0];
    // "params 02 00 05 " has 16 characters and the type of number takes 2 more, so the digits
    // start at offset 18. The length 05 covers that type byte and the four digits 34 37 31 31,
    // which are "4711" in ASCII.
    EXPECT_EQ(requests[0].find(" 34 37 31 31 "), requests[0].find("params 02 00 05 ") + 18) << requests[0];

    // One and a half messages, then the rest; the empty message.
    ASSERT_TRUE(client->send({0x00, 0x02, 0x41, 0x42, 0x00, 0x03, 0x43}));
    // The first write holds 00 02 41 42, a complete message, and 00 03 43, which lacks two bytes.
    // One block may therefore reach the PBX, and the rest has to wait in kolmar.
    ASSERT_TRUE(pbxReceives(1));
    // 44 45 completes the message begun before, and 00 00 is a message of length zero. That makes
    // three in total, and the empty one has to arrive as a block of its own.
    ASSERT_TRUE(client->send({0x44, 0x45, 0x00, 0x00}));
    ASSERT_TRUE(pbxReceives(3));
    EXPECT_EQ(_sim->receivedData(), (std::vector<Bytes>{{0x41, 0x42}, {0x43, 0x44, 0x45}, {}}));

    // PBX to client: a short block and one whose length needs the high byte.
    Bytes large = counting(300, 7);
    _sim->sendData({0x01, 0x02, 0x03});
    _sim->sendData(large);
    // Each block gains a length of two bytes: 3 + 2 = 5 and 300 + 2 = 302. 300 is 0x012C, so its
    // prefix is 01 2C.
    ASSERT_TRUE(receive(*client, 5 + 302));
    Bytes expected = lanMessage({0x01, 0x02, 0x03});
    Bytes second = lanMessage(large);
    expected.insert(expected.end(), second.begin(), second.end());
    // Compares the whole byte stream, so the order of the two blocks and the absence of stray
    // bytes are checked along with their contents.
    EXPECT_EQ(client->received(), expected);
}

TEST_F(KolmarTest, ABlockTheControllerRefusesIsLoggedAndSentAgain) {
    startServer();
    auto client = connectWithCall();
    _sim->failNextData(0x300C);
    ASSERT_TRUE(client->send(lanMessage({0x50})));
    ASSERT_TRUE(client->send(lanMessage({0x51})));
    ASSERT_TRUE(pbxReceives(2));
    // The refused 0x50 still comes before 0x51: kolmar repeats a block before it goes on to the
    // next one, which keeps the client's order.
    EXPECT_EQ(_sim->receivedData(), (std::vector<Bytes>{{0x50}, {0x51}}));
    EXPECT_TRUE(waitUntil([&] {
        return linkLog().find("MainDataConf: ***** fatal: datablock slot 0 ID 0 handle 1 NOT sent , error: "
                              "0x300C 'Data length not supported by current protocol'*****\n") !=
               std::string::npos;
    })) << linkLog();
}

// A CSTA server faster than the ISDN call: what waits for the ISDN side is bounded.
TEST_F(KolmarTest, AClientThatFillsTheSendQueueIsClosedWithALineAndItsCallCleared) {
    startServer({{"writeBufferCapacity", "100"}});
    // The call is held before CAPI confirms it, so that the messages wait.
    _gate.holdAt("recv CONNECT_REQ");
    // Uses connectClient, not connectWithCall, because the call cannot come up while its request
    // is held.
    auto client = connectClient();
    ASSERT_TRUE(_gate.waitUntilHeld());
    Bytes message = counting(40);
    // Two messages of 40 bytes make 80 and fit into the capacity of 100; the third would make 120
    // and closes the client. The expected line counts 80 bytes for two messages, so the length
    // prefixes are left out.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(client->send(lanMessage(message)));
    }
    EXPECT_TRUE(closedByKolmar(*client));
    // The client is closed while the request is still held. The call can be completed and then
    // cleared once the simulator goes on.
    _gate.release();
    EXPECT_TRUE(waitUntil([&] { return _gate.count("call cleared") == 1; })) << linkLog();
    EXPECT_TRUE(_sim->receivedData().empty());
    EXPECT_TRUE(waitUntil([&] {
        return linkLog().find("(ASSERTION FAILED) Controller::enqueue2isdn: the ISDN side does not take the "
                              "client's data fast enough: 2 messages (80 bytes) wait, a message of 40 bytes "
                              "exceeds writeBufferCapacity 100; closing the client connection") !=
               std::string::npos;
    })) << linkLog();
}

TEST_F(KolmarTest, ABlockTheClientCannotTakeIsLogged) {
    // A capacity of 100 cannot take the block of 150 bytes sent below, whether or not the client
    // reads. The expected line gives the size of the block without its length prefix.
    startServer({{"writeBufferCapacity", "100"}});
    auto client = connectWithCall();
    _sim->sendData(counting(150));
    EXPECT_TRUE(closedByKolmar(*client));
    EXPECT_TRUE(waitUntil([&] {
        return linkLog().find("(ASSERTION FAILED) Controller::send2tcp: the client does not take the data "
                              "(writeData: -2), datablock of 150 bytes dropped\n") != std::string::npos;
    })) << linkLog();
}

// ---- Either side goes ------------------------------------------------------------------------

TEST_F(KolmarTest, TheClientClosingClearsTheCall) {
    startServer();
    auto client = connectWithCall();
    client->closeConnection();
    ASSERT_TRUE(waitUntil([&] { return _gate.count("call cleared") == 1; })) << linkLog();
    // Both layers are taken down once each: first the B3 connection, then the call itself.
    EXPECT_EQ(_gate.count("recv DISCONNECT_B3_REQ"), 1u);
    EXPECT_EQ(_gate.count("recv DISCONNECT_REQ"), 1u);
    EXPECT_TRUE(waitUntil([&] {
        return linkLog().find("Controller::processEvent: Connection terminated.\n") != std::string::npos;
    })) << linkLog();
}

TEST_F(KolmarTest, ThePbxClearingClosesTheClientAndTheNextClientGetsANewCall) {
    startServer();
    auto client = connectWithCall();
    _sim->clearCall();
    EXPECT_TRUE(closedByKolmar(*client));
    // Shows that the link is idle again and did not stay tied to the call the PBX has cleared.
    expectANewClientRelays(0x61);
}

TEST_F(KolmarTest, ASecondClientIsNotTakenWhileOneIsConnected) {
    startServer();
    auto first = connectWithCall();
    auto second = connectClient();
    EXPECT_TRUE(closedByKolmar(*second));
    // The refused second client must leave the first one's call untouched, so a message is sent in
    // each direction. The single CONNECT_REQ at the end shows that no second call was placed.
    ASSERT_TRUE(first->send(lanMessage({0x71})));
    ASSERT_TRUE(pbxReceives(1));
    _sim->sendData({0x72});
    // Two bytes of length and one byte of data.
    EXPECT_TRUE(receive(*first, 3));
    EXPECT_EQ(_gate.count("recv CONNECT_REQ"), 1u);
}

TEST_F(KolmarTest, AClientArrivingWhileTheOldCallIsClearedIsClosedWithIt) {
    startServer();
    auto first = connectWithCall();
    // Set before the client leaves, so that the clearing stops at its first request and the second
    // client is sure to arrive in the middle of it.
    _gate.holdAt("recv DISCONNECT_B3_REQ");
    first->closeConnection();
    ASSERT_TRUE(_gate.waitUntilHeld());
    auto second = connectClient();
    // One accepted line belongs to each client. The second proves that kolmar has taken the new
    // connection while the clearing is still held; releasing earlier could let the clearing finish
    // first.
    ASSERT_TRUE(
        waitUntil([&] { return linkLogCount("Controller::processEvent: Connection accepted.\n") == 2; }));
    _gate.release();
    EXPECT_TRUE(closedByKolmar(*second));
    EXPECT_EQ(_gate.count("recv CONNECT_REQ"), 1u) << "no call for a client taken while clearing";
    // Once the clearing is over a client gets its call as usual, which raises the count of
    // requests to 2.
    auto third = connectWithCall();
    EXPECT_EQ(_gate.count("recv CONNECT_REQ"), 2u);
}

TEST_F(KolmarTest, ARefusedCallClosesTheClientAndTheNextClientGetsANewCall) {
    startServer();
    // Set before the client connects, because the connection is what makes kolmar place the call.
    _sim->refuseNextConnect(0x2003);
    auto refused = connectClient();
    EXPECT_TRUE(closedByKolmar(*refused));
    expectANewClientRelays(0x81);
}

TEST_F(KolmarTest, ACallThatCannotBeRequestedClosesTheClientAndTheNextClientTriesAgain) {
    startServer();
    // capisim gone: CAPI refuses the call request at once.
    _sim->stop();
    const std::string line =
        "(ASSERTION FAILED) Controller::processEvent: the call to 4711 could not be placed";
    // The second round shows that a failed request leaves the link ready to try again. The line
    // count must equal the number of the attempt, so each attempt writes it exactly once.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        auto client = connectClient();
        EXPECT_TRUE(closedByKolmar(*client));
        EXPECT_TRUE(waitUntil([&] { return linkLogCount(line) == static_cast<std::size_t>(attempt); }))
            << linkLog();
    }
}

// ---- Idle ------------------------------------------------------------------------------------

// Idle, kolmar waits for CAPI, for its CSTA client and for signals with no time-out: none of its
// threads is put on a processor while nothing happens (the scheduler's own count).
TEST_F(KolmarTest, AnIdleKolmarDoesNotWake) {
    startServer({{"debugLevel", "0"}});
    pid_t pid = _kolmar.pid();
    // The scheduler's count of the times the process was given a processor. It grows with a
    // wake-up however short, which a measure of processor time could miss.
    auto runs = [pid] { return bench::schedulerFigures(pid).timeslices; };
    // Its start has settled once two looks a moment apart see the same count.
    long long settled = -1;
    // A look that sees the count change is repeated. If no two looks 300 ms apart agree before
    // waitUntil gives up, the test ends here.
    ASSERT_TRUE(waitUntil([&] {
        long long before = runs();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        settled = runs();
        return settled == before;
    })) << "kolmar keeps waking while idle";
    // A longer stretch than the one used for settling, so that a timer with a period between 300
    // ms and a second is noticed too.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(runs(), settled);
    EXPECT_EQ(stopServer(), 0);
}

// ---- Status and ending -----------------------------------------------------------------------

TEST_F(KolmarTest, StatusIsLinkDownWhileDialingAndLinkUpWithB3Up) {
    std::string statusFile = _directory.file("status.txt");
    startServer({{"loadModules", STATUS_MODULE}, {"statusFile", statusFile}});
    auto statusBecomes = [&](const std::string& status) {
        return waitUntil([&] { return _directory.read("status.txt") == "LinkStatus=" + status + "\n"; });
    };
    EXPECT_TRUE(statusBecomes("LinkDown"));
    // Holds the request so that kolmar stays in the dialing state for as long as the test needs.
    _gate.holdAt("recv CONNECT_REQ");
    auto client = connectClient();
    ASSERT_TRUE(_gate.waitUntilHeld());
    // Dialing: a status written now says LinkDown.
    std::remove(statusFile.c_str());
    // The file removed above may have been written before the dialing began. One that exists again
    // was written since, while the request was held, so its content is the status during dialing.
    ASSERT_TRUE(waitUntil([&] { return _directory.exists("status.txt"); }));
    EXPECT_EQ(_directory.read("status.txt"), "LinkStatus=LinkDown\n");
    _gate.release();
    EXPECT_TRUE(statusBecomes("LinkUp"));
    _sim->clearCall();
    EXPECT_TRUE(statusBecomes("LinkDown"));
}

TEST_F(KolmarTest, AClearingThatCapiNeverConfirmsEndsAfterModuleTimeoutWithALine) {
    startServer({{"moduleTimeout", "1"}});
    auto client = connectWithCall();
    _gate.holdAt("recv DISCONNECT_B3_REQ");
    // Status 0 is expected although the call was not cleared: the time-out gets its line in
    // Link.log, and the shutdown still counts as orderly.
    EXPECT_EQ(stopServer(), 0);
    // Confirms that the request to clear had reached the simulator and was held there, so the
    // time-out did not come from a request that was never made.
    EXPECT_TRUE(_gate.waitUntilHeld());
    EXPECT_NE(
        linkLog().find("(ASSERTION FAILED) Controller::ClearAllConnections: slot 0 ID 0 not cleared within 1 "
                       "seconds\n"),
        std::string::npos)
        << linkLog();
}

// The operator's stop signals end kolmar through the frame's shutdown, as they end dravel: the
// frame's line, the call cleared, the client closed, the shutdown line, status 0.
struct StopSignalCase {
    const char* name;
    // Sent to the process and also expected in the log line, next to the name below.
    int number;
    const char* signalName;
};

class KolmarStopSignalTest : public KolmarTest, public ::testing::WithParamInterface<StopSignalCase> {};

TEST_P(KolmarStopSignalTest, ClearsTheCallAndEndsThroughTheShutdown) {
    const StopSignalCase& c = GetParam();
    startServer();
    auto client = connectWithCall();
    _kolmar.signal(c.number);
    EXPECT_EQ(_kolmar.wait(), 0);
    // kolmar ended once CAPI had reported the call cleared; capisim notes it with the response.
    EXPECT_TRUE(waitUntil([&] { return _gate.count("call cleared") == 1; })) << linkLog();
    EXPECT_EQ(_gate.count("recv DISCONNECT_B3_REQ"), 1u);
    EXPECT_TRUE(closedByKolmar(*client));
    // Number and name must both match; on Linux the Interrupt case gives "(2, SIGINT)".
    const std::string requested =
        "FApplication exit_server requested (" + std::to_string(c.number) + ", " + c.signalName + ")\n";
    // Exactly one such line, so a single signal is not taken as two requests to stop.
    EXPECT_EQ(linkLogCount(requested), 1u) << linkLog();
    EXPECT_NE(sysLog().find("Server shutdown\n"), std::string::npos) << sysLog();
}

INSTANTIATE_TEST_SUITE_P(Signals, KolmarStopSignalTest,
                         ::testing::Values(StopSignalCase{"Interrupt", SIGINT, "SIGINT"},
                                           StopSignalCase{"Terminate", SIGTERM, "SIGTERM"}),
                         caseName<StopSignalCase>);

} // namespace
} // namespace e2e
