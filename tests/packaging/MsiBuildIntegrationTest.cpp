// The Windows installer's build and table check, run as the build runs them (scripts/build-msi,
// scripts/check-msi) on stand-in programs: a wixl warning fails the build, and a package whose
// tables lack what installs, upgrades and removal rest on fails the check, naming the row.
#include "tests/app/LogTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs the packaging scripts through the shell and judges them by exit status and printed text.
// The fixture fills a temporary directory with placeholder programs, build packs them into an
// installer package, and check reads that package's tables. Tests of the table check go through
// expectEachChangeFails, which edits a copy with msibuild and expects the check to name the
// damaged row, so the built package stays usable for further checks. The configuration test needs
// no package and compares a script's output with the example files line by line.
const std::string kSource = TELELINK_SOURCE_DIR;
// The expected texts further down spell this version out (the Upgrade rows, the workstation
// summary), so a new value has to be put there as well, and it must differ from the 1.0.1 used as
// a wrong version.
const std::string kVersion = "1.0.0";

// A status of -1 means that the shell could not be started or did not exit normally. It also
// counts as non-zero, so tests that expect a failure look for its message in the output too.
struct Ran {
    int status;
    std::string output;
};

// A shell command with its standard error in its output.
Ran run(const std::string& command) {
    Ran result{-1, ""};
    // The redirection is appended as text, so in a chain joined by && or a pipeline it covers the
    // last command only; callers put the command whose messages matter last.
    std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    char buffer[4096];
    std::size_t got;
    // Reads to end of file before pclose waits for the child, which could otherwise block on a
    // full pipe. The buffer is not null-terminated, hence the explicit length.
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        result.output.append(buffer, got);
    }
    int status = pclose(pipe);
    // pclose returns a wait status, not an exit code: a script that ends with exit 2 gives 2 only
    // after WEXITSTATUS.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The text as one shell word.
