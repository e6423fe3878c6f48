// OstraSetup.exe under Wine with tapisim keeping the telephony provider list: one prefix for the suite.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/wine/TapiSimPeer.h"
#include "tests/wine/WineSession.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* providersKey = R"(HKLM\Software\Microsoft\Windows\CurrentVersion\Telephony\Providers)";
constexpr const char* ostraKey = R"(HKLM\Software\Brevik\Ostra)";
constexpr const char* providerFile = R"(C:\windows\system32\Ostra.tsp)";
// exitCode gives its result as text, so the expected codes here are strings too, written with
// eight hex digits.
constexpr const char* alreadyInstalled = "0x80000056";
constexpr const char* invalidParameter = "0x80000032";

// The box texts are compared whole, so the blank before each line break counts as well.
constexpr const char* englishRemovalRefused = "The Norvane Server is already deinstalled. \n";
constexpr const char* englishAlreadyInstalled = "A Norvane TSP is already installed. \nPlease deinstall the "
                                                "Norvane TSP first, before continuing with the "
                                                "installation. \n";

// The tests share one session, so registry entries and files outlive each test; SetUp puts them
// back to a known state before the next one.
class OstraSetupUnderWine : public ::testing::Test {
protected:
    // gtest calls this once before the first test, without a fixture object, which is why the
    // session sits in a static pointer.
    static void SetUpTestSuite() { session = new WineSession; }
    static void TearDownTestSuite() {
        delete session;
        session = nullptr;
    }

    // No provider listed, no provider key, both program files in the system directory.
    void SetUp() override {
        ASSERT_EQ(session->failure(), "");
        // A minus sign before the key name makes the import delete the key with all its values, so
        // a provider that one test leaves listed is gone for the next.
        ASSERT_TRUE(session->importRegistry("REGEDIT4\n\n[-HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\"
                                            "CurrentVersion\\Telephony\\Providers]\n\n"
                                            "[-HKEY_LOCAL_MACHINE\\Software\\Brevik\\Ostra]\n"));
        // Placeholders holding just their own name: the tests look only at whether they exist.
        // Uninstalling deletes them, so they are written anew for each test.
        for (const char* name : {"Ostra.tsp", "Agentor.exe"})
            std::ofstream(session->systemDir() + "/" + name) << name;
    }

    // Waits for the program to end, so it suits only runs that show no box. Tests that expect one
    // call launch and exitCode themselves and read the box in between.
    std::string setup(const std::string& commandLine, const Environment& extra = {}) {
        return session->exitCode(session->launch("OstraSetup.exe", commandLine, extra));
    }

    // True while either file is left, so a false result proves that both are gone.
    bool programFilesExist() {
        return fs::exists(session->systemDir() + "/Ostra.tsp") ||
               fs::exists(session->systemDir() + "/Agentor.exe");
    }

    // Agentor from the work folder, with tapisim; it has no lines to open, or with boxOpen one agent
    // line that cannot be opened, and the box saying so stays on the screen.
    WineSession::Launched startAgentor(bool boxOpen = false) {
        const std::string lines = boxOpen ? "\"numLines\"=dword:00000001\n\"line0\"=\"x:Agent:agent\"\n"
                                          : "\"numLines\"=dword:00000000\n";
        EXPECT_TRUE(session->importRegistry("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Brevik\\Ostra]\n" +
                                            lines + "\"DebugLevel\"=dword:00000000\n"));
        WineSession::Launched agentor = session->launch(
            "Agentor.exe", "", {{"TAPISIM_PORT", std::to_string(peer.port())}, {"TAPISIM_OPEN_FAILS", "0"}});
        // EXPECT rather than ASSERT, because gtest's fatal checks cannot be used in a function
        // that returns a value.
        EXPECT_TRUE(peer.accept());
        if (boxOpen) {
            // Returning only once the box is up means that the caller's next step meets an Agentor
            // already showing it.
            EXPECT_NE(session->tool({"showing", "ACD Initialization Error"}), "<no box>");
        }
        peer.sync();
        return agentor;
    }

    static WineSession* session;
    // gtest builds a new fixture object for each test, so each has its own peer, whose port
    // startAgentor passes on in TAPISIM_PORT.
    TapiSimPeer peer;
};

WineSession* OstraSetupUnderWine::session = nullptr;

TEST_F(OstraSetupUnderWine, BuildRegCreatesTheKeyReadableByUsersWritableByTheTelephonyService) {
    EXPECT_EQ(setup("-buildReg"), "0x00000000");
    const std::string acl = session->tool({"acl"});
    // Users (read, 0x20019) and Network Service (read and write, 0x2001f), by SID; nobody gets full control.
    EXPECT_NE(acl.find("type=0 flags=0x1 mask=0x20019 sid=S-1-5-32-545\n"), std::string::npos) << acl;
    // The write right adds 0x20006 to the read mask: 0x20019 | 0x20006 = 0x2001f. The line break
    // in the search text ends the SID, so a longer one that begins with the same digits does not
    // match.
    EXPECT_NE(acl.find("type=0 flags=0x1 mask=0x2001f sid=S-1-5-20\n"), std::string::npos) << acl;
    // S-1-1-0 is Everyone; no entry may name it.
    EXPECT_EQ(acl.find("sid=S-1-1-0"), std::string::npos) << acl;

    // On an existing key the values stay.
    ASSERT_TRUE(session->importRegistry("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Brevik\\Ostra]\n"
                                        "\"DebugLevel\"=dword:00000005\n"));
    EXPECT_EQ(setup("-buildReg"), "0x00000000");
    EXPECT_EQ(session->queryValue(ostraKey, "DebugLevel"), "0x5");
}

