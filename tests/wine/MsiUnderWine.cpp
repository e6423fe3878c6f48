// The MSI of the windows build in a throw-away Wine prefix, as an operator uses it: a silent install
// of both services, dravel configured in its installed configuration and run as a service against
// pbxsim and a CSTA client, a major upgrade to the same package built with a higher version, a
// refused downgrade, and a removal that keeps configuration and logs.
#include "tests/wine/DravelPeers.h"
#include "tests/wine/MsiPackages.h"
#include "tests/wine/ServiceUnderWine.h"
#include "tests/wine/WineSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

const std::string kVersion = TELELINK_VERSION;

// One expected service: name is its registry key and what sc and net take, program its file in the
// program folder.
struct Service {
    std::string name;
    std::string displayName;
    std::string program;
};

// The order counts: the test takes dravel as entry 0 and kolmar as entry 1.
const Service kServices[] = {
    {"NorvaneCSTADravelHicom150E", "NorvaneCSTADravel Hicom 150 E", "dravel.exe"},
    {"NorvaneKolmarOctopusE300", "NorvaneKolmar Octopus E300", "kolmar.exe"},
};

// Replaces the first line that equals the given one and returns the text unchanged when there is
// none. The newlines on both sides demand a whole line, so "cstaLinkPort 2555" does not match
// "cstaLinkPort 25550"; the very first line of the text is not found either, as no newline
// precedes it.
std::string replaced(std::string text, const std::string& line, const std::string& by) {
    std::size_t at = text.find("\n" + line + "\n");
    // at is the newline before the line, so at + 1 keeps that newline.
    return at == std::string::npos ? text : text.replace(at + 1, line.size(), by);
}

// Checks every 200 ms for up to a minute. Unlike DravelPeers::pumpUntil it does not poll the PBX,
// so it suits conditions such as a file appearing, not those that wait for an answer from the
// simulator.
bool eventually(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return true;
}

// Holds one Wine session and the peers of dravel for the whole course of the test. The
// constructors of both only record what went wrong; SetUp turns that into a failure before any
// package is installed.
class MsiUnderWine : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(_session.failure().empty()) << _session.failure();
        ASSERT_TRUE(_peers.failure().empty()) << _peers.failure();
        ASSERT_TRUE(fs::exists(TELELINK_MSI)) << TELELINK_MSI << " is missing: build the windows preset";
    }

    // The test relies on "<missing>" as the answer once the service's key is gone.
    std::string serviceValue(const Service& service, const std::string& value) {
        return _session.queryValue("HKLM\\System\\CurrentControlSet\\Services\\" + service.name, value);
    }

    // The system folder lies two levels below the root of the drive.
    fs::path driveC() const { return fs::path(_session.systemDir()) / "../.."; }
    fs::path programFolder() const { return driveC() / "Program Files/Telelink"; }
    fs::path dataFolder(const std::string& program) const { return driveC() / "ProgramData" / program; }
    std::string dravelConfiguration() const {
        return WineSession::readFile((dataFolder("dravel") / "dravel.conf").string());
    }
    // The installed configuration is still the one the test wrote; else its serial device line.
    ::testing::AssertionResult configurationIs(const std::string& edited) const {
        // Read once, so that the comparison and the message below speak of the same content.
        const std::string now = dravelConfiguration();
        if (now == edited) {
            return ::testing::AssertionSuccess();
        }
        // The match begins at the newline, hence line + 1 for the text. If the line ends the file
        // without a newline, find gives npos and substr just takes the rest.
        std::size_t line = now.find("\nserialDevice");
        return ::testing::AssertionFailure()
               << "the configuration changed: "
               << (now.empty()                 ? "it is gone"
                   : line == std::string::npos ? "no serialDevice line"
                                               : now.substr(line + 1, now.find('\n', line + 1) - line - 1));
    }

    // The ASSERT leaves only this function, so the calling test goes on after a failure. Each call
    // passes another round, because the simulator still holds the payloads of the earlier one.
    void dravelServesAClient(std::uint8_t round) {
        std::unique_ptr<e2e::CstaClient> client = _peers.connectClient();
        ASSERT_TRUE(client) << "dravel took no client; its Sys.log:\n"
                            << WineSession::readFile((dataFolder("dravel") / "Sys.log").string());
        EXPECT_TRUE(_peers.relaysBothWays(*client, round));
    }

    WineSession _session;
    // Must stay declared after _session: members are built in this order, and the peers put their
    // COM5 link into the session's prefix.
    DravelPeers _peers{_session};
};