std::string quoted(const std::string& text) {
    std::string word = "'";
    for (char c : text) {
        // Inside single quotes the shell treats all but the quote itself literally, so a quote
        // closes the word, adds an escaped quote and reopens it: it's becomes 'it'\''s'. Empty
        // text still yields a word, ''.
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return word + "'";
}

class MsiBuild : public ::testing::Test {
protected:
    void SetUp() override {
        // The chain succeeds only when all three tools are found. Skipping in SetUp keeps the test
        // body from running, for the configuration test as well.
        if (run("command -v wixl && command -v msibuild && command -v msiinfo").status != 0) {
            GTEST_SKIP() << "wixl or msitools are missing: scripts/bootstrap installs them";
        }
        // The programs only have to be files: wixl packs them as they are.
        for (const char* program : {"dravel", "kolmar"}) {
            fs::create_directories(_dir.file(std::string("programs/") + program));
            _dir.write(std::string("programs/") + program + "/" + program + ".exe", "MZ stand-in\n");
        }
        // Lies directly in programs/, which the loop above has already created.
        _dir.write("programs/servicewait.exe", "MZ stand-in\n");
        for (const char* program : {"agentor/Agentor.exe", "ostrasetup/OstraSetup.exe"}) {
            // These entries name the file, so the directory to create is its parent:
            // programs/agentor for agentor/Agentor.exe.
            fs::create_directories(fs::path(_dir.file(std::string("programs/") + program)).parent_path());
            _dir.write(std::string("programs/") + program, "MZ stand-in\n");
        }
    }

    // An empty descriptor or kind leaves its argument out altogether. With kind
    // telelink-workstation the call becomes build-msi -p telelink-workstation 1.0.0, then the
    // programs directory and the output file. The kind goes in unquoted and must be a single shell
    // word.
    Ran build(const std::string& output, const std::string& descriptor = "", const std::string& kind = "") {
        return run(kSource + "/scripts/build-msi " + (kind.empty() ? "" : "-p " + kind + " ") + kVersion +
                   " " + quoted(_dir.file("programs")) + " " + quoted(output) +
                   (descriptor.empty() ? "" : " " + quoted(descriptor)));
    }

    // The version is the one the check should expect, not one read from the package, so passing
    // another makes a good package fail.
    Ran check(const std::string& package, const std::string& version = kVersion,
              const std::string& kind = "") {
        return run(kSource + "/scripts/check-msi " + (kind.empty() ? "" : "-p " + kind + " ") +
                   quoted(package) + " " + version);
    }

    // what labels the failure trace, query is the SQL that msibuild applies, and named is text the
    // check's output must contain.
    struct Change {
        const char* what;
        const char* query;
        const char* named;
    };
    // Each change, made to a copy of the built package, fails the check, which names the row.
    void expectEachChangeFails(const std::string& built, const std::vector<Change>& changes,
                               const std::string& kind = "") {
        for (const Change& c : changes) {
            SCOPED_TRACE(c.what);
            const std::string package = _dir.file("changed.msi");
            // Overwriting restores the intact package before each change, so changes never add up
            // and each failure belongs to its own query.
            fs::copy_file(built, package, fs::copy_options::overwrite_existing);
            Ran changed = run("cd " + quoted(_dir.path()) + " && msibuild changed.msi -q " + quoted(c.query));
            // An edit that could not be applied would leave an intact package and say nothing
            // about the check, so the remaining changes are abandoned. The assertion leaves this
            // helper only; the calling test goes on.
            ASSERT_EQ(changed.status, 0) << changed.output;
            Ran checked = check(package, kVersion, kind);
            EXPECT_NE(checked.status, 0) << checked.output;
            // A non-zero status alone could come from an unrelated error; the named row ties it to
            // this change.
            EXPECT_NE(checked.output.find(c.named), std::string::npos) << checked.output;
        }
    }

    TempDirectory _dir;
};

TEST_F(MsiBuild, TheBuiltPackagePassesItsCheck) {
    Ran built = build(_dir.file("telelink.msi"));
    ASSERT_EQ(built.status, 0) << built.output;
    // The build has to report on the tables itself; the separate check below must then agree.
    EXPECT_NE(built.output.find("as they must be"), std::string::npos) << built.output;
    Ran checked = check(_dir.file("telelink.msi"));
    EXPECT_EQ(checked.status, 0) << checked.output;
}

// What wixl only warns about is left out of the package: such a build must not pass, and leaves
// no package behind.
TEST_F(MsiBuild, AWixlWarningFailsTheBuild) {
    std::ifstream in(kSource + "/packaging/windows/telelink.wxs");
    std::ostringstream text;
    text << in.rdbuf();
    std::string descriptor = text.str();
    // Ends right after the Id, so the insertion below adds attributes inside the same opening tag.
    const std::string component = "<Component Id=\"DravelConfiguration\"";
    std::size_t at = descriptor.find(component);
    // Without this stop, a renamed component would leave the insertion with a meaningless
    // position.
    ASSERT_NE(at, std::string::npos);
    descriptor.insert(at + component.size(), " Permanent=\"yes\" NeverOverwrite=\"yes\"");
    _dir.write("warned.wxs", descriptor);

    Ran built = build(_dir.file("telelink.msi"), _dir.file("warned.wxs"));
    EXPECT_NE(built.status, 0) << built.output;
    EXPECT_NE(built.output.find("build-msi: wixl warned"), std::string::npos) << built.output;
    EXPECT_FALSE(_dir.exists("telelink.msi"));
}

// Each change undoes one thing the check stands for; the check names the row it misses.
TEST_F(MsiBuild, TheCheckFailsOnAPackageThatLacksARow) {
    ASSERT_EQ(build(_dir.file("telelink.msi")).status, 0);
    // Several queries alter a column instead of deleting the row. The check still reports the row
    // as lacking, because it looks for the row with its expected values.
    expectEachChangeFails(
        _dir.file("telelink.msi"),
        {
            {"configuration as wixl writes it",
             "UPDATE Component SET Attributes = 256 WHERE Component = 'DravelConfiguration'",
             "table Component lacks the row: DravelConfiguration"},
            {"configuration permanent but overwritten",
             "UPDATE Component SET Attributes = 272 WHERE Component = 'KolmarConfiguration'",
             "table Component lacks the row: KolmarConfiguration"},
            {"service started by every install",
             "UPDATE Component SET Condition = '' WHERE Component = 'DravelStartAfterUpgrade'",
             "table Component lacks the row: DravelStartAfterUpgrade"},
            {"service left behind by removal",
             "UPDATE ServiceControl SET Event = 2 WHERE ServiceControl = 'KolmarServiceControl'",
             "table ServiceControl lacks the row: KolmarServiceControl"},
            {"service started on demand only",
             "UPDATE ServiceInstall SET StartType = 3 WHERE ServiceInstall = 'DravelService'",
             "table ServiceInstall lacks the row: DravelService"},
            {"downgrade not detected", "DELETE FROM Upgrade WHERE ActionProperty = 'WIX_DOWNGRADE_DETECTED'",
             "table Upgrade lacks the row: {EFEA9870-5BE1-4CE0-99BC-2A7EF67EFC78} | 1.0.0 |  |  | 2"},
            {"services deleted while still stopping",
             "DELETE FROM InstallExecuteSequence WHERE Action = 'WaitForStoppedServices'",
             "table InstallExecuteSequence lacks the row: WaitForStoppedServices"},
            {"downgrade not refused",
             "DELETE FROM LaunchCondition WHERE Condition = 'NOT WIX_DOWNGRADE_DETECTED'",
             "table LaunchCondition lacks the row: NOT WIX_DOWNGRADE_DETECTED"},
        });
    // The package itself is untouched here; only the expected version differs, and ProductVersion
    // is the row that must be reported.
    Ran otherVersion = check(_dir.file("telelink.msi"), "1.0.1");
    EXPECT_NE(otherVersion.status, 0);
    EXPECT_NE(otherVersion.output.find("table Property lacks the row: ProductVersion | 1.0.1"),
              std::string::npos)
        << otherVersion.output;
}

// The workstation package: Agentor and OstraSetup where the provider's tools look for them, its own
// upgrade, nothing run at install or removal; it is not the relays' package.
TEST_F(MsiBuild, TheWorkstationPackagePassesItsCheckAndFailsOnAMissingRow) {
    const std::string built = _dir.file("telelink-workstation.msi");
    Ran made = build(built, "", "telelink-workstation");
    ASSERT_EQ(made.status, 0) << made.output;
    EXPECT_NE(made.output.find("telelink-workstation tables, upgrade and version 1.0.0 as they must be"),
              std::string::npos)
        << made.output;
    // The last change adds a row instead of spoiling one: the check must also reject a
    // CustomAction table that is not empty.
    expectEachChangeFails(
        built,
        {
            {"Agentor under Program Files",
             "UPDATE Component SET Directory_ = 'INSTALLDIR' WHERE Component = 'AgentorProgram'",
             "table Component lacks the row: AgentorProgram"},
            {"OstraSetup as a 32-bit component",
             "UPDATE Component SET Attributes = 0 WHERE Component = 'OstraSetupProgram'",
             "table Component lacks the row: OstraSetupProgram"},
            {"older versions left installed",
             "DELETE FROM Upgrade WHERE ActionProperty = 'WIX_UPGRADE_DETECTED'",
             "table Upgrade lacks the row: {DC999151-FAFE-4C04-BDDA-8FA4CA4A5D33} |  | 1.0.0"},
            {"a program run by the package",
             "INSERT INTO CustomAction (Action, Type, Source, Target) VALUES "
             "('RegisterProvider', 3090, 'OstraSetup.exe', '-install')",
             "table CustomAction has rows, the package must run nothing: RegisterProvider"},
        },
        "telelink-workstation");
    // Without a kind the check expects the relays' tables, so the missing DravelService gives this
    // package away.
    Ran asRelays = check(built);
    EXPECT_NE(asRelays.status, 0);
    EXPECT_NE(asRelays.output.find("table ServiceInstall lacks the row: DravelService"), std::string::npos)
        << asRelays.output;
    Ran unknown = check(built, kVersion, "telelink-server");
    // An unknown kind must end with exactly 2, whereas the failures above need only be non-zero.
    EXPECT_EQ(unknown.status, 2) << unknown.output;
}

// The installed configuration keeps every key line of the example but the two that name Linux
// places: the serial device becomes a COM port, the logs stay beside the configuration.
TEST_F(MsiBuild, TheWindowsConfigurationIsTheExampleWithWindowsPlaces) {
    for (const std::string name : {"dravel", "kolmar"}) {
        SCOPED_TRACE(name);
        const std::string example = kSource + "/packaging/" + name + ".conf.example";
        Ran made = run(kSource + "/scripts/windows-configuration " + name + " <" + quoted(example));
        ASSERT_EQ(made.status, 0) << made.output;
        std::ifstream in(example);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') {
                continue;
            }
            // Searching backwards from position 0 can match only at the start, which makes this a
            // prefix test.
            if (line.rfind("serialDevice ", 0) == 0) {
                EXPECT_NE(made.output.find("\nserialDevice COM1\n"), std::string::npos);
            } else if (line.rfind("logDir ", 0) != 0) {
                // The newlines on both sides demand a whole line: cstaLinkPort 2555 is not
                // satisfied by cstaLinkPort 25550. A logDir line is left to the checks after the
                // loop.
                EXPECT_NE(made.output.find("\n" + line + "\n"), std::string::npos) << line;
            }
        }
        // Matches only at the start of a line, so a commented mention of logDir is allowed.
        EXPECT_FALSE(std::regex_search(made.output, std::regex("(^|\n)logDir")));
        EXPECT_EQ(made.output.find("/var/log"), std::string::npos);
        EXPECT_NE(made.output.find("C:\\ProgramData\\" + name + "\\" + name + ".conf"), std::string::npos);
    }
    // The pipeline's status is that of the script, its last command, which must refuse input
    // without a logDir line.
    Ran without = run("echo 'cstaLinkPort 2555' | " + kSource + "/scripts/windows-configuration kolmar");
    EXPECT_NE(without.status, 0);
    EXPECT_NE(without.output.find("has no logDir line"), std::string::npos) << without.output;
}

} // namespace
