// The workstation MSI of the windows build in a throw-away Wine prefix, as an operator uses it: a
// silent install of Agentor and OstraSetup into the system directory, the provider registered and
// Agentor's autostart written by the installed programs, a major upgrade to the same package built
// with a higher version, a refused downgrade, and the removal: OstraSetup's own, which deletes
// Agentor.exe, a repair that brings the package's file back, and the package's.
#include "tests/wine/MsiPackages.h"
#include "tests/wine/WineSession.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

const std::string kVersion = TELELINK_VERSION;
constexpr const char* kProviders = R"(HKLM\Software\Microsoft\Windows\CurrentVersion\Telephony\Providers)";
constexpr const char* kRun = R"(HKLM\Software\Microsoft\Windows\CurrentVersion\Run)";
constexpr const char* kAutostart = R"("C:\windows\system32\Agentor.exe" /hidden)";
const char* const kPrograms[] = {"Agentor.exe", "OstraSetup.exe"};

class WorkstationMsiUnderWine : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(_session.failure().empty()) << _session.failure();
        ASSERT_TRUE(fs::exists(TELELINK_WORKSTATION_MSI))
            << TELELINK_WORKSTATION_MSI << " is missing: build the windows preset";
        // The PBX maker's provider stands beside the programs, and tapisim plays the telephony service.
        std::ofstream(system("Ostra.tsp")) << "provider";
        fs::copy_file(_session.workDir() + "/tapi32.dll", system("tapi32.dll"),
                      fs::copy_options::overwrite_existing);
    }

    std::string system(const std::string& name) const { return _session.systemDir() + "/" + name; }
    fs::path documents() const {
        return fs::path(_session.systemDir()) / "../../Program Files/Telelink Workstation/docs";
    }

    // An installed program with its command line: its Windows exit code.
    std::string installed(const std::string& program, const std::string& commandLine) {
        return _session.exitCode(_session.launch("C:\\windows\\system32\\" + program, commandLine));
    }

    // Both programs are the ones of the build.
    ::testing::AssertionResult programsInPlace() const {
        for (const std::string program : {"agentor/Agentor.exe", "ostrasetup/OstraSetup.exe"}) {
            const std::string name = program.substr(program.find('/') + 1);
            if (WineSession::readFile(system(name)) !=
                WineSession::readFile(TELELINK_WINDOWS_DIR "/" + program)) {
                return ::testing::AssertionFailure()
                       << name << " is not the built one in the system directory";
            }
        }
        return ::testing::AssertionSuccess();
    }

    WineSession _session;
};

TEST_F(WorkstationMsiUnderWine, InstallsUpgradesRefusesADowngradeAndRemovesWithTheProvider) {
    {
        SCOPED_TRACE("install");
        ASSERT_EQ(installPackage(_session, TELELINK_WORKSTATION_MSI), "0x00000000") << _session.log();
        EXPECT_TRUE(programsInPlace());
        EXPECT_TRUE(fs::exists(documents() / "windows.md"));
        // The package registers nothing: that is the operator's step, with the installed programs.
        EXPECT_EQ(_session.queryValue(kProviders, "ProviderFilename0"), "<missing>");
        EXPECT_EQ(_session.queryValue(kRun, "Agentor"), "<missing>");
        EXPECT_EQ(installed("OstraSetup.exe", "-buildRegAutomatic"), "0x00000000");
        EXPECT_EQ(_session.queryValue(kProviders, "ProviderFilename0"), R"(C:\windows\system32\Ostra.tsp)");
        EXPECT_EQ(installed("Agentor.exe", "/i"), "0x00000000");
        EXPECT_EQ(_session.queryValue(kRun, "Agentor"), kAutostart);
    }

    const std::string newer = nextVersion(kVersion);
    const std::string newerPackage = _session.workDir() + "/telelink-workstation-" + newer + ".msi";
    {
        SCOPED_TRACE("upgrade to " + newer);
        ASSERT_TRUE(buildPackage("telelink-workstation", newer, newerPackage));
        // Programs that are not the built ones show that the upgrade puts its own in place.
        for (const char* program : kPrograms) {
            std::ofstream(system(program)) << "older";
        }
        ASSERT_EQ(installPackage(_session, newerPackage), "0x00000000") << _session.log();
        EXPECT_TRUE(programsInPlace());
        const std::string versions = installedVersions(_session);
        EXPECT_NE(versions.find("REG_SZ    " + newer), std::string::npos) << versions;
        EXPECT_EQ(versions.find("REG_SZ    " + kVersion), std::string::npos) << versions;
        // What the operator registered stays registered.
        EXPECT_EQ(_session.queryValue(kProviders, "ProviderFilename0"), R"(C:\windows\system32\Ostra.tsp)");
        EXPECT_EQ(_session.queryValue(kRun, "Agentor"), kAutostart);
    }
    {
        SCOPED_TRACE("downgrade to " + kVersion);
        // ERROR_INSTALL_FAILURE: the launch condition refuses it.
        EXPECT_EQ(installPackage(_session, TELELINK_WORKSTATION_MSI), "0x00000643");
        EXPECT_TRUE(programsInPlace());
        EXPECT_NE(installedVersions(_session).find("REG_SZ    " + newer), std::string::npos);
    }
    {
        SCOPED_TRACE("the provider's removal");
        EXPECT_EQ(installed("Agentor.exe", "/u"), "0x00000000");
        EXPECT_EQ(_session.queryValue(kRun, "Agentor"), "<missing>");
        EXPECT_EQ(installed("OstraSetup.exe", "-uninstall"), "0x00000000");
        EXPECT_EQ(_session.queryValue(kProviders, "NumProviders"), "0x0");
        EXPECT_FALSE(fs::exists(system("Agentor.exe")));
        EXPECT_FALSE(fs::exists(system("Ostra.tsp")));
        // A repair puts back what the package owns, for a provider registered again.
        ASSERT_EQ(installPackage(_session, newerPackage, "REINSTALL=ALL REINSTALLMODE=pmus"), "0x00000000")
            << _session.log();
        EXPECT_TRUE(programsInPlace());
    }
    {
        SCOPED_TRACE("removal");
        ASSERT_EQ(removePackage(_session, newerPackage), "0x00000000") << _session.log();
        for (const char* program : kPrograms) {
            EXPECT_FALSE(fs::exists(system(program))) << program;
        }
        EXPECT_FALSE(fs::exists(documents()));
        EXPECT_EQ(installedVersions(_session).find("REG_SZ    " + newer), std::string::npos);
    }
}

} // namespace