// One long test, because each stage starts from what the one before left in the prefix: installed,
// running, upgraded, refused, removed, installed again. ASSERT guards what later stages build on,
// EXPECT lets the stage go on. The braces end each SCOPED_TRACE with its stage.
TEST_F(MsiUnderWine, InstallsRunsUpgradesRefusesADowngradeAndRemovesKeepingTheConfiguration) {
    {
        SCOPED_TRACE("install");
        ASSERT_EQ(installPackage(_session, TELELINK_MSI), "0x00000000") << _session.log();
        for (const Service& service : kServices) {
            SCOPED_TRACE(service.name);
            // Installed as "-i" installs it; a first install starts nothing.
            EXPECT_EQ(serviceState(_session, service.name), "STOPPED");
            EXPECT_EQ(serviceValue(service, "DisplayName"), service.displayName);
            EXPECT_EQ(serviceValue(service, "Start"), "0x2");
            EXPECT_EQ(serviceValue(service, "Type"), "0x10");
            EXPECT_EQ(serviceValue(service, "ErrorControl"), "0x1");
            EXPECT_EQ(serviceValue(service, "ObjectName"), "LocalSystem");
            // Wine's msi leaves the path unquoted; Windows Installer may quote it.
            std::string imagePath = serviceValue(service, "ImagePath");
            const std::string program = "C:\\Program Files\\Telelink\\" + service.program;
            EXPECT_TRUE(imagePath == program || imagePath == "\"" + program + "\"") << imagePath;
            EXPECT_TRUE(fs::exists(programFolder() / service.program));
            // Without -c the program reads the installed configuration, and says so.
            const std::string name = service.program.substr(0, service.program.find('.'));
            // For dravel.exe the name is "dravel", so the text must mention
            // C:\ProgramData\dravel\dravel.conf.
            EXPECT_NE(printed(_session, {program, "-?"})
                          .find("(without -c: C:\\ProgramData\\" + name + "\\" + name +
                                ".conf when it exists, else Default.conf beside the program)"),
                      std::string::npos);
        }
        EXPECT_TRUE(fs::exists(programFolder() / "docs/windows.md"));
        EXPECT_TRUE(fs::exists(dataFolder("kolmar") / "kolmar.conf"));
        // The edit below looks for exactly this line.
        EXPECT_NE(dravelConfiguration().find("\nserialDevice COM1\n"), std::string::npos);
    }

    // The installed configuration, set to pbxsim's COM port and the test's port, is what the
    // service reads without -c.
    const std::string edited =
        replaced(replaced(dravelConfiguration(), "serialDevice COM1", "serialDevice COM5"),
                 "cstaLinkPort 2555", "cstaLinkPort " + std::to_string(_peers.port()));
    // replaced() hands back its input when a line is absent, so equal texts mean that neither edit
    // took place.
    ASSERT_NE(edited, dravelConfiguration());
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // service starts.
    std::ofstream((dataFolder("dravel") / "dravel.conf").string()) << edited;
    const std::string dravel = kServices[0].name;
    {
        SCOPED_TRACE("as a service");
        int status = -1;
        std::string started = printed(_session, {"net", "start", dravel}, &status);
        ASSERT_EQ(status, 0) << started;
        EXPECT_EQ(settledState(_session, dravel), "RUNNING");
        dravelServesAClient(0);
        EXPECT_TRUE(eventually([&] { return fs::exists(dataFolder("dravel") / "Link.log"); }))
            << "the logs go beside the installed configuration";
    }

    const std::string newer = nextVersion(kVersion);
    // Kept in the work folder for the later stages too: the removal and the last install use the
    // same package.
    const std::string newerPackage = _session.workDir() + "/telelink-" + newer + ".msi";
    {
        SCOPED_TRACE("upgrade to " + newer);
        ASSERT_TRUE(buildPackage("telelink", newer, newerPackage));
        ASSERT_EQ(installPackage(_session, newerPackage), "0x00000000") << _session.log();
        EXPECT_TRUE(configurationIs(edited));
        // The service was running when the upgrade began and nothing here starts it again, so the
        // installation itself must bring it back.
        EXPECT_EQ(settledState(_session, dravel), "RUNNING");
        std::string versions = installedVersions(_session);
        // The type in front pins the start of the version. A version does not begin its successor
        // ("1.2.9" is followed by "1.2.10"), so the next check finds only an old entry that
        // stayed.
        EXPECT_NE(versions.find("REG_SZ    " + newer), std::string::npos) << versions;
        EXPECT_EQ(versions.find("REG_SZ    " + kVersion), std::string::npos) << versions;
        dravelServesAClient(1);
    }
    {
        SCOPED_TRACE("downgrade to " + kVersion);
        // ERROR_INSTALL_FAILURE: the launch condition refuses it.
        EXPECT_EQ(installPackage(_session, TELELINK_MSI), "0x00000643");
        // The refused install must leave all as the upgrade left it: configuration, running
        // service and registered version.
        EXPECT_TRUE(configurationIs(edited));
        // Asked without waiting, since the refusal should not touch the service; even a pending
        // state fails here.
        EXPECT_EQ(serviceState(_session, dravel), "RUNNING");
        EXPECT_NE(installedVersions(_session).find("REG_SZ    " + newer), std::string::npos);
    }
    {
        SCOPED_TRACE("removal");
        ASSERT_EQ(removePackage(_session, newerPackage), "0x00000000") << _session.log();
        for (const Service& service : kServices) {
            SCOPED_TRACE(service.name);
            EXPECT_EQ(serviceValue(service, "ImagePath"), "<missing>");
            // For a service that is gone, serviceState returns sc's own message, so this looks for
            // the word instead of comparing with a state.
            EXPECT_EQ(serviceState(_session, service.name).find("RUNNING"), std::string::npos);
            EXPECT_FALSE(fs::exists(programFolder() / service.program));
        }
        EXPECT_TRUE(configurationIs(edited));
        EXPECT_TRUE(fs::exists(dataFolder("kolmar") / "kolmar.conf"));
        EXPECT_TRUE(fs::exists(dataFolder("dravel") / "Link.log"));
        EXPECT_TRUE(fs::exists(dataFolder("dravel") / "Sys.log"));
        e2e::CstaClient late;
        // With the service removed, nothing should listen on its port any more.
        EXPECT_FALSE(late.connectTo(_peers.port())) << "dravel is gone";
    }
    {
        SCOPED_TRACE("dravel alone, again");
        // A new install finds the kept configuration and leaves it as it is.
        ASSERT_EQ(installPackage(_session, newerPackage, "ADDLOCAL=Dravel"), "0x00000000");
        EXPECT_TRUE(configurationIs(edited));
        EXPECT_EQ(serviceState(_session, dravel), "STOPPED");
        // ADDLOCAL chose only the Dravel feature, so neither kolmar's service entry nor its
        // program may appear.
        EXPECT_EQ(serviceValue(kServices[1], "ImagePath"), "<missing>");
        EXPECT_FALSE(fs::exists(programFolder() / kServices[1].program));
    }
}

} // namespace