TEST_F(OstraSetupUnderWine, InstallListsTheProviderOnceAndRefusesASecondTime) {
    EXPECT_EQ(setup("-install"), "0x00000000");
    EXPECT_EQ(session->queryValue(providersKey, "NumProviders"), "0x1");
    EXPECT_EQ(session->queryValue(providersKey, "ProviderFilename0"), providerFile);

    // Launched without waiting, since this run stays on its box until the box tool has dealt with
    // it.
    auto second = session->launch("OstraSetup.exe", "-install");
    EXPECT_EQ(session->tool({"box", "Installation Error"}), englishAlreadyInstalled);
    EXPECT_EQ(session->exitCode(second), alreadyInstalled);
    // Still one: the refused run added no second entry.
    EXPECT_EQ(session->queryValue(providersKey, "NumProviders"), "0x1");
}

TEST_F(OstraSetupUnderWine, BuildRegAutomaticPreparesTheKeyAndInstalls) {
    EXPECT_EQ(setup("-buildRegAutomatic"), "0x00000000");
    // The entry for Network Service shows that the key got its access rights in the same run that
    // listed the provider.
    EXPECT_NE(session->tool({"acl"}).find("sid=S-1-5-20"), std::string::npos);
    EXPECT_EQ(session->queryValue(providersKey, "ProviderFilename0"), providerFile);
}

TEST_F(OstraSetupUnderWine, UninstallRemovesTheProviderStopsAgentorAndDeletesBothFiles) {
    ASSERT_EQ(setup("-install"), "0x00000000");
    // A changed "windir" must not lead the deletions elsewhere.
    const std::string decoy = session->workDir() + "/elsewhere/system32";
    fs::create_directories(decoy);
    std::ofstream(decoy + "/Agentor.exe") << "keep";
    WineSession::Launched agentor = startAgentor();

    // If the deletions followed "windir", the decoy would vanish and the real files would stay, so
    // the last two checks would both fail.
    EXPECT_EQ(setup("-uninstall", {{"windir", WineSession::windowsPath(session->workDir() + "/elsewhere")}}),
              "0x00000000");
    // Zero rather than "<missing>": the provider list stays and only its count goes down.
    EXPECT_EQ(session->queryValue(providersKey, "NumProviders"), "0x0");
    EXPECT_EQ(session->exitCode(agentor, 10), "0x00000000");
    EXPECT_FALSE(programFilesExist());
    EXPECT_TRUE(fs::exists(decoy + "/Agentor.exe"));
}

// The test never answers Agentor's box itself, so the uninstall run has to end the program in
// spite of it.
TEST_F(OstraSetupUnderWine, UninstallStopsAnAgentorThatShowsABox) {
    ASSERT_EQ(setup("-install"), "0x00000000");
    WineSession::Launched agentor = startAgentor(true);
    EXPECT_EQ(setup("-uninstall"), "0x00000000");
    EXPECT_EQ(session->exitCode(agentor, 10), "0x00000000");
    EXPECT_FALSE(programFilesExist());
}

// The error code speaks only for the provider list: although the run reports a failure, Agentor
// ends and both files are deleted.
TEST_F(OstraSetupUnderWine, UninstallWithNothingInstalledShowsTheBoxAndStillStopsAgentor) {
    WineSession::Launched agentor = startAgentor();
    auto uninstall = session->launch("OstraSetup.exe", "-uninstall");
    EXPECT_EQ(session->tool({"box", "Installation Error"}), englishRemovalRefused);
    EXPECT_EQ(session->exitCode(uninstall), invalidParameter);
    EXPECT_EQ(session->exitCode(agentor, 10), "0x00000000");
    EXPECT_FALSE(programFilesExist());
}

TEST_F(OstraSetupUnderWine, AnyOtherCommandLineDoesNothing) {
    // The switch must match the whole command line: other capitals, a trailing blank, or a second
    // word make it unknown. Such a run shows no box and still exits with zero.
    for (const char* commandLine : {"", "-install x", "-INSTALL", "-uninstall ", "-buildReg -install"}) {
        SCOPED_TRACE(commandLine);
        EXPECT_EQ(setup(commandLine), "0x00000000");
    }
    // SetUp deleted both keys, so a value found here could only come from one of these runs.
    EXPECT_EQ(session->queryValue(providersKey, "NumProviders"), "<missing>");
    EXPECT_EQ(session->queryValue(ostraKey, "DebugLevel"), "<missing>");
    EXPECT_TRUE(fs::exists(session->systemDir() + "/Ostra.tsp"));
}

TEST_F(OstraSetupUnderWine, BoxesInGerman) {
    // The language comes from the environment of each process, so every launch in this test has to
    // pass it.
    const Environment& german = session->german();
    ASSERT_FALSE(german.empty()) << "no German locale could be built";
    ASSERT_EQ(setup("-install", german), "0x00000000");
    auto second = session->launch("OstraSetup.exe", "-install", german);
    EXPECT_EQ(
        session->tool({"box", "Installationsfehler"}),
        "Es ist bereits ein Norvane TSP installiert. \nBitte deinstallieren Sie zuerst den alten Norvane TSP "
        "bevor Sie fortfahren.\n");
    // Only the texts depend on the language; the exit codes are those of the English runs.
    EXPECT_EQ(session->exitCode(second), alreadyInstalled);

    // The first removal succeeds and empties the list, which is what makes the second one show its
    // box.
    ASSERT_EQ(setup("-uninstall", german), "0x00000000");
    auto again = session->launch("OstraSetup.exe", "-uninstall", german);
    EXPECT_EQ(session->tool({"box", "Installationsfehler"}), "Der Norvane TSP ist bereits deinstalliert.\n");
    EXPECT_EQ(session->exitCode(again), invalidParameter);
}

} // namespace
